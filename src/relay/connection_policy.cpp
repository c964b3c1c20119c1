/*
 * Turns each decision about a connection into a reply or a verdict, and records the refusals on
 * the way. Admission, the budget, the room table and the password guard decide; the methods here
 * translate their answers into reply text for the caller, a count in the calling loop's counters
 * and a line in the matching refusal log. Refusals under a limit, whether from admission or from
 * the room table, meet in countRefusal(), while budget, proxy and password refusals each write to
 * a log of their own. The logs exist only between startLogs() and stopLogs(), and the refusal
 * paths use them unchecked, so connections may be handled only in between.
 */
#include "relay/connection_policy.hpp"

#include <fmt/format.h>

#include <string>

#include "protocol/protocol.hpp"

namespace relay {
namespace {

// The log deals in plain indexes, so scope is cast back to the enum here. It must be the same enum
// that budgetRefuses() cast from and that sized the log in Logs.
std::string budgetRefusalLine(std::size_t scope, std::uint64_t refusals, const AddressKey& last) {
  return fmt::format("[budget] refused {} room requests from {}: transfer budget spent ({})",
                     refusals, last.text(), labelOf(static_cast<BudgetScope>(scope)));
}

// The kinds of the password log's lines.
enum class PasswordRefusal : std::size_t { wrong, lockedOut, count };
// The addresses with password lines of their own at a time: many guessing
// addresses share one line a second, so they cannot flood the log.
constexpr std::size_t passwordLogAddresses = 64;

// Any kind other than wrong reads as a lockout, so a new PasswordRefusal value needs a branch here
// as well.
std::string passwordRefusalLine(std::size_t kind, std::uint64_t refusals, const AddressKey& last) {
  if (static_cast<PasswordRefusal>(kind) == PasswordRefusal::wrong) {
    return fmt::format("[auth] refused {} wrong passwords from {}", refusals, last.text());
  }
  return fmt::format("[auth] refused {} password attempts from {}: too many wrong passwords",
                     refusals, last.text());
}

}  // namespace

// One log per family of refusals, each sized by the count value of its enum and paired with the
// function that words its lines. The two optional logs are engaged under the same conditions that
// let their refusals occur, which is why the callers dereference them without a test.
struct ConnectionPolicy::Logs {
  Logs(const asio::any_io_executor& executor, RelayClock clock, bool withBudget, bool withProxy)
      : admission(executor, static_cast<std::size_t>(Limit::count), admissionRefusalLine, 0, clock),
        password(executor, static_cast<std::size_t>(PasswordRefusal::count), passwordRefusalLine,
                 passwordLogAddresses, clock) {
    if (withBudget) {
      budget.emplace(executor, static_cast<std::size_t>(BudgetScope::count), budgetRefusalLine, 0,
                     clock);
    }
    if (withProxy) {
      proxy.emplace(executor, static_cast<std::size_t>(ProxyRefusal::count), proxyRefusalLine, 0,
                    clock);
    }
  }
  RefusalLog admission;
  RefusalLog password;
  std::optional<RefusalLog> budget;  // with a budget only
  std::optional<RefusalLog> proxy;   // with proxy sources only
};

// A total rate of 0 means no relay-wide limit: no bucket is made, and readLimits() then hands out
// a null pointer for it.
ConnectionPolicy::ConnectionPolicy(const Timings& timings, PolicyConfig config)
    : admission_(config.limits),
      pairRate_(config.rates.perPair),
      budget_(std::move(config.budget)),
      proxySources_(std::move(config.proxySources)),
      passwordGuard_(timings.guesses),
      clock_(timings.clock) {
  if (config.rates.total != 0) {
    totalRate_ = std::make_unique<SharedBucket>(config.rates.total, timings.clock.now());
  }
}

// Defined here, where Logs is a complete type, because the unique_ptr to it cannot be destroyed
// where the header only declares it.
ConnectionPolicy::~ConnectionPolicy() = default;

void ConnectionPolicy::startLogs(asio::any_io_executor executor) {
  // The conditions repeat those of the refusal paths: budgetRefuses() reaches its log only with a
  // budget, and a peer can count as a balancer only if proxySources_ holds something.
  logs_ = std::make_unique<Logs>(executor, clock_, budget_ != nullptr, !proxySources_.empty());
}

void ConnectionPolicy::stopLogs() { logs_.reset(); }

ConnectionPolicy::Admitted ConnectionPolicy::admit(const asio::ip::address& peer,
                                                   LoopCounters& counters) {
  return counted(admission_.admit(peer), counters);
}

ConnectionPolicy::Admitted ConnectionPolicy::admitBalancer(const asio::ip::address& balancer,
                                                           LoopCounters& counters) {
  return counted(admission_.admitUnnamed(balancer), counters);
}

// The ticket is handed back even with a refusal. Its address is read for the log before the ticket
// is moved into the result, and that order must stay.
ConnectionPolicy::Admitted ConnectionPolicy::counted(Admission::Verdict verdict,
                                                     LoopCounters& counters) {
  if (!verdict.refused) return {std::move(verdict.ticket), std::nullopt};
  countRefusal(*verdict.refused, verdict.ticket.address(), counters);
  return {std::move(verdict.ticket), refusalReply(*verdict.refused)};
}

std::optional<std::string_view> ConnectionPolicy::nameClient(Admission::Ticket& ticket,
                                                             const asio::ip::address& client,
                                                             LoopCounters& counters) {
  const auto refused = admission_.name(ticket, client);
  if (!refused) return std::nullopt;
  // Copied before the release, so that the log line does not depend on what the ticket still holds
  // afterwards.
  const AddressKey address = ticket.address();
  ticket.release();
  countRefusal(*refused, address, counters);
  return refusalReply(*refused);
}

// Call it only for a peer that fromBalancer() recognised: without proxy sources there is no proxy
// log to write to.
void ConnectionPolicy::badProxyHeader(ProxyRefusal refusal, const asio::ip::address& balancer,
                                      LoopCounters& counters) {
  counters.proxyRefused.add();
  logs_->proxy->refused(static_cast<std::size_t>(refusal), addressKey(balancer));
}

// Before "ok", so that a refused request hears its refusal instead.
std::optional<std::string_view> ConnectionPolicy::allowRoom(const std::string& name,
                                                            Admission::Ticket& ticket,
                                                            RoomTable& rooms,
                                                            LoopCounters& counters) {
  // The budget comes first because the room check may reserve a room against the address; a
  // request refused for the budget thus leaves no reservation behind.
  if (budgetRefuses(ticket, counters)) return protocol::budgetSpent;
  if (const auto refusal = rooms.check(name, ticket)) {
    roomRefused(*refusal, ticket, counters);
    return refusalReply(*refusal);
  }
  return std::nullopt;
}

void ConnectionPolicy::roomRefused(RoomRefusal refusal, const Admission::Ticket& ticket,
                                   LoopCounters& counters) {
  // Some refusals may map to no limit; those are neither counted nor logged here, though
  // allowRoom() still sends their reply.
  if (const auto limit = limitOf(refusal)) countRefusal(*limit, ticket.address(), counters);
}

// Wrong passwords are counted per address, which a few too many lock out of
// password attempts for a while; both are logged.
ConnectionPolicy::PasswordVerdict ConnectionPolicy::password(const AddressKey& address,
                                                             bool right) {
  using Verdict = PasswordGuard::Verdict;
  // The guard hears of right passwords too, since an address that is locked out is refused
  // whatever it presents. Only an accepted answer returns without a log line.
  const Verdict verdict = passwordGuard_.answer(address, right, clock_.now());
  if (verdict == Verdict::accepted) return PasswordVerdict::accepted;
  const bool wrong = verdict == Verdict::wrong;
  logs_->password.refused(
      static_cast<std::size_t>(wrong ? PasswordRefusal::wrong : PasswordRefusal::lockedOut),
      address);
  return wrong ? PasswordVerdict::wrong : PasswordVerdict::lockedOut;
}

// A room request, creating or joining, once a budget that covers it is spent.
std::optional<BudgetScope> ConnectionPolicy::budgetRefuses(const Admission::Ticket& ticket,
                                                           LoopCounters& counters) {
  if (!budget_) return std::nullopt;
  // Asked by address, so the answer names the scope that is spent; that scope picks both the
  // counter and the kind of log line.
  const auto spent = budget_->refuses(ticket.address());
  if (spent) {
    counters.count(*spent);
    logs_->budget->refused(static_cast<std::size_t>(*spent), ticket.address());
  }
  return spent;
}

// Every refusal under a limit is counted and logged here.
void ConnectionPolicy::countRefusal(Limit limit, const AddressKey& address,
                                    LoopCounters& counters) {
  // The same enum value indexes the counter array and the admission log, both sized by
  // Limit::count.
  counters.count(limit);
  logs_->admission.refused(static_cast<std::size_t>(limit), address);
}

}  // namespace relay
