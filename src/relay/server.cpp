// A connection's life: accepted by a loop of the group, admitted, its
// handshake, then a room it waits in, a room it joins and the pair it makes,
// or an assignment answered.
//
// Threading: a connection lives on the loop that accepted it until it is
// paired; the pair then runs on the joining client's loop, so both sockets of
// a pair and both copy directions are only ever touched from one thread, and
// the byte path takes no lock. What crosses loops: the room table (under its
// lock), the done signal (an atomic flag plus a post to the waiting client's
// loop) and the hand-over of the first client's socket (a thread-safe channel
// carrying its descriptor).
#include "relay/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "relay/admission.hpp"
#include "relay/asio.hpp"
#include "relay/cluster.hpp"
#include "relay/conn.hpp"
#include "relay/frame.hpp"
#include "relay/handover.hpp"
#include "relay/handshake.hpp"
#include "relay/handshake_io.hpp"
#include "relay/loop_group.hpp"
#include "relay/password_guard.hpp"
#include "relay/pipe.hpp"
#include "relay/protocol.hpp"
#include "relay/refusal_log.hpp"
#include "relay/room_table.hpp"
#include "relay/waiting_room.hpp"

namespace relay {
namespace {

std::string budgetRefusalLine(std::size_t scope, std::uint64_t refusals, const AddressKey& last) {
  return fmt::format("[budget] refused {} room requests from {}: transfer budget spent ({})",
                     refusals, last.text(), labelOf(static_cast<BudgetScope>(scope)));
}

// The kinds of the password log's lines.
enum class PasswordRefusal : std::size_t { wrong, lockedOut, count };
// The addresses with password lines of their own at a time.
constexpr std::size_t passwordLogAddresses = 64;

std::string passwordRefusalLine(std::size_t kind, std::uint64_t refusals, const AddressKey& last) {
  if (static_cast<PasswordRefusal>(kind) == PasswordRefusal::wrong) {
    return fmt::format("[auth] refused {} wrong passwords from {}", refusals, last.text());
  }
  return fmt::format("[auth] refused {} password attempts from {}: too many wrong passwords",
                     refusals, last.text());
}

auto endsOnlyThisConnection(std::string remote) {
  return [remote = std::move(remote)](const std::exception_ptr& error) {
    if (error) log::exception("[" + remote + "] connection failed", error);
  };
}

class ServerImpl final : public Server {
 public:
  ServerImpl(std::string addr, ServerConfig config)
      : addr_(std::move(addr)),
        timings_(config.timings),
        admission_(config.limits),
        pairRate_(config.rates.perPair),
        budget_(config.budget),
        loops_(config.threads),
        proxySources_(std::move(config.proxySources)),
        rooms_(timings_),
        passwordGuard_(timings_.guesses) {
    refusalLog_.emplace(loops_.first().context.get_executor(),
                        static_cast<std::size_t>(Limit::count), admissionRefusalLine);
    // A line of its own for a few addresses at a time: many guessing
    // addresses share one line a second, so they cannot flood the log.
    passwordLog_.emplace(loops_.first().context.get_executor(),
                         static_cast<std::size_t>(PasswordRefusal::count), passwordRefusalLine,
                         passwordLogAddresses);
    if (budget_) {
      budgetLog_.emplace(loops_.first().context.get_executor(),
                         static_cast<std::size_t>(BudgetScope::count), budgetRefusalLine);
    }
    if (!proxySources_.empty()) {
      proxyLog_.emplace(loops_.first().context.get_executor(),
                        static_cast<std::size_t>(ProxyRefusal::count), proxyRefusalLine);
    }
    if (config.rates.total != 0) {
      totalRate_ =
          std::make_unique<SharedBucket>(config.rates.total, std::chrono::steady_clock::now());
    }
  }

  // The refusal log and the rooms (members after the loops) go before the
  // loops whose handlers and sockets they use.
  ~ServerImpl() override {
    shutdown();
    loops_.endAcceptLoops();
  }

  Error Run() override {
    if (auto error = listen()) return error;
    serve();
    return {};
  }

  Error listen() override {
    if (auto error = loops_.listen(addr_)) return error.wrap("listen: ");
    log::printf("Room-based relay server listening on {}", addr_);
    return {};
  }

  void serve() override {
    loops_.serve([this](Loop& loop, tcp::socket socket, const tcp::endpoint& peer) {
      accepted(loop, std::move(socket), peer);
    });
  }

  void shutdown() override { loops_.stop(); }

  std::uint16_t port() const override { return loops_.port(); }

  std::pair<std::int64_t, std::int64_t> Stats() const override {
    const auto sum = figures();
    return {sum.pairsActive, static_cast<std::int64_t>(sum.bytes)};
  }

  RelayFigures figures() const override {
    RelayFigures sum = loops_.counted();
    sum.connectionsOpen = admission_.open();
    sum.pairsActive = activeSessions_.load();
    sum.roomsWaiting = static_cast<std::int64_t>(rooms_.size());
    if (budget_) {
      sum.budgeted = true;
      sum.budgetRemaining = budget_->totalRemaining();
      sum.budgetLimit = budget_->limits().total.bytes;
    }
    return sum;
  }

  void drain() override;
  void endPairs() override { loops_.endPairs(); }
  bool settle(std::chrono::milliseconds limit) override { return loops_.settle(limit); }

  Error handOver(int channel, std::chrono::milliseconds limit,
                 const std::function<Error()>& serving) override;
  Error takeOver(int channel, std::int64_t oldPid) override;

  void setPassword(std::string password) override { password_ = std::move(password); }
  void setCluster(std::shared_ptr<Cluster> cluster) override { cluster_ = std::move(cluster); }

 private:
  void accepted(Loop& loop, tcp::socket socket, const tcp::endpoint& peer);
  void startProxyStage(Loop& loop, tcp::socket socket, const tcp::endpoint& balancer,
                       Admission::Ticket ticket, HandshakeRecord replay);
  awaitable<void> acceptedFromBalancer(Loop& loop, Conn conn, tcp::endpoint balancer,
                                       Admission::Ticket ticket, HandshakeRecord replay);
  void admit(Loop& loop, tcp::socket socket, const tcp::endpoint& client);
  void startHandshake(Loop& loop, tcp::socket socket, const tcp::endpoint& client,
                      Admission::Ticket ticket);
  void refuse(tcp::socket& socket, Limit limit, const AddressKey& address, LoopCounters& counters);
  void countRefusal(Limit limit, const AddressKey& address, LoopCounters& counters);
  // replay: what the handshake had read and written in the process that
  // handed it over, if it was.
  awaitable<void> handleConn(Conn conn, std::string remote, Admission::Ticket ticket, Loop& loop,
                             HandshakeRecord replay = {});
  HandoverParts handoverParts();
  void adoptPairOf(Loop& loop, tcp::socket first, tcp::socket second, CarriedPair carried,
                   Admission::Ticket firstTicket, Admission::Ticket secondTicket);
  Handshake::Action verifyPassword(Handshake& handshake, const AddressKey& address);
  Handshake::Action admitRoom(Handshake& handshake, Admission::Ticket& ticket,
                              LoopCounters& counters);
  void roomRefused(RoomRefusal refusal, const Admission::Ticket& ticket, LoopCounters& counters);
  std::optional<BudgetScope> budgetRefuses(const Admission::Ticket& ticket, LoopCounters& counters);
  awaitable<Error> reply(Conn& conn, std::string_view message) const;
  awaitable<void> joinRoom(Conn second, Admission::Ticket secondTicket,
                           std::shared_ptr<WaitingRoom> waiting, std::string room,
                           std::string remote, Loop& loop);
  awaitable<void> handleAssign(Conn conn, std::string key, std::string remote,
                               LoopCounters& counters);

  const std::string addr_;
  const Timings timings_;
  std::string password_;
  std::shared_ptr<Cluster> cluster_;

  // Outlives the loops: tickets held by their connections go back to it.
  Admission admission_;
  const std::uint64_t pairRate_;
  std::unique_ptr<SharedBucket> totalRate_;
  const std::shared_ptr<Budget> budget_;

  LoopGroup loops_;
  std::optional<RefusalLog> refusalLog_;  // runs on the first loop
  std::optional<RefusalLog> budgetLog_;   // the same; with a budget only
  const ProxySources proxySources_;
  std::optional<RefusalLog> proxyLog_;  // the same; with proxySources_ only
  RoomTable rooms_;
  PasswordGuard passwordGuard_;
  std::optional<RefusalLog> passwordLog_;  // runs on the first loop

  std::atomic<std::int64_t> activeSessions_{0};
};

// A trusted balancer's connection counts against the connection limit at
// once, and under its client once the header has named it.
void ServerImpl::accepted(Loop& loop, tcp::socket socket, const tcp::endpoint& peer) {
  if (!proxySources_.contains(peer.address())) {
    admit(loop, std::move(socket), peer);
    return;
  }
  auto verdict = admission_.admitUnnamed(peer.address());
  if (verdict.refused) {
    refuse(socket, *verdict.refused, verdict.ticket.address(), loop.counters);
    return;
  }
  startProxyStage(loop, std::move(socket), peer, std::move(verdict.ticket), {});
}

void ServerImpl::startProxyStage(Loop& loop, tcp::socket socket, const tcp::endpoint& balancer,
                                 Admission::Ticket ticket, HandshakeRecord replay) {
  asio::co_spawn(loop.context,
                 acceptedFromBalancer(loop, Conn(std::move(socket)), balancer, std::move(ticket),
                                      std::move(replay)),
                 endsOnlyThisConnection(endpointText(balancer)));
}

// The header names the client the per-address limits, the log and the
// metrics see. It arrives within the handshake deadline; a live upgrade
// parks and carries it as it does a handshake.
awaitable<void> ServerImpl::acceptedFromBalancer(Loop& loop, Conn conn, tcp::endpoint balancer,
                                                 Admission::Ticket ticket, HandshakeRecord replay) {
  const std::string balancerText = endpointText(balancer);
  HandshakeIo io(conn, balancerText, ticket.address(), loop.handover, std::move(replay),
                 HandshakeSlot::Stage::proxyHeader);
  const auto read = co_await readProxyHeader(conn, timings_.handshake, io);
  if (io.handedOver()) co_return;  // another process goes on with it
  if (!read.header) {
    loop.counters.proxyRefused.add();
    proxyLog_->refused(static_cast<std::size_t>(read.refusal), addressKey(balancer.address()));
    ticket.release();
    conn.close();
  } else if (read.header->local) {
    ticket.release();
    conn.close();  // the balancer's health check: it only needed the connection
  } else {
    const auto client = read.header->source.value_or(balancer);
    if (const auto refused = admission_.name(ticket, client.address())) {
      const AddressKey address = ticket.address();
      ticket.release();
      refuse(conn.socket(), *refused, address, loop.counters);
      co_return;
    }
    startHandshake(loop, std::move(conn.socket()), client, std::move(ticket));
  }
}

// Admits the connection and starts its handshake, or refuses it at once.
void ServerImpl::admit(Loop& loop, tcp::socket socket, const tcp::endpoint& client) {
  auto verdict = admission_.admit(client.address());
  if (verdict.refused) {
    refuse(socket, *verdict.refused, verdict.ticket.address(), loop.counters);
    return;
  }
  startHandshake(loop, std::move(socket), client, std::move(verdict.ticket));
}

void ServerImpl::startHandshake(Loop& loop, tcp::socket socket, const tcp::endpoint& client,
                                Admission::Ticket ticket) {
  std::string remote = endpointText(client);
  asio::co_spawn(loop.context, handleConn(Conn(std::move(socket)), remote, std::move(ticket), loop),
                 endsOnlyThisConnection(remote));
}

// Answers a connection over an admission limit and closes it. The reply is
// a few bytes into a fresh socket's empty send buffer: it goes out at once
// or not at all, without waiting.
void ServerImpl::refuse(tcp::socket& socket, Limit limit, const AddressKey& address,
                        LoopCounters& counters) {
  countRefusal(limit, address, counters);
  const std::string frame = encodeFrame(refusalReply(limit));
  [[maybe_unused]] const auto sent =
      ::send(socket.native_handle(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  error_code ignored;
  socket.close(ignored);
}

// GCC 12's mismatched new/delete false alarm, as at joinRoom below.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
awaitable<void> ServerImpl::handleConn(Conn conn, std::string remote, Admission::Ticket ticket,
                                       Loop& loop, HandshakeRecord replay) {
  LoopCounters& counters = loop.counters;
  // The connection's share of the limits is free by the time its client
  // sees it closed.
  const auto closeConn = [&] {
    ticket.release();
    conn.close();
  };

  Handshake handshake(password_);
  HandshakeIo io(conn, remote, ticket.address(), loop.handover, std::move(replay));
  // Its end is counted, and its share of the handshake limit freed, before
  // the client can see the reply that ends it.
  bool counted = false;
  const auto settle = [&] {
    ticket.endHandshake();
    if (const auto outcome = handshake.outcome(); outcome && !counted) {
      counters.count(*outcome);
      counted = true;
    }
  };
  auto action = handshake.start();
  for (bool over = false; !over;) {
    if (!action.log.empty()) log::printf("[{}] {}", remote, action.log);
    switch (action.step) {
      case Handshake::Step::read:
        action = co_await io.read(handshake, action.newDeadline, timings_.handshake);
        break;
      case Handshake::Step::write:
        if (action.finalReply) settle();
        action = handshake.wrote(co_await io.write(handshake.frame(), timings_.handshake));
        break;
      case Handshake::Step::admit:
        action = admitRoom(handshake, ticket, counters);
        break;
      case Handshake::Step::verify:
        action = verifyPassword(handshake, ticket.address());
        break;
      default:
        over = true;
    }
  }
  if (io.handedOver()) co_return;  // another process goes on with it
  settle();
  if (action.step == Handshake::Step::assign) {
    co_await handleAssign(std::move(conn), std::string(handshake.name()), remote, counters);
    co_return;
  }
  if (action.step != Handshake::Step::room) {
    closeConn();
    co_return;
  }
  std::string room(handshake.name());
  conn.clearDeadlines();

  auto entry = rooms_.enter(room, conn, ticket, remote);
  if (entry.refused) {
    roomRefused(*entry.refused, ticket, counters);
    co_await reply(conn, refusalReply(*entry.refused));
    closeConn();
  } else if (entry.created) {
    // The wait runs on without this task, whose frame would cost more than
    // the whole waiting client. It is armed before anything here can throw,
    // so that a room in the table always has a waiting loop to end it; on
    // this loop, nothing of it runs before the line below is written.
    entry.created->start();
    log::printf("[{}] created room {}, waiting for pair", remote, log::roomName(room));
  } else {
    co_await joinRoom(std::move(conn), std::move(ticket), std::move(entry.joined), std::move(room),
                      remote, loop);
  }
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Before "ok", so that a refused request hears its refusal instead. A room
// that would wait counts against its address from here on.
Handshake::Action ServerImpl::admitRoom(Handshake& handshake, Admission::Ticket& ticket,
                                        LoopCounters& counters) {
  if (budgetRefuses(ticket, counters)) return handshake.refuse(protocol::budgetSpent);
  if (const auto refusal = rooms_.check(std::string(handshake.name()), ticket)) {
    roomRefused(*refusal, ticket, counters);
    return handshake.refuse(refusalReply(*refusal));
  }
  return handshake.admitted();
}

// Wrong passwords are counted per address, which a few too many lock out of
// password attempts for a while; both are logged.
Handshake::Action ServerImpl::verifyPassword(Handshake& handshake, const AddressKey& address) {
  using Verdict = PasswordGuard::Verdict;
  const Verdict verdict =
      passwordGuard_.answer(address, handshake.passwordRight(), std::chrono::steady_clock::now());
  if (verdict == Verdict::accepted) return handshake.verified();
  const auto refusal =
      verdict == Verdict::wrong ? PasswordRefusal::wrong : PasswordRefusal::lockedOut;
  passwordLog_->refused(static_cast<std::size_t>(refusal), address);
  return verdict == Verdict::wrong ? handshake.verified()
                                   : handshake.lockedOut(protocol::lockedOut);
}

void ServerImpl::roomRefused(RoomRefusal refusal, const Admission::Ticket& ticket,
                             LoopCounters& counters) {
  if (const auto limit = limitOf(refusal)) countRefusal(*limit, ticket.address(), counters);
}

// A room request, creating or joining, once a budget that covers it is spent.
std::optional<BudgetScope> ServerImpl::budgetRefuses(const Admission::Ticket& ticket,
                                                     LoopCounters& counters) {
  if (!budget_) return std::nullopt;
  const auto spent = budget_->refuses(ticket.address());
  if (spent) {
    counters.count(*spent);
    budgetLog_->refused(static_cast<std::size_t>(*spent), ticket.address());
  }
  return spent;
}

// Every refusal under a limit is counted and logged here.
void ServerImpl::countRefusal(Limit limit, const AddressKey& address, LoopCounters& counters) {
  counters.count(limit);
  refusalLog_->refused(static_cast<std::size_t>(limit), address);
}

// GCC 12 takes Asio's frame allocator for a mismatched new/delete pair once
// this coroutine is inlined into its caller; its frames are Asio's own.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
awaitable<void> ServerImpl::joinRoom(Conn second, Admission::Ticket secondTicket,
                                     std::shared_ptr<WaitingRoom> waiting, std::string room,
                                     std::string remote, Loop& loop) {
  tcp::socket firstSocket(second.socket().get_executor());
  const error_code handoverError = co_await waiting->join(firstSocket);
  const std::string firstRemote = waiting->remote();
  auto tickets = std::make_shared<std::pair<Admission::Ticket, Admission::Ticket>>(
      waiting->takeTicket(), std::move(secondTicket));
  tickets->first.releaseRoom();
  waiting.reset();
  Conn first(std::move(firstSocket));
  // Logged once both sockets are this task's, so that a failure from here
  // on ends both connections and strands neither.
  const std::string loggedRoom = log::roomName(room);
  log::printf("[{}] joining room {}, pairing", remote, loggedRoom);
  if (handoverError) {
    log::printf("[room {}] write paired to first client: {}", loggedRoom, handoverError.message());
    first.close();
    second.close();
    co_return;
  }

  // "paired" to the first client, then to the second; either failing ends both.
  const std::array<std::pair<Conn*, const char*>, 2> inOrder{
      {{&first, "first"}, {&second, "second"}}};
  for (const auto& [client, which] : inOrder) {
    if (auto error = co_await reply(*client, protocol::paired)) {
      log::printf("[room {}] write paired to {} client: {}", loggedRoom, which, error.message());
      first.close();
      second.close();
      co_return;
    }
  }
  first.clearDeadlines();
  second.clearDeadlines();
  log::printf("[room {}] paired: {} <-> {}", loggedRoom, firstRemote, remote);

  // The pair runs on without this task: its frame (and the connection
  // task's) would cost more memory than the whole idle pair.
  activeSessions_.fetch_add(1);
  const PairSetup setup{&timings_,
                        &loop.counters,
                        &loop.pairs,
                        {pairRate_, totalRate_.get(), budget_.get()},
                        tickets->first.address(),
                        tickets->second.address()};
  pipe(
      std::move(first.socket()), std::move(second.socket()), std::move(room), setup,
      [tickets] {
        tickets->first.release();
        tickets->second.release();
      },
      [this] { activeSessions_.fetch_sub(1); });
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

awaitable<void> ServerImpl::handleAssign(Conn conn, std::string key, std::string remote,
                                         LoopCounters& counters) {
  std::string answer;
  if (!cluster_) {
    log::printf("[{}] assign: cluster not configured", remote);
    counters.count(AssignOutcome::unsupported);
    answer = protocol::assignNotSupported;
  } else if (auto [chosen, error] = cluster_->Assign(key); error) {
    log::printf("[{}] assign({}): {}", remote, log::escape(key), error.message());
    counters.count(AssignOutcome::error);
    answer = std::string(protocol::errorPrefix) + error.message();
  } else {
    counters.count(AssignOutcome::assigned);
    log::printf("[{}] assign({}) → {} (healthy={})", remote, log::escape(key), chosen,
                listText(cluster_->Healthy()));
    answer = std::string(protocol::assigned) + chosen;
  }
  co_await reply(conn, answer);
  conn.close();
}

// Every handshake write runs under the handshake deadline, the error
// replies included, so that no reply can hold a task.
awaitable<Error> ServerImpl::reply(Conn& conn, std::string_view message) const {
  conn.setWriteDeadline(timings_.handshake);
  co_return co_await writeFrame(conn, message);
}

// The listener closes at once, every waiting first client is closed, and a
// handshake that would open a room is refused; pairs go on.
void ServerImpl::drain() {
  loops_.stopAccepting();
  for (const auto& room : rooms_.takeAll()) room->closeForDrain();
}

Error ServerImpl::handOver(int channel, std::chrono::milliseconds limit,
                           const std::function<Error()>& serving) {
  return relay::handOver(handoverParts(), channel, limit, serving);
}

Error ServerImpl::takeOver(int channel, std::int64_t oldPid) {
  return relay::takeOver(handoverParts(), channel, oldPid);
}

HandoverParts ServerImpl::handoverParts() {
  return {
      loops_,
      rooms_,
      admission_,
      timings_,
      budget_.get(),
      [this](Loop& loop, tcp::socket socket, Admission::Ticket ticket, HandshakeRecord record) {
        error_code error;
        auto balancer = socket.remote_endpoint(error);
        startProxyStage(loop, std::move(socket), balancer, std::move(ticket), std::move(record));
      },
      [this](Loop& loop, tcp::socket socket, std::string remote, Admission::Ticket ticket,
             HandshakeRecord record) {
        asio::co_spawn(
            loop.context,
            handleConn(Conn(std::move(socket)), remote, std::move(ticket), loop, std::move(record)),
            endsOnlyThisConnection(remote));
      },
      [this](Loop& loop, tcp::socket first, tcp::socket second, CarriedPair carried,
             Admission::Ticket firstTicket, Admission::Ticket secondTicket) {
        adoptPairOf(loop, std::move(first), std::move(second), std::move(carried),
                    std::move(firstTicket), std::move(secondTicket));
      }};
}

// A pair another process handed over runs on as the pairs joined here do.
void ServerImpl::adoptPairOf(Loop& loop, tcp::socket first, tcp::socket second, CarriedPair carried,
                             Admission::Ticket firstTicket, Admission::Ticket secondTicket) {
  auto tickets = std::make_shared<std::pair<Admission::Ticket, Admission::Ticket>>(
      std::move(firstTicket), std::move(secondTicket));
  PairSetup setup;
  setup.timings = &timings_;
  setup.counters = &loop.counters;
  setup.pairs = &loop.pairs;
  setup.limits = {pairRate_, totalRate_.get(), budget_.get()};
  setup.firstSource = tickets->first.address();
  setup.secondSource = tickets->second.address();
  activeSessions_.fetch_add(1);
  adoptPair(
      std::move(first), std::move(second), std::move(carried), setup,
      [tickets] {
        tickets->first.release();
        tickets->second.release();
      },
      [this] { activeSessions_.fetch_sub(1); });
}

}  // namespace

std::unique_ptr<Server> NewServer(std::string addr, ServerConfig config) {
  return std::make_unique<ServerImpl>(std::move(addr), config);
}

}  // namespace relay
