// Two servers in one process, joined by a SOCK_SEQPACKET socket pair: the
// old one serves real clients on loopback and hands everything over to the
// new one while the clients keep talking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/server.hpp"
#include "support/descriptors.hpp"
#include "support/relay_harness.hpp"
#include "upgrade/channel.hpp"
#include "upgrade/state.hpp"

namespace relay::test {
namespace {

constexpr auto answerLimit = 5s;

ServerConfig testConfig() {
  ServerConfig config(shortTimings(), 2);
  config.timings.handOverStep = 2s;
  // A half-written handshake waits through several hand-overs (and a slow
  // sanitizer build) before it is finished.
  config.timings.handshake = 30s;
  return config;
}

// A server whose loops run in a thread of their own.
class Running {
 public:
  // Listens on a port of its own.
  explicit Running(const ServerConfig& config = testConfig(), const std::string& password = {})
      : Running(nullptr, config, password) {
    // A server built with nullptr skips this step: its listening socket comes from the old server
    // through takeOver().
    if (auto error = server_->listen()) throw std::runtime_error(error.message());
    serve();
  }
  // Not yet serving: for a takeOver.
  explicit Running(std::nullptr_t, const ServerConfig& config = testConfig(),
                   const std::string& password = {})
      : server_(NewServer("127.0.0.1:0", config)) {
    // Writing to a client that has gone should fail with an error, not end the process that holds
    // both servers and the test.
    std::signal(SIGPIPE, SIG_IGN);
    server_->setPassword(password);
  }
  ~Running() {
    server_->shutdown();
    // There is no thread to join when a takeOver failed before serve(), or when serveReturned()
    // has joined it already.
    if (thread_.joinable()) thread_.join();
  }
  void serve() {
    thread_ = std::thread([this] {
      server_->serve();
      // Set as the thread's last act and read from the test's thread, hence atomic.
      served_ = true;
    });
  }
  // True once serve() has returned (within the limit).
  bool serveReturned(std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!served_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // The flag is up, so this join is short; the destructor then finds nothing left to join.
    if (served_ && thread_.joinable()) thread_.join();
    return served_;
  }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<bool> served_{false};
};

struct Channel {
  // A Unix socket can carry descriptors along with bytes, and SOCK_SEQPACKET keeps each message
  // whole. The old server gets ends[0], the new one ends[1].
  Channel() { ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()); }
  ~Channel() {
    for (const int end : ends) ::close(end);
  }
  std::array<int, 2> ends{-1, -1};
};

// Hands old's connections to a new server; on success the new one serves.
std::unique_ptr<Running> upgrade(Running& old, const ServerConfig& config = testConfig(),
                                 const std::string& password = {}) {
  auto fresh = std::make_unique<Running>(nullptr, config, password);
  Channel channel;
  Error taken;
  // Both calls block while they answer each other over the channel, so one of them needs a thread
  // of its own.
  std::thread taker([&] { taken = fresh->server().takeOver(channel.ends[1], ::getpid()); });
  const Error handed = old.server().handOver(channel.ends[0], answerLimit);
  // Must come before taken is read, since the other thread writes it.
  taker.join();
  EXPECT_FALSE(handed) << handed.message();
  EXPECT_FALSE(taken) << taken.message();
  // The new server is destroyed here without having served, so callers check for null before they
  // go on.
  if (handed || taken) return nullptr;
  fresh->serve();
  return fresh;
}

std::uint8_t patternByte(std::size_t at, unsigned seed) {
  // Mixing the position into the value makes lost, repeated or swapped blocks show up as wrong
  // bytes. With seed 1, position 0 gives 1 and position 1 gives 240 (2654435761 >> 11 is 1296111,
  // whose low byte is 239). The streams of a test use different seeds, so bytes sent down the
  // wrong direction show up too.
  return static_cast<std::uint8_t>(((at * 2654435761U) >> 11) + seed);
}

// One direction of a pair: the writer sends `total` patterned bytes at a
// steady pace, the reader checks each byte arrives once and in order.
class Stream {
 public:
  // Both clients are held by reference and must outlive the stream, so tests declare the pair
  // first. Two opposite streams may share a pair: each client then has one thread that sends and
  // another that receives.
  Stream(Client& from, Client& to, std::size_t total, unsigned seed)
      : writer_([&from, total, seed] { write(from, total, seed); }),
        reader_([this, &to, total, seed] { intact_ = read(to, total, seed); }) {}
  ~Stream() { join(); }
  void join() {
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
  }
  bool intact() {
    // The reader thread writes intact_, so the result counts only after the join.
    join();
    return intact_;
  }

 private:
  static void write(Client& from, std::size_t total, unsigned seed) {
    constexpr std::size_t chunk = 32 * 1024;
    std::string block;
    for (std::size_t sent = 0; sent < total; sent += block.size()) {
      // The last block shrinks to what is left, so exactly total bytes go out.
      block.resize(std::min(chunk, total - sent));
      for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>(patternByte(sent + i, seed));
      }
      from.send(block);
      // The pause stretches the transfer so that a hand-over falls within it: 8 MiB make 256
      // blocks, which take at least 256 ms.
      std::this_thread::sleep_for(1ms);
    }
  }
  static bool read(Client& to, std::size_t total, unsigned seed) {
    std::size_t got = 0;
    try {
      while (got < total) {
        // Never asks for more than the stream still owes, so whatever the test sends after it
        // stays unread for the test itself.
        const std::string block = to.readExactly(std::min<std::size_t>(8192, total - got));
        for (std::size_t i = 0; i < block.size(); ++i) {
          if (static_cast<std::uint8_t>(block[i]) != patternByte(got + i, seed)) return false;
        }
        got += block.size();
      }
    } catch (const std::exception&) {
      // A closed connection or a time-out counts as a broken stream. Leaving the thread's
      // function, the exception would end the whole process.
      return false;
    }
    return true;
  }

  // Declared before the threads because members are initialised in this order: the reader starts
  // in the initialiser list, and a later "= false" could overwrite its result.
  bool intact_ = false;
  std::thread writer_;
  std::thread reader_;
};

// Two clients paired in a room.
struct Pair {
  Pair(std::uint16_t port, const std::string& room) {
    // Seeing the first client wait fixes the order: the second then joins the room instead of
    // racing to create it.
    first = waitingIn(port, room);
    second = joinRoom(port, room);
    EXPECT_EQ(second->readFrame(), "paired");
    EXPECT_EQ(first->readFrame(), "paired");
  }
  std::unique_ptr<Client> first;
  std::unique_ptr<Client> second;
};

bool eventually(const std::function<bool()>& holds) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!holds()) {
    // The condition is tried before the clock is read, so it is checked at least once.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The next keep-alive byte of a waiting client, within the limit.
bool keepAliveWithin(Client& client, std::chrono::milliseconds limit) {
  // The whole limit goes into the microseconds field, so it has to stay below one second; 500ms
  // gives 500000.
  timeval wait{0, static_cast<long>(std::chrono::microseconds(limit).count())};
  ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte = 0;
  const bool got = ::recv(client.socket().native_handle(), &byte, 1, 0) == 1 && byte == '\x01';
  // Puts back the 10 s that the client's constructor set, so that later reads keep their usual
  // bound.
  timeval usual{10, 0};
  ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &usual, sizeof usual);
  return got;
}

TEST(Handover, EveryConnectionGoesOnInTheNewServer) {
  auto old = std::make_unique<Running>();
  const std::uint16_t port = old->server().port();
  auto waiting = waitingIn(port, "later");
  Pair pair(port, "streaming");
  Stream there(*pair.first, *pair.second, 8 << 20, 1);
  Stream back(*pair.second, *pair.first, 8 << 20, 2);
  Client halfway(port);
  const std::string request = frameBytes("room:halfway");
  // Six bytes are the length and "ro": the handshake is cut in the middle of its payload.
  halfway.send(request.substr(0, 6));
  // Gives the old server time to read that fragment, so that it has to travel with the connection.
  std::this_thread::sleep_for(100ms);

  auto fresh = upgrade(*old);
  ASSERT_TRUE(fresh);
  // Nobody called shutdown(): a successful hand-over ends serve() by itself.
  EXPECT_TRUE(old->serveReturned());
  EXPECT_TRUE(eventually([&] { return fresh->server().figures().pairsActive == 1; }));
  EXPECT_EQ(fresh->server().figures().roomsWaiting, 1);

  // Same listening socket: the port still answers.
  EXPECT_EQ(fresh->server().port(), port);
  // The limit is ten keep-alive periods of 50ms.
  EXPECT_TRUE(keepAliveWithin(*waiting, 500ms));
  // The new server can answer this rest only by joining it to the six bytes the old one read.
  halfway.send(request.substr(6));
  EXPECT_EQ(halfway.readFrame(), "ok");
  auto partner = joinRoom(port, "later");
  EXPECT_EQ(partner->readFrame(), "paired");
  EXPECT_EQ(waiting->readFrame(), "paired");
  auto halfwayPartner = joinRoom(port, "halfway");
  EXPECT_EQ(halfwayPartner->readFrame(), "paired");
  EXPECT_EQ(halfway.readFrame(), "paired");

  EXPECT_TRUE(there.intact());
  EXPECT_TRUE(back.intact());
  // Destroys the old server while its former clients are still connected; the exchange below shows
  // that they no longer depend on it.
  old.reset();
  partner->send("after");
  EXPECT_EQ(waiting->readExactly(5), "after");
}

TEST(Handover, AHandshakeWaitingForItsPasswordHearsEachReplyOnce) {
  auto old = std::make_unique<Running>(testConfig(), "secret");
  Client client(old->server().port());
  client.sendFrame("room:guarded");
  EXPECT_EQ(client.readFrame(), "auth-required");
  std::this_thread::sleep_for(50ms);

  auto fresh = upgrade(*old, testConfig(), "secret");
  ASSERT_TRUE(fresh);
  client.sendFrame("auth:secret");
  // Had the new server repeated "auth-required", that frame would be read here in place of "ok".
  EXPECT_EQ(client.readFrame(), "ok");
}

TEST(Handover, AWaitingRoomKeepsTheTimeToLiveItStartedWith) {
  ServerConfig config = testConfig();
  config.timings.roomTTL = 2s;
  auto old = std::make_unique<Running>(config);
  auto waiting = waitingIn(old->server().port(), "brief");
  const auto created = std::chrono::steady_clock::now();
  // Uses up half of the room's 2 s in the old server, which leaves about 1 s for the new one.
  std::this_thread::sleep_for(1s);

  auto fresh = upgrade(*old, config);
  ASSERT_TRUE(fresh);
  // Keep-alive bytes that arrive meanwhile are read and dropped.
  EXPECT_TRUE(waiting->closedByServer());
  // Counted afresh, the room would have lived until about 3 s after its start.
  EXPECT_LT(std::chrono::steady_clock::now() - created, 2600ms);
}

TEST(Handover, TenInARowUnderSteadyLoad) {
  auto current = std::make_unique<Running>();
  const std::uint16_t port = current->server().port();
  Pair pair(port, "steady");
  Stream there(*pair.first, *pair.second, 16 << 20, 3);
  Stream back(*pair.second, *pair.first, 16 << 20, 4);
  // This room crosses all ten hand-overs, so its 30 s to live must outlast the rounds.
  auto waiting = waitingIn(port, "ten");
  for (int round = 0; round < 10; ++round) {
    auto next = upgrade(*current);
    ASSERT_TRUE(next) << "round " << round;
    // The assignment destroys the previous server, and the new one becomes the old one of the next
    // round.
    current = std::move(next);
    // A new pair in each round shows that the inherited listening socket still accepts; it is gone
    // again before the next hand-over.
    auto passing = std::make_unique<Pair>(port, "round" + std::to_string(round));
    passing->first->send("hi");
    EXPECT_EQ(passing->second->readExactly(2), "hi");
  }
  EXPECT_TRUE(there.intact());
  EXPECT_TRUE(back.intact());
  auto partner = joinRoom(port, "ten");
  // Skips the keep-alive bytes gathered over the rounds before it returns the frame.
  EXPECT_EQ(waiting->readFrame(), "paired");
}

// What the new process does wrong, played on the channel's far end.
struct Misbehaviour {
  const char* name;
  std::function<void(int channel)> act;
};

void drainState(int channel) {
  for (;;) {
    auto [message, error] = upgrade::receive(channel, 300ms);
    // Ends after 300ms without a message or when the channel closes. The channel itself stays
    // open, so the old server meets silence and not an end of stream.
    if (error) return;
  }
}

TEST(Handover, TheOldServerServesOnWhenTheNewProcessFails) {
  const std::vector<Misbehaviour> cases{
      {"goes away halfway",
       [](int channel) {
         // Waits for the first message, so that the channel goes down with the hand-over already
         // under way.
         auto [head, error] = upgrade::receive(channel, 2s);
         ::shutdown(channel, SHUT_RDWR);
       }},
      {"answers garbage",
       [](int channel) {
         auto [head, error] = upgrade::receive(channel, 2s);
         // The hex escape stops at the g, which is no hex digit: the message is the byte 0x07
         // followed by "garbage".
         [[maybe_unused]] auto sent = upgrade::send(channel, "\x07garbage");
       }},
      {"never answers", [](int channel) { drainState(channel); }},
  };
  auto old = std::make_unique<Running>();
  const std::uint16_t port = old->server().port();
  auto waiting = waitingIn(port, "kept");
  Client halfway(port);
  const std::string request = frameBytes("room:half");
  // The length and "r" alone; the rest follows after all the failed hand-overs.
  halfway.send(request.substr(0, 5));
  // Counted once the server holds both connections (its accept may lag),
  // and without the streaming pair, whose splice pipes come and go.
  ASSERT_TRUE(eventually([&] { return old->server().figures().connectionsOpen == 2; }));
  const int descriptors = connectionDescriptorCount();
  {
    Pair pair(port, "going-on");
    Stream there(*pair.first, *pair.second, 4 << 20, 5);
    Stream back(*pair.second, *pair.first, 4 << 20, 6);
    std::this_thread::sleep_for(50ms);
    // The cases run one after another on the same old server, so each also starts from what the
    // failure before it left behind.
    for (const auto& misbehaviour : cases) {
      Channel channel;
      std::thread far([&] { misbehaviour.act(channel.ends[1]); });
      // The short limit keeps the case that never answers from holding the test up for long.
      const Error error = old->server().handOver(channel.ends[0], 500ms);
      far.join();
      EXPECT_TRUE(error) << misbehaviour.name;
      // The waiting room must get its keep-alives again after each failure, from the old server.
      EXPECT_TRUE(keepAliveWithin(*waiting, 500ms)) << misbehaviour.name;
    }
    EXPECT_TRUE(there.intact());
    EXPECT_TRUE(back.intact());
  }
  // The ended pair lets go of its descriptors as its last handlers run.
  EXPECT_TRUE(eventually([&] { return connectionDescriptorCount() == descriptors; }))
      << connectionDescriptorCount() << " descriptors, " << descriptors << " before";

  // Completes a handshake begun before the failures, which shows that its first five bytes were
  // kept.
  halfway.send(request.substr(5));
  EXPECT_EQ(halfway.readFrame(), "ok");
  auto partner = joinRoom(port, "kept");
  EXPECT_EQ(partner->readFrame(), "paired");
  EXPECT_EQ(waiting->readFrame(), "paired");
  // A fresh connection shows that the old server still accepts after giving its listening socket
  // up for handing over.
  Client newcomer(port);
  newcomer.sendFrame("room:newcomer");
  EXPECT_EQ(newcomer.readFrame(), "ok");
}

TEST(Handover, ARefusingNewServerLeavesNoDescriptorBehind) {
  auto old = std::make_unique<Running>();
  const std::uint16_t port = old->server().port();
  auto waiting = waitingIn(port, "stays");
  Pair pair(port, "stays-paired");
  const int descriptors = connectionDescriptorCount();
  {
    // The old side answers nothing after the state: the new one gives up.
    auto fresh = std::make_unique<Running>(nullptr);
    Channel channel;
    Error taken;
    std::thread taker([&] { taken = fresh->server().takeOver(channel.ends[1], 1); });
    // A message within these 100ms would mean that the new side speaks first; the error expected
    // is the time-out.
    auto [greeting, error] = upgrade::receive(channel.ends[0], 100ms);
    EXPECT_TRUE(error);  // the new side waits for the state
    ::shutdown(channel.ends[0], SHUT_RDWR);
    // The shutdown above ends the wait inside takeOver(), so the thread can finish.
    taker.join();
    EXPECT_TRUE(taken);
  }
  // Counted after the block, when the new server and the channel are gone.
  EXPECT_EQ(connectionDescriptorCount(), descriptors);
  pair.first->send("still");
  EXPECT_EQ(pair.second->readExactly(5), "still");
}

// A state as an old process would send it: its head, then one message.
struct ForgedState {
  const char* name;
  // The defaults agree with what the test sends: one pair, with two sockets. Each case changes a
  // single field, so a refusal can be traced to it.
  std::string magic = "relay-state 2";
  std::uint64_t pairs = 1;
  bool socketsForThePair = true;
};

TEST(Handover, TheNewServerRefusesAStateItCannotDecodeAndKeepsNoDescriptor) {
  const std::vector<ForgedState> cases{
      {"another magic", "relay-state 0"},
      {"an earlier version", "relay-state 1"},
      {"counts that do not add up", "relay-state 2", 2},
      {"a pair of pipes", "relay-state 2", 1, false},
  };
  for (const auto& forged : cases) {
    // Taken before the new server and the channel exist, so that the count after the block can be
    // compared with it.
    const int descriptors = openDescriptorCount();
    {
      auto fresh = std::make_unique<Running>(nullptr);
      Channel channel;
      Error taken;
      std::thread taker([&] { taken = fresh->server().takeOver(channel.ends[1], 1); });
      {
        upgrade::StateWriter head;
        head.text(forged.magic);
        // Handshakes, rooms, pairs, sources' usage, messages; no budget.
        for (const std::uint64_t count : {std::uint64_t{0}, std::uint64_t{0}, forged.pairs,
                                          std::uint64_t{0}, std::uint64_t{1}}) {
          // The third count is the forged one: with 2, the head announces two pairs while the
          // message below brings one.
          head.number(count);
        }
        for (int field = 0; field < 5; ++field) head.number(0);
        // Takes the place of the listening socket. Passing a descriptor over a Unix socket gives
        // the receiver one of its own, so this one is closed right after sending.
        const int listening[] = {::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        EXPECT_FALSE(upgrade::send(channel.ends[0], head.take(), listening));
        ::close(listening[0]);

        int ends[2];
        if (forged.socketsForThePair) {
          ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        } else {
          // The right number of descriptors but of the wrong kind: the bytes are the same as for
          // sockets, so a refusal has to come from looking at the descriptors.
          ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        }
        upgrade::StateWriter pair;
        pair.number(3);
        pair.text("room");
        pair.signedNumber(0);
        pair.text("127.0.0.1");
        pair.text("127.0.0.1");
        // Both directions are written alike, with nothing in them.
        for (int direction = 0; direction < 2; ++direction) {
          pair.signedNumber(0);
          pair.text("");
          pair.number(0);
          pair.number(0);
        }
        upgrade::StateWriter message;
        message.number(1);
        message.text(pair.take());
        // The result is left unchecked because the new side may already have refused the head.
        [[maybe_unused]] auto sent = upgrade::send(channel.ends[0], message.take(), ends);
        ::close(ends[0]);
        ::close(ends[1]);
      }
      // The refusal is read while the channel is still open, before the thread is joined.
      auto [answer, error] = upgrade::receive(channel.ends[0], 2s);
      taker.join();
      EXPECT_TRUE(taken) << forged.name;
      EXPECT_TRUE(answer.bytes.starts_with("refused: ")) << forged.name << ": " << answer.bytes;
    }
    // A descriptor that came with the refused state and stayed open would raise this count.
    EXPECT_EQ(openDescriptorCount(), descriptors) << forged.name;
  }
}

}  // namespace
}  // namespace relay::test
