// Threading: one io_context per core, each run by one thread. A connection
// lives on the loop that accepted it until it is paired; the pair then runs
// on the joining client's loop, so both sockets of a pair and both copy
// directions are only ever touched from one thread, and the byte path takes
// no lock. What crosses loops: the room table (under mu_), the done signal
// (an atomic flag plus a post to the waiting client's loop) and the hand-over
// of the first client's socket (a thread-safe channel carrying its descriptor).
#include "relay/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/log.hpp"
#include "relay/admission.hpp"
#include "relay/asio.hpp"
#include "relay/cluster.hpp"
#include "relay/conn.hpp"
#include "relay/frame.hpp"
#include "relay/handshake.hpp"
#include "relay/listener.hpp"
#include "relay/pipe.hpp"
#include "relay/waiting_room.hpp"

namespace relay {
namespace {

using namespace std::chrono_literals;

// One event loop: its context, run by one thread, and what only that thread
// touches: its counters, its list of pairs and its own descriptor of the
// listening socket.
struct Loop {
  asio::io_context context{1};
  LoopCounters counters;
  PairList pairs;
  tcp::acceptor acceptor{context};
};

auto endsOnlyThisConnection(std::string remote) {
  return [remote = std::move(remote)](const std::exception_ptr& error) {
    if (error) log::exception("[" + remote + "] connection failed", error);
  };
}

std::string listText(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ' ';
    text += items[i];
  }
  return text + "]";
}

class ServerImpl final : public Server, private RoomTable {
 public:
  ServerImpl(std::string addr, ServerConfig config)
      : addr_(std::move(addr)),
        timings_(config.timings),
        admission_(config.limits),
        pairRate_(config.rates.perPair) {
    // Forwarding splices into sockets, which raises SIGPIPE when the peer has
    // gone; the error return is all the relay needs.
    std::signal(SIGPIPE, SIG_IGN);
    const unsigned count =
        config.threads > 0 ? config.threads : std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<Loop>());
      // A loop makes its reactor's descriptors (epoll, eventfd, timerfd) on
      // first use; make them now, while descriptors are surely available,
      // not on the first connection accepted at a time they may have run out.
      asio::steady_timer makeReactor(loops_.back()->context);
    }
    refusalLog_.emplace(loops_.front()->context.get_executor());
    if (config.rates.total != 0) {
      totalRate_ =
          std::make_unique<SharedBucket>(config.rates.total, std::chrono::steady_clock::now());
    }
  }

  ~ServerImpl() override {
    Shutdown();
    // Let each accept loop see its listener closed and end its coroutine
    // while its loop still exists.
    for (auto& loop : loops_) {
      error_code ignored;
      loop->acceptor.close(ignored);
      loop->context.restart();
      loop->context.poll();
    }
    refusalLog_.reset();
    {
      std::lock_guard lock(mu_);
      rooms_.clear();
    }
    loops_.clear();
  }

  Error Run() override {
    if (auto error = Listen()) return error;
    Serve();
    return {};
  }

  Error Listen() override {
    tcp::acceptor& listener = loops_.front()->acceptor;
    if (auto error = openListener(listener, addr_)) return error.wrap("listen: ");
    error_code ignored;
    const auto local = listener.local_endpoint(ignored);
    port_ = local.port();
    listenerFd_ = listener.native_handle();
    // Every loop accepts from the one listening socket through a descriptor
    // of its own, so a connection starts on the loop that took it, without a
    // hand-over to another thread. One socket (not one per loop with
    // SO_REUSEPORT) keeps "address already in use" for a second relay.
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      const int copy = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        return Error::fromCode({errno, boost::system::system_category()}).wrap("listen: ");
      }
      loops_[i]->acceptor.assign(local.protocol(), copy, ignored);
    }
    log::printf("Room-based relay server listening on {}", addr_);
    return {};
  }

  void Serve() override {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    for (auto& loop : loops_) keepRunning.push_back(asio::make_work_guard(loop->context));
    for (auto& loop : loops_) startAcceptLoop(*loop);
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      threads.emplace_back([loop = loops_[i].get()] { runLoop(loop->context); });
    }
    runLoop(loops_.front()->context);
    for (auto& thread : threads) thread.join();
  }

  void Shutdown() override {
    for (auto& loop : loops_) loop->context.stop();
  }

  // Remembered at Listen: a drain closes the acceptor on its loop while
  // other threads may still ask.
  std::uint16_t port() const override { return port_; }

  std::pair<std::int64_t, std::int64_t> Stats() const override {
    std::uint64_t bytes = 0;
    for (const auto& loop : loops_) bytes += loop->counters.bytes.read();
    return {activeSessions_.load(), static_cast<std::int64_t>(bytes)};
  }

  RelayFigures figures() const override {
    RelayFigures sum;
    for (const auto& loop : loops_) sum.add(loop->counters);
    sum.connectionsOpen = admission_.open();
    sum.pairsActive = activeSessions_.load();
    std::lock_guard lock(mu_);
    sum.roomsWaiting = static_cast<std::int64_t>(rooms_.size());
    return sum;
  }

  void Drain() override;
  void EndPairs() override;
  bool Settle(std::chrono::milliseconds limit) override;

  void setPassword(std::string password) override { password_ = std::move(password); }
  void setCluster(std::shared_ptr<Cluster> cluster) override { cluster_ = std::move(cluster); }

 private:
  static void runLoop(asio::io_context& loop);
  void startAcceptLoop(Loop& loop);
  awaitable<void> acceptLoop(Loop& loop);
  void refuse(tcp::socket& socket, Limit limit, const AddressKey& address, LoopCounters& counters);
  awaitable<void> handleConn(Conn conn, std::string remote, Admission::Ticket ticket, Loop& loop);
  awaitable<Handshake::Action> readHandshake(Conn& conn, Handshake& handshake, bool newFrame) const;
  awaitable<Error> writeHandshake(Conn& conn, std::string_view frame) const;
  Handshake::Action admitRoom(Handshake& handshake, Admission::Ticket& ticket,
                              LoopCounters& counters);
  awaitable<Error> reply(Conn& conn, std::string_view message) const;
  bool roomExists(const std::string& room);
  bool unlist(const WaitingRoom& room) override;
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

  std::vector<std::unique_ptr<Loop>> loops_;
  std::optional<RefusalLog> refusalLog_;  // runs on the first loop
  std::atomic<std::uint16_t> port_{0};
  std::atomic<int> listenerFd_{-1};  // the first loop's descriptor, set by Listen

  mutable std::mutex mu_;  // guards rooms_
  std::unordered_map<std::string, std::shared_ptr<WaitingRoom>> rooms_;
  std::atomic<bool> draining_{false};

  std::atomic<std::int64_t> activeSessions_{0};
};

// A handler's exception leaves run() on the thread that ran it; the loop
// goes on with every other connection. The coroutines of connections catch
// their own (endsOnlyThisConnection); this catches what the callback-driven
// parts (a waiting room, a forwarding pair) let escape.
void ServerImpl::runLoop(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      log::exception("Connection handler failed", std::current_exception());
    }
  }
}

void ServerImpl::startAcceptLoop(Loop& loop) {
  asio::co_spawn(loop.context, acceptLoop(loop), [this, &loop](const std::exception_ptr& error) {
    if (!error) return;
    log::exception("Accept loop failed", error);
    startAcceptLoop(loop);
  });
}

awaitable<void> ServerImpl::acceptLoop(Loop& loop) {
  // Out of descriptors or memory, accepting again at once would only spin and
  // flood the log: back off a little, longer while it lasts.
  constexpr auto firstPause = 5ms;
  constexpr auto longestPause = 1000ms;
  auto pause = std::chrono::milliseconds(firstPause);
  asio::steady_timer pauseTimer(loop.context);
  LoopCounters& counters = loop.counters;
  for (;;) {
    // The peer's address as the accept reports it: a client that has
    // already reset its connection has no peer address any more.
    tcp::endpoint peer;
    auto [error, accepted] = co_await loop.acceptor.async_accept(loop.context, peer, asTuple);
    if (!loop.acceptor.is_open() || draining_) co_return;  // shutting down, or draining
    if (error) {
      counters.acceptErrors.add();
      log::printf("Accept error: {}", error.message());
      if (isResourceExhaustion(error)) {
        pauseTimer.expires_after(pause);
        co_await pauseTimer.async_wait(asTuple);
        pause = std::min<std::chrono::milliseconds>(pause * 2, longestPause);
      }
      continue;
    }
    pause = firstPause;
    counters.accepted.add();
    tcp::socket socket(std::move(accepted));
    auto verdict = admission_.admit(peer.address());
    if (verdict.refused) {
      refuse(socket, *verdict.refused, verdict.ticket.address(), counters);
      continue;
    }
    std::string remote = endpointText(peer);
    asio::co_spawn(loop.context,
                   handleConn(Conn(std::move(socket)), remote, std::move(verdict.ticket), loop),
                   endsOnlyThisConnection(remote));
  }
}

// Answers a connection over an admission limit and closes it. The reply is
// a few bytes into a fresh socket's empty send buffer: it goes out at once
// or not at all, without waiting.
void ServerImpl::refuse(tcp::socket& socket, Limit limit, const AddressKey& address,
                        LoopCounters& counters) {
  counters.count(limit);
  refusalLog_->refused(limit, address);
  const auto reply = refusalReply(limit);
  const auto header = encodeFrameHeader(reply.size());
  std::string frame(header.begin(), header.end());
  frame += reply;
  [[maybe_unused]] const auto sent =
      ::send(socket.native_handle(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  error_code ignored;
  socket.close(ignored);
}

awaitable<void> ServerImpl::handleConn(Conn conn, std::string remote, Admission::Ticket ticket,
                                       Loop& loop) {
  LoopCounters& counters = loop.counters;
  // The connection's share of the limits is free by the time its client
  // sees it closed.
  const auto closeConn = [&] {
    ticket.release();
    conn.close();
  };

  Handshake handshake(password_);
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
        action = co_await readHandshake(conn, handshake, action.newDeadline);
        break;
      case Handshake::Step::write:
        if (action.finalReply) settle();
        action = handshake.wrote(co_await writeHandshake(conn, handshake.frame()));
        break;
      case Handshake::Step::admit:
        action = admitRoom(handshake, ticket, counters);
        break;
      default:
        over = true;
    }
  }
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

  std::shared_ptr<WaitingRoom> created;
  std::shared_ptr<WaitingRoom> waiting;
  std::optional<Limit> refused;
  {
    std::lock_guard lock(mu_);
    if (auto found = rooms_.find(room); found != rooms_.end()) {
      waiting = std::move(found->second);
      rooms_.erase(found);
    } else if (draining_) {
      refused = Limit::connections;
    } else if (!ticket.reserveRoom()) {
      // The room it meant to join was taken meanwhile.
      refused = Limit::roomsPerAddress;
    } else {
      created = std::make_shared<WaitingRoom>(std::move(conn), std::move(ticket), remote, room,
                                              timings_, static_cast<RoomTable&>(*this));
      rooms_.emplace(room, created);
    }
  }
  if (refused) {
    if (*refused == Limit::roomsPerAddress) {
      counters.count(*refused);
      refusalLog_->refused(*refused, ticket.address());
    }
    co_await reply(conn, refusalReply(*refused));
    closeConn();
  } else if (created) {
    // The wait runs on without this task, whose frame would cost more than
    // the whole waiting client. It is armed before anything here can throw,
    // so that a room in the table always has a waiting loop to end it; on
    // this loop, nothing of it runs before the line below is written.
    created->start();
    log::printf("[{}] created room {}, waiting for pair", remote, log::roomName(room));
  } else {
    ticket.releaseRoom();  // reserved for a room it joined instead
    co_await joinRoom(std::move(conn), std::move(ticket), std::move(waiting), std::move(room),
                      remote, loop);
  }
}

// One read the handshake asks for. Where a frame begins, its read deadline
// starts and the keep-alive bytes ahead of it are dropped a run at a time.
awaitable<Handshake::Action> ServerImpl::readHandshake(Conn& conn, Handshake& handshake,
                                                       bool newFrame) const {
  if (newFrame) {
    conn.setReadDeadline(timings_.handshake);
    if (auto error = co_await dropKeepAlives(conn)) {
      co_return error.code() == asio::error::eof ? handshake.endOfStream()
                                                 : handshake.readFailed(error);
    }
  }
  const auto space = handshake.space();
  const auto [bytes, error] = co_await conn.readSome(asio::buffer(space.data(), space.size()));
  if (error == asio::error::eof) co_return handshake.endOfStream();
  if (error) co_return handshake.readFailed(Error::fromCode(error));
  co_return handshake.received(bytes);
}

awaitable<Error> ServerImpl::writeHandshake(Conn& conn, std::string_view frame) const {
  conn.setWriteDeadline(timings_.handshake);
  const auto [bytes, error] = co_await conn.writeAll(asio::buffer(frame));
  co_return Error::fromCode(error);
}

// A room that would wait counts against its address from here on. A
// draining relay opens no room at all.
Handshake::Action ServerImpl::admitRoom(Handshake& handshake, Admission::Ticket& ticket,
                                        LoopCounters& counters) {
  if (draining_) return handshake.refuse(refusalReply(Limit::connections));
  if (!roomExists(std::string(handshake.name())) && !ticket.reserveRoom()) {
    counters.count(Limit::roomsPerAddress);
    refusalLog_->refused(Limit::roomsPerAddress, ticket.address());
    return handshake.refuse(refusalReply(Limit::roomsPerAddress));
  }
  return handshake.admitted();
}

bool ServerImpl::roomExists(const std::string& room) {
  std::lock_guard lock(mu_);
  return rooms_.contains(room);
}

bool ServerImpl::unlist(const WaitingRoom& room) {
  std::lock_guard lock(mu_);
  const auto found = rooms_.find(room.room());
  if (found == rooms_.end() || found->second.get() != &room) return false;
  rooms_.erase(found);
  return true;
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
    if (auto error = co_await reply(*client, "paired")) {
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
  const PairSetup setup{&timings_, &loop.counters, &loop.pairs, pairRate_, totalRate_.get()};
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
    answer = "error:assign not supported";
  } else if (auto [chosen, error] = cluster_->Assign(key); error) {
    log::printf("[{}] assign({}): {}", remote, log::escape(key), error.message());
    counters.count(AssignOutcome::error);
    answer = "error:" + error.message();
  } else {
    counters.count(AssignOutcome::assigned);
    log::printf("[{}] assign({}) → {} (healthy={})", remote, log::escape(key), chosen,
                listText(cluster_->Healthy()));
    answer = "assigned:" + chosen;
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

// The listener closes at once (on its own loop), every waiting first client
// is closed, and a handshake that would open a room is refused; pairs go on.
void ServerImpl::Drain() {
  // The loops share one listening socket: shutting it down here refuses new
  // connections from this moment on; each loop then closes its descriptor.
  if (!draining_.exchange(true)) ::shutdown(listenerFd_, SHUT_RDWR);
  for (auto& loop : loops_) {
    asio::post(loop->context, [&acceptor = loop->acceptor] {
      error_code ignored;
      acceptor.close(ignored);
    });
  }
  std::vector<std::shared_ptr<WaitingRoom>> waiting;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, room] : rooms_) waiting.push_back(std::move(room));
    rooms_.clear();
  }
  for (const auto& room : waiting) room->closeForDrain();
}

void ServerImpl::EndPairs() {
  for (auto& loop : loops_) {
    asio::post(loop->context, [&pairs = loop->pairs] { pairs.endAll(); });
  }
}

bool ServerImpl::Settle(std::chrono::milliseconds limit) {
  std::vector<std::future<void>> settled;
  for (auto& loop : loops_) {
    auto reached = std::make_shared<std::promise<void>>();
    settled.push_back(reached->get_future());
    asio::post(loop->context, [reached] { reached->set_value(); });
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  return std::all_of(settled.begin(), settled.end(), [until](const std::future<void>& loop) {
    return loop.wait_until(until) == std::future_status::ready;
  });
}

}  // namespace

std::unique_ptr<Server> NewServer(std::string addr, ServerConfig config) {
  return std::make_unique<ServerImpl>(std::move(addr), config);
}

}  // namespace relay
