// What the relay decides about a connection, stage by stage: whether a peer
// is admitted (directly or behind a trusted balancer), whether a room
// request is allowed, whether a password attempt counts, and how fast and
// how much a pair may forward. Every refusal is counted and logged here, so
// that the connection's life only answers and closes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "policy/admission.hpp"
#include "policy/budget.hpp"
#include "policy/password_guard.hpp"
#include "policy/rate.hpp"
#include "policy/read_gate.hpp"
#include "policy/refusal_log.hpp"
#include "relay/counters.hpp"
#include "relay/proxy_header.hpp"
#include "relay/room_table.hpp"
#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/timings.hpp"

namespace relay {

struct PolicyConfig {
  AdmissionLimits limits;
  RateLimits rates;
  std::shared_ptr<Budget> budget;
  ProxySources proxySources;
};

class ConnectionPolicy {
 public:
  // Outlives the event loops: their connections' tickets and pairs come
  // back to it. The refusal logs, which run on a loop, live from
  // startLogs(one of the loops) to stopLogs(), before that loop ends.
  ConnectionPolicy(const Timings& timings, PolicyConfig config);
  ~ConnectionPolicy();
  void startLogs(asio::any_io_executor executor);
  void stopLogs();

  // A peer at accept. A trusted balancer's connection is counted against
  // the connection limit alone until its header names the client.
  bool fromBalancer(const asio::ip::address& peer) const { return proxySources_.contains(peer); }
  struct Admitted {
    Admission::Ticket ticket;
    std::optional<std::string_view> refusal;  // the reply to a refused peer
  };
  Admitted admit(const asio::ip::address& peer, LoopCounters& counters);
  Admitted admitBalancer(const asio::ip::address& balancer, LoopCounters& counters);
  // The client a balancer's header named: the reply if its address is
  // refused, when ticket has been released.
  std::optional<std::string_view> nameClient(Admission::Ticket& ticket,
                                             const asio::ip::address& client,
                                             LoopCounters& counters);
  void badProxyHeader(ProxyRefusal refusal, const asio::ip::address& balancer,
                      LoopCounters& counters);

  // A room request before its "ok": the reply that refuses it, if any. A
  // room it would open is reserved against its address.
  std::optional<std::string_view> allowRoom(const std::string& name, Admission::Ticket& ticket,
                                            RoomTable& rooms, LoopCounters& counters);
  // A request that the table refused after its "ok" (a drain began).
  void roomRefused(RoomRefusal refusal, const Admission::Ticket& ticket, LoopCounters& counters);

  enum class PasswordVerdict { accepted, wrong, lockedOut };
  PasswordVerdict password(const AddressKey& address, bool right);

  // What each direction of a pair reads under: the per-pair and relay-wide
  // rates, the budget.
  ReadLimits readLimits() const { return {pairRate_, totalRate_.get(), budget_.get()}; }
  Budget* budget() const { return budget_.get(); }

  Admission& admission() { return admission_; }
  const Admission& admission() const { return admission_; }

 private:
  // The admission's verdict, its refusal counted and logged.
  Admitted counted(Admission::Verdict verdict, LoopCounters& counters);
  void countRefusal(Limit limit, const AddressKey& address, LoopCounters& counters);
  std::optional<BudgetScope> budgetRefuses(const Admission::Ticket& ticket, LoopCounters& counters);

  Admission admission_;
  const std::uint64_t pairRate_;
  std::unique_ptr<SharedBucket> totalRate_;
  const std::shared_ptr<Budget> budget_;
  const ProxySources proxySources_;
  PasswordGuard passwordGuard_;
  const RelayClock clock_;

  struct Logs;
  std::unique_ptr<Logs> logs_;
};

}  // namespace relay
