// A connection's life, top to bottom. The stages, where each is decided and
// where its work is done:
//   accept       LoopGroup::serve          loop_group.cpp
//   PROXY stage  acceptedFromBalancer      here; the header: proxy_header.cpp
//   admit        ConnectionPolicy          connection_policy.cpp
//   handshake    handleConn                here; the machine: handshake.cpp,
//                                          its I/O: handshake_io.cpp
//   room         RoomTable::enter          room_table.cpp
//   wait         WaitingRoom               waiting_room.cpp
//   join         joinRoom                  here ("ok" and "paired" in one
//                                          write: answerJoiner)
//   pair         startPair, then pipe      here, then pipe.cpp
//   assignment   answerAssignment          assignment.cpp
// A live upgrade carries connections at any stage (handover.cpp) and hands
// them back in here at the stage they had reached.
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
#include <span>
#include <vector>

#include "common/log.hpp"
#include "common/log_lines.hpp"
#include "common/text.hpp"
#include "protocol/protocol.hpp"
#include "relay/assignment.hpp"
#include "relay/cluster.hpp"
#include "relay/conn.hpp"
#include "relay/connection_policy.hpp"
#include "relay/frame.hpp"
#include "relay/handover.hpp"
#include "relay/handshake.hpp"
#include "relay/handshake_io.hpp"
#include "relay/loop_group.hpp"
#include "relay/pipe.hpp"
#include "relay/room_table.hpp"
#include "relay/waiting_room.hpp"
#include "runtime/asio.hpp"

namespace relay {
namespace {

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
        policy_(timings_, {config.limits, config.rates, std::move(config.budget),
                           std::move(config.proxySources)}),
        loops_(config.threads),
        rooms_(timings_) {
    policy_.startLogs(loops_.first().context.get_executor());
  }

  // The refusal logs and the rooms go before the loops whose handlers and
  // sockets they use; the policy, whose tickets the loops' connections
  // hold, after them.
  ~ServerImpl() override {
    shutdown();
    loops_.endAcceptLoops();
    policy_.stopLogs();
  }

  Error Run() override {
    if (auto error = listen()) return error;
    serve();
    return {};
  }

  Error listen() override {
    if (auto error = loops_.listen(addr_)) return error.wrap("listen: ");
    log::write(log_lines::listening(addr_));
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
    sum.connectionsOpen = policy_.admission().open();
    sum.pairsActive = activeSessions_.load();
    sum.roomsWaiting = static_cast<std::int64_t>(rooms_.size());
    if (Budget* budget = policy_.budget()) {
      sum.budgeted = true;
      sum.budgetRemaining = budget->totalRemaining();
      sum.budgetLimit = budget->limits().total.bytes;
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
  using Tickets = std::pair<Admission::Ticket, Admission::Ticket>;

  void accepted(Loop& loop, tcp::socket socket, const tcp::endpoint& peer);
  void startProxyStage(Loop& loop, tcp::socket socket, const tcp::endpoint& balancer,
                       Admission::Ticket ticket, HandshakeRecord replay);
  awaitable<void> acceptedFromBalancer(Loop& loop, Conn conn, tcp::endpoint balancer,
                                       Admission::Ticket ticket, HandshakeRecord replay);
  void startHandshake(Loop& loop, tcp::socket socket, std::string remote, Admission::Ticket ticket,
                      HandshakeRecord replay = {});
  // replay: what the handshake had read and written in the process that
  // handed it over, if it was.
  awaitable<void> handleConn(Conn conn, std::string remote, Admission::Ticket ticket, Loop& loop,
                             HandshakeRecord replay);
  Handshake::Action verifyPassword(Handshake& handshake, const AddressKey& address);
  Handshake::Action admitRoom(Handshake& handshake, Admission::Ticket& ticket,
                              LoopCounters& counters);
  void startWaiting(WaitingRoom& waiting, const std::string& remote, const std::string& room);
  // A waiting client taken from its room by a joiner.
  struct FirstClient {
    error_code error;  // its socket could not be taken
    tcp::socket socket;
    Admission::Ticket ticket;  // its room no longer counted
    std::string remote;
    std::pair<std::int64_t, std::int64_t> schedule;  // as WaitingRoom::adopt takes it
  };
  awaitable<FirstClient> takeFirst(std::shared_ptr<WaitingRoom> waiting, Loop& loop);
  awaitable<std::optional<FirstClient>> takeWaiting(const Handshake& handshake,
                                                    Admission::Ticket& ticket, Loop& loop);
  awaitable<Error> answerJoiner(Conn& conn);
  awaitable<void> waitOn(FirstClient first, std::string room, Loop& loop);
  awaitable<void> joinRoom(Conn second, Admission::Ticket secondTicket,
                           std::shared_ptr<WaitingRoom> waiting, std::string room,
                           std::string remote, Loop& loop);
  // secondPaired: the second client's "paired" went out with its "ok".
  awaitable<void> pairUp(FirstClient first, Conn second, Admission::Ticket secondTicket,
                         std::string room, std::string remote, Loop& loop, bool secondPaired);
  void startPair(Loop& loop, tcp::socket first, tcp::socket second, std::string room,
                 Tickets tickets, std::optional<CarriedPair> carried = std::nullopt);
  HandoverParts handoverParts();

  const std::string addr_;
  const Timings timings_;
  std::string password_;
  std::shared_ptr<Cluster> cluster_;

  ConnectionPolicy policy_;
  LoopGroup loops_;
  RoomTable rooms_;

  std::atomic<std::int64_t> activeSessions_{0};
};

// A pairing ends here: "paired" could not be written to a client, or the
// first client's socket could not be taken (which counts the same).
void pairedNotWritten(std::string_view loggedRoom, std::string_view which,
                      const std::string& error) {
  log::printf("[room {}] write paired to {} client: {}", loggedRoom, which, error);
}

// Answers a connection that policy refused and closes it. The reply is a
// few bytes into a fresh socket's empty send buffer: it goes out at once or
// not at all, without waiting.
void refuse(tcp::socket& socket, std::string_view reply) {
  const std::string frame = encodeFrame(reply);
  [[maybe_unused]] const auto sent =
      ::send(socket.native_handle(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  error_code ignored;
  socket.close(ignored);
}

// A trusted balancer's connection counts against the connection limit at
// once, and under its client once the header has named it.
void ServerImpl::accepted(Loop& loop, tcp::socket socket, const tcp::endpoint& peer) {
  if (policy_.fromBalancer(peer.address())) {
    auto admitted = policy_.admitBalancer(peer.address(), loop.counters);
    if (admitted.refusal) return refuse(socket, *admitted.refusal);
    startProxyStage(loop, std::move(socket), peer, std::move(admitted.ticket), {});
    return;
  }
  auto admitted = policy_.admit(peer.address(), loop.counters);
  if (admitted.refusal) return refuse(socket, *admitted.refusal);
  startHandshake(loop, std::move(socket), endpointText(peer), std::move(admitted.ticket));
}

void ServerImpl::startProxyStage(Loop& loop, tcp::socket socket, const tcp::endpoint& balancer,
                                 Admission::Ticket ticket, HandshakeRecord replay) {
  asio::co_spawn(loop.context,
                 acceptedFromBalancer(loop, Conn(std::move(socket), timings_.clock), balancer,
                                      std::move(ticket), std::move(replay)),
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
    policy_.badProxyHeader(read.refusal, balancer.address(), loop.counters);
    ticket.release();
    conn.close();
  } else if (read.header->local) {
    ticket.release();
    conn.close();  // the balancer's health check: it only needed the connection
  } else {
    const auto client = read.header->source.value_or(balancer);
    if (const auto refusal = policy_.nameClient(ticket, client.address(), loop.counters)) {
      refuse(conn.socket(), *refusal);
      co_return;
    }
    startHandshake(loop, std::move(conn.socket()), endpointText(client), std::move(ticket));
  }
}

void ServerImpl::startHandshake(Loop& loop, tcp::socket socket, std::string remote,
                                Admission::Ticket ticket, HandshakeRecord replay) {
  asio::co_spawn(loop.context,
                 handleConn(Conn(std::move(socket), timings_.clock), remote, std::move(ticket),
                            loop, std::move(replay)),
                 endsOnlyThisConnection(remote));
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
  // A waiting client this request joins, taken before its "ok" so that
  // "ok" and "paired" go out in one write.
  std::optional<FirstClient> joining;
  auto action = handshake.start();
  for (bool over = false; !over;) {
    if (!action.log.empty()) log::printf("[{}] {}", remote, action.log);
    switch (action.step) {
      case Handshake::Step::read:
        action = co_await io.read(handshake, action.newDeadline, timings_.handshake);
        break;
      case Handshake::Step::write:
        if (action.finalReply) settle();
        if (handshake.answeringOk()) joining = co_await takeWaiting(handshake, ticket, loop);
        // Two statements: GCC 12 mis-compiles awaits in a conditional operator.
        if (joining) {
          action = handshake.wrote(co_await answerJoiner(conn));
        } else {
          action = handshake.wrote(co_await io.write(handshake.frame(), timings_.handshake));
        }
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
    co_await answerAssignment(std::move(conn), std::string(handshake.name()), remote,
                              cluster_.get(), counters, timings_.handshake);
    co_return;
  }
  if (action.step != Handshake::Step::room) {
    closeConn();
    if (joining) co_await waitOn(std::move(*joining), std::string(handshake.name()), loop);
    co_return;
  }

  // After "ok": the request opens the room and waits in it, joins the waiting
  // client, or hears that a drain began meanwhile. Written here rather than
  // in a coroutine of its own, whose frame would cost every room request.
  std::string room(handshake.name());
  conn.clearDeadlines();
  if (joining) {
    co_await pairUp(std::move(*joining), std::move(conn), std::move(ticket), std::move(room),
                    remote, loop, true);
    co_return;
  }
  auto entry = rooms_.enter(room, conn, ticket, remote);
  if (entry.refused) {
    policy_.roomRefused(*entry.refused, ticket, counters);
    co_await reply(conn, refusalReply(*entry.refused), timings_.handshake);
    closeConn();
  } else if (entry.created) {
    startWaiting(*entry.created, remote, room);
  } else {
    co_await joinRoom(std::move(conn), std::move(ticket), std::move(entry.joined), std::move(room),
                      remote, loop);
  }
}

// "ok" and "paired" to a joiner in one write, which wakes it once instead of
// twice. A fresh connection's send buffer is empty and holds them whole, so
// the write does not wait (and so never parks for a live upgrade, which
// would not carry the room taken for it).
awaitable<Error> ServerImpl::answerJoiner(Conn& conn) {
  static const std::string okPaired = encodeFrame(protocol::ok) + encodeFrame(protocol::paired);
  conn.setWriteDeadline(timings_.handshake);
  const IoResult written = co_await conn.writeAll(asio::buffer(okPaired));
  co_return Error::fromCode(written.error);
}

// The waiting client of the request's room, if one is there and its socket
// can be had; otherwise the request goes on as if no one waited.
awaitable<std::optional<ServerImpl::FirstClient>> ServerImpl::takeWaiting(
    const Handshake& handshake, Admission::Ticket& ticket, Loop& loop) {
  const std::string room(handshake.name());
  auto waiting = rooms_.takeWaiting(room, ticket);
  if (!waiting) co_return std::nullopt;
  FirstClient first = co_await takeFirst(std::move(waiting), loop);
  if (!first.error) co_return first;
  pairedNotWritten(log::roomName(room), "first", first.error.message());
  co_return std::nullopt;
}

// The joiner could not be answered: the waiting client it took waits on
// with the time to live and keep-alive rhythm it had, or joins a room of
// its name opened meanwhile. A drain begun meanwhile closes it, as it closes
// every waiting client.
awaitable<void> ServerImpl::waitOn(FirstClient first, std::string room, Loop& loop) {
  Conn conn(std::move(first.socket), timings_.clock);
  auto entry = rooms_.enter(room, conn, first.ticket, first.remote);
  if (entry.refused) {
    first.ticket.release();
    conn.close();
  } else if (entry.created) {
    entry.created->adopt(first.schedule.first, first.schedule.second);
  } else {
    co_await joinRoom(std::move(conn), std::move(first.ticket), std::move(entry.joined),
                      std::move(room), first.remote, loop);
  }
}

// The wait runs on without the connection's task, whose frame would cost
// more than the whole waiting client. It is armed before anything here can
// throw, so that a room in the table always has a waiting loop to end it; on
// this loop, nothing of it runs before the line below is written.
void ServerImpl::startWaiting(WaitingRoom& waiting, const std::string& remote,
                              const std::string& room) {
  waiting.start();
  log::write(log_lines::createdRoom(remote, room));
}

Handshake::Action ServerImpl::admitRoom(Handshake& handshake, Admission::Ticket& ticket,
                                        LoopCounters& counters) {
  const auto refusal = policy_.allowRoom(std::string(handshake.name()), ticket, rooms_, counters);
  return refusal ? handshake.refuse(*refusal) : handshake.admitted();
}

Handshake::Action ServerImpl::verifyPassword(Handshake& handshake, const AddressKey& address) {
  using Verdict = ConnectionPolicy::PasswordVerdict;
  const Verdict verdict = policy_.password(address, handshake.passwordRight());
  return verdict == Verdict::lockedOut ? handshake.lockedOut(protocol::lockedOut)
                                       : handshake.verified();
}

// GCC 12 takes Asio's frame allocator for a mismatched new/delete pair once
// this coroutine is inlined into its caller; its frames are Asio's own.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Takes the waiting client's socket (from its own loop if it lives on
// another) and its share of the limits; its room stops counting against its
// address before anyone hears "paired".
awaitable<ServerImpl::FirstClient> ServerImpl::takeFirst(std::shared_ptr<WaitingRoom> waiting,
                                                         Loop& loop) {
  FirstClient first{{}, tcp::socket(loop.context), {}, waiting->remote(), {}};
  first.error = co_await waiting->join(first.socket);
  first.ticket = waiting->takeTicket();
  first.ticket.releaseRoom();
  first.schedule = waiting->schedule();
  co_return first;
}

awaitable<void> ServerImpl::joinRoom(Conn second, Admission::Ticket secondTicket,
                                     std::shared_ptr<WaitingRoom> waiting, std::string room,
                                     std::string remote, Loop& loop) {
  co_await pairUp(co_await takeFirst(std::move(waiting), loop), std::move(second),
                  std::move(secondTicket), std::move(room), std::move(remote), loop, false);
}

awaitable<void> ServerImpl::pairUp(FirstClient firstClient, Conn second,
                                   Admission::Ticket secondTicket, std::string room,
                                   std::string remote, Loop& loop, bool secondPaired) {
  Conn first(std::move(firstClient.socket), timings_.clock);
  Tickets tickets{std::move(firstClient.ticket), std::move(secondTicket)};
  // Logged once both sockets are this task's, so that a failure from here
  // on ends both connections and strands neither.
  const std::string loggedRoom = log::roomName(room);
  log::printf("[{}] joining room {}, pairing", remote, loggedRoom);
  if (firstClient.error) {
    pairedNotWritten(loggedRoom, "first", firstClient.error.message());
    first.close();
    second.close();
    co_return;
  }

  // "paired" to the first client, then to the second unless it went with
  // its "ok"; either failing ends both.
  const std::array<std::pair<Conn*, const char*>, 2> inOrder{
      {{&first, "first"}, {&second, "second"}}};
  for (const auto& [client, which] : std::span(inOrder).first(secondPaired ? 1 : 2)) {
    if (auto error = co_await reply(*client, protocol::paired, timings_.handshake)) {
      pairedNotWritten(loggedRoom, which, error.message());
      first.close();
      second.close();
      co_return;
    }
  }
  first.clearDeadlines();
  second.clearDeadlines();
  log::write(log_lines::paired(room, firstClient.remote, remote));

  startPair(loop, std::move(first.socket()), std::move(second.socket()), std::move(room),
            std::move(tickets));
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The pair runs on without the task that joined it, whose frame (and the
// connection task's) would cost more memory than the whole idle pair. A
// pair another process handed over (carried) runs on as the pairs joined
// here do.
void ServerImpl::startPair(Loop& loop, tcp::socket first, tcp::socket second, std::string room,
                           Tickets tickets, std::optional<CarriedPair> carried) {
  auto held = std::make_shared<Tickets>(std::move(tickets));
  const PairSetup setup{&timings_,
                        &loop.counters,
                        &loop.pairs,
                        policy_.readLimits(),
                        held->first.address(),
                        held->second.address()};
  auto closing = [held] {
    held->first.release();
    held->second.release();
  };
  auto done = [this] { activeSessions_.fetch_sub(1); };
  activeSessions_.fetch_add(1);
  if (carried) {
    adoptPair(std::move(first), std::move(second), std::move(*carried), setup, std::move(closing),
              std::move(done));
  } else {
    pipe(std::move(first), std::move(second), std::move(room), setup, std::move(closing),
         std::move(done));
  }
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
  return {loops_,
          rooms_,
          policy_.admission(),
          timings_,
          policy_.budget(),
          [this](Loop& loop, tcp::socket socket, Admission::Ticket ticket, HandshakeRecord record) {
            error_code error;
            auto balancer = socket.remote_endpoint(error);
            startProxyStage(loop, std::move(socket), balancer, std::move(ticket),
                            std::move(record));
          },
          [this](Loop& loop, tcp::socket socket, std::string remote, Admission::Ticket ticket,
                 HandshakeRecord record) {
            startHandshake(loop, std::move(socket), std::move(remote), std::move(ticket),
                           std::move(record));
          },
          [this](Loop& loop, tcp::socket first, tcp::socket second, CarriedPair carried,
                 Admission::Ticket firstTicket, Admission::Ticket secondTicket) {
            std::string room = carried.room;
            startPair(loop, std::move(first), std::move(second), std::move(room),
                      {std::move(firstTicket), std::move(secondTicket)}, std::move(carried));
          }};
}

}  // namespace

std::unique_ptr<Server> NewServer(std::string addr, ServerConfig config) {
  return std::make_unique<ServerImpl>(std::move(addr), config);
}

}  // namespace relay
