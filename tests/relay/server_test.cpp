// The handshake, the room table and pairing, over real loopback sockets.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "common/log_lines.hpp"
#include "support/relay_harness.hpp"

namespace relay::test {
namespace {

using namespace std::string_literals;

class HandshakeTest : public testing::Test {
 protected:
  HandshakeTest() { log.clear(); }  // only the lines of the test itself

  LogCapture log;
  RelayServer relay;
};

struct BadStart {
  std::string name;
  std::string bytes;    // what the client sends before it stops
  bool clientCloses;    // then closes its side
  std::string reply;    // frame the server answers, if any
  std::string logLine;  // expected log text, or empty for none
};

class BadStartTest : public testing::TestWithParam<BadStart> {};

TEST_P(BadStartTest, RepliesLogsAndCloses) {
  const auto& c = GetParam();
  LogCapture log;
  RelayServer relay;
  log.clear();
  Client client(relay.port());
  const std::string remote = "[" + client.localAddress() + "] ";
  client.send(c.bytes);
  if (c.clientCloses) client.shutdownSend();
  if (!c.reply.empty()) {
    EXPECT_EQ(client.readFrame(), c.reply);
  }
  // Every line of a handshake is written before its connection closes.
  EXPECT_TRUE(client.closedByServer());
  if (c.logLine.empty()) {
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  } else {
    EXPECT_TRUE(log.waitFor(remote + c.logLine)) << "missing: " << c.logLine;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadStartTest,
    testing::Values(
        BadStart{"ClosesAtOnce", "", true, "", ""},
        BadStart{"ClosesAfterHeader", "\0\0\0\x05"s, true, "", ""},
        BadStart{"ClosesAfterTwoHeaderBytes", "\0\0"s, true, "", "read room frame: unexpected EOF"},
        BadStart{"ZeroLength", "\0\0\0\0"s, false, "", "read room frame: invalid frame length: 0"},
        BadStart{"TextLine", "hello\n", false, "",
                 "read room frame: invalid frame length: 1751477356"},
        BadStart{"EmptyRoom", frameBytes("room:"), false, "error:empty room name", ""},
        BadStart{"CapitalPrefix", frameBytes("ROOM:x"), false, "error:invalid message",
                 "invalid message: ROOM:x"},
        BadStart{"ControlBytesEscaped", frameBytes("hi\nthere\x7f"), false, "error:invalid message",
                 "invalid message: hi\\x0athere\\x7f"},
        BadStart{"LongMessageCut", frameBytes(std::string(4096, 'x')), false,
                 "error:invalid message",
                 "invalid message: " + std::string(200, 'x') + "... (4096 bytes)"}),
    [](const auto& testInfo) { return testInfo.param.name; });

// A handshake read that stalls, with nothing sent or inside its frame, times
// out at its deadline and not before.
TEST(HandshakeDeadlineTest, AStalledReadTimesOutAtItsDeadline) {
  for (const std::string& sent : {""s, "\0\0"s}) {
    LogCapture log;
    VirtualClock time;
    const Timings timings = onVirtualTime(time);
    RelayServer relay(timings);
    Client client(relay.port());
    client.send(sent);
    ASSERT_TRUE(time.waitForTimers(1)) << sent.size() << " bytes sent";
    time.advance(timings.handshake - 1ms);
    EXPECT_EQ(time.timers(), 1U) << "timed out early, " << sent.size() << " bytes sent";
    time.advance(1ms);
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(
        log.waitFor("[" + client.localAddress() + "] read room frame: Connection timed out"))
        << sent.size() << " bytes sent";
  }
}

// The read races its deadline; a read that fails must win the race at once.
// Time stands still here, so the deadline cannot be what ends it.
TEST(HandshakeDeadlineTest, PeerClosingMidReadEndsTheReadBeforeTheDeadline) {
  LogCapture log;
  VirtualClock time;
  RelayServer relay(onVirtualTime(time));
  Client client(relay.port());
  client.send("\0\0"s);
  client.shutdownSend();
  EXPECT_TRUE(client.closedByServer());
  EXPECT_TRUE(log.waitFor("[" + client.localAddress() + "] read room frame: unexpected EOF"));
}

// A waiting first client gets a keep-alive byte each period, none before it,
// and "paired" once a second client joins, which itself gets no keep-alive.
TEST(KeepAliveTest, FirstClientGetsOneByteEachPeriodThenBothGetPaired) {
  LogCapture log;
  VirtualClock time;
  const Timings timings = onVirtualTime(time);
  RelayServer relay(timings);
  auto first = joinRoom(relay.port(), "r1");
  const auto firstAddress = first->localAddress();
  ASSERT_TRUE(log.waitFor("[" + firstAddress + "] created room r1, waiting for pair"));
  for (int period = 0; period < 2; ++period) {
    ASSERT_TRUE(time.waitForTimers(1));
    time.advance(timings.keepAlivePeriod - 1ms);
    EXPECT_EQ(time.timers(), 1U) << "a keep-alive early, period " << period;
    time.advance(1ms);
    EXPECT_EQ(first->readExactly(1), "\x01") << "period " << period;
  }
  auto second = joinRoom(relay.port(), "r1");
  EXPECT_EQ(second->readFrame(), "paired");
  EXPECT_EQ(second->keepAlives, 0);
  EXPECT_EQ(first->readFrame(), "paired");
  EXPECT_EQ(first->keepAlives, 0);

  const auto secondAddress = second->localAddress();
  EXPECT_TRUE(log.waitFor("[" + secondAddress + "] joining room r1, pairing"));
  EXPECT_TRUE(log.waitFor(log_lines::paired("r1", firstAddress, secondAddress)));
}

TEST_F(HandshakeTest, KeepAlivesBeforeTheFirstFrameAreDropped) {
  Client client(relay.port());
  client.send("\x01\x01" + frameBytes("room:k"));
  EXPECT_EQ(client.readFrame(), "ok");
}

// Runs shorter than a header, as long as one, longer, and arriving in two
// pieces: each is dropped whole, and the bytes the client sent right behind
// its request reach its partner untouched.
TEST_F(HandshakeTest, KeepAliveRunsOfAnyLengthLeaveTheStreamBehindTheRequest) {
  struct Run {
    std::size_t first;
    std::size_t later;  // sent after a pause, just ahead of the request
  };
  for (const Run run : {Run{1, 0}, Run{3, 0}, Run{4, 0}, Run{5, 0}, Run{3000, 0}, Run{4, 3}}) {
    const std::string room = "run" + std::to_string(run.first) + "-" + std::to_string(run.later);
    const std::string stream = "\x01\0\0\0stream behind"s;
    Client first(relay.port());
    first.send(std::string(run.first, '\x01'));
    if (run.later > 0) {
      std::this_thread::sleep_for(50ms);
      first.send(std::string(run.later, '\x01'));
    }
    first.send(frameBytes("room:" + room) + stream);
    ASSERT_EQ(first.readFrame(), "ok") << room;
    auto second = joinRoom(relay.port(), room);
    EXPECT_EQ(second->readFrame(), "paired") << room;
    EXPECT_EQ(first.readFrame(), "paired") << room;
    EXPECT_EQ(second->readExactly(stream.size()), stream) << room;
  }
}

TEST_F(HandshakeTest, NamesAreExactBytes) {
  auto lower = joinRoom(relay.port(), "abc");
  auto upper = joinRoom(relay.port(), "ABC");
  auto blank = joinRoom(relay.port(), " abc");
  // Three rooms: none of the clients joined another's.
  EXPECT_TRUE(log.waitFor(log_lines::createdRoom(" abc")));
  EXPECT_TRUE(log.waitFor(log_lines::createdRoom("ABC")));
  EXPECT_TRUE(log.waitFor(log_lines::createdRoom("abc")));
}

TEST_F(HandshakeTest, ThirdClientOfARoomWaitsInANewRoom) {
  auto first = joinRoom(relay.port(), "busy");
  auto second = joinRoom(relay.port(), "busy");
  EXPECT_EQ(second->readFrame(), "paired");
  EXPECT_EQ(first->readFrame(), "paired");
  auto third = joinRoom(relay.port(), "busy");
  EXPECT_TRUE(log.waitFor("[" + third->localAddress() + "] created room busy"));
  third->readExactly(1);  // a keep-alive byte, not "paired"
}

TEST_F(HandshakeTest, WaitingClientThatLeftIsNoticedAndItsRoomFreed) {
  auto gone = joinRoom(relay.port(), "left");
  const auto address = gone->localAddress();
  gone->reset();
  ASSERT_TRUE(log.waitFor("[" + address + "] ping failed, removing room left: "));
  auto next = joinRoom(relay.port(), "left");
  EXPECT_TRUE(log.waitFor("[" + next->localAddress() + "] created room left"));
}

TEST(RoomLifetimeTest, RoomExpiresAtTheEndOfItsTimeToLive) {
  LogCapture log;
  VirtualClock time;
  const Timings timings = onVirtualTime(time);
  RelayServer relay(timings);
  auto waiting = joinRoom(relay.port(), "ttl");
  ASSERT_TRUE(log.waitFor("[" + waiting->localAddress() + "] created room ttl"));
  // Up to a second before the end it still waits, with keep-alive bytes.
  time.advance(timings.roomTTL - 1s);
  EXPECT_EQ(waiting->readExactly(1), "\x01");
  EXPECT_FALSE(log.contains("TTL expired"));
  EXPECT_EQ(relay.server().figures().roomsWaiting, 1);
  time.advance(1s);
  EXPECT_TRUE(log.waitFor("[" + waiting->localAddress() + "] room ttl TTL expired"));
  EXPECT_TRUE(waiting->closedByServer());
  auto again = joinRoom(relay.port(), "ttl");
  EXPECT_TRUE(log.waitFor("[" + again->localAddress() + "] created room ttl"));
}

TEST(PasswordTest, AnswersDecideAdmission) {
  struct Case {
    std::string answer;
    bool admitted;
  };
  LogCapture log;
  RelayServer relay;
  relay.server().setPassword("s3cret");
  for (const auto& c :
       {Case{"auth:s3cret", true}, Case{"s3cret", false}, Case{"auth:s3cret\n", false},
        Case{"auth:", false}, Case{"auth:s3cre", false}}) {
    Client client(relay.port());
    client.sendFrame("room:pw");
    ASSERT_EQ(client.readFrame(), "auth-required");
    client.sendFrame(c.answer);
    EXPECT_EQ(client.readFrame(), c.admitted ? "ok" : "error:auth failed") << c.answer;
    if (!c.admitted) {
      EXPECT_TRUE(client.closedByServer());
    }
  }
  EXPECT_FALSE(log.contains("read auth"));

  Client quitter(relay.port());
  quitter.sendFrame("room:pw2");
  ASSERT_EQ(quitter.readFrame(), "auth-required");
  quitter.shutdownSend();
  EXPECT_TRUE(log.waitFor("[" + quitter.localAddress() + "] read auth: EOF"));
}

// The reply to one password answer from a client at `from`.
std::string answerPassword(std::uint16_t port, const std::string& answer,
                           const std::string& from = "127.0.0.1") {
  Client client(port, "127.0.0.1", from);
  client.sendFrame("room:guess");
  if (client.readFrame() != "auth-required") return "no auth-required";
  client.sendFrame(answer);
  return client.readFrame();
}

// An address that keeps guessing is locked out of password attempts, with
// a reply that says why; another address logs in at once all the same.
TEST(PasswordGuessingTest, TooManyWrongPasswordsLockOutOnlyTheirAddress) {
  LogCapture log;
  Timings timings = shortTimings();
  ASSERT_EQ(timings.guesses.failures, 5U);
  RelayServer relay(timings);
  relay.server().setPassword("s3cret");
  for (int guess = 0; guess < 6; ++guess) {
    EXPECT_EQ(answerPassword(relay.port(), "auth:guess" + std::to_string(guess)),
              "error:auth failed")
        << guess;
  }
  EXPECT_EQ(answerPassword(relay.port(), "auth:s3cret"),
            "error:too many wrong passwords from this address");
  EXPECT_EQ(answerPassword(relay.port(), "auth:s3cret", "127.0.0.2"), "ok");
  EXPECT_TRUE(
      log.waitFor("[auth] refused 1 password attempts from 127.0.0.1: too many wrong passwords"));
  const auto figures = relay.server().figures();
  EXPECT_EQ(figures.handshakes[at(HandshakeOutcome::authFailed)], 6U);
  EXPECT_EQ(figures.handshakes[at(HandshakeOutcome::authLockedOut)], 1U);
}

// The wrong passwords from address that the lines count, and how many lines.
std::pair<std::uint64_t, std::size_t> wrongPasswordsLogged(const std::vector<std::string>& lines,
                                                           const std::string& address) {
  const std::string prefix = "[auth] refused ";
  const std::string suffix = " wrong passwords from " + address;
  std::pair<std::uint64_t, std::size_t> logged{0, 0};
  for (const auto& line : lines) {
    if (!line.starts_with(prefix) || !line.ends_with(suffix)) continue;
    logged.first += std::stoull(line.substr(prefix.size()));
    ++logged.second;
  }
  return logged;
}

// Every wrong password is counted in the log, in at most a line a second for
// each address: a burst from one address neither floods the log nor hides
// another address's guess. The burst takes no time on the virtual clock:
// one line at once, the rest in one line at the end of that second.
TEST(PasswordGuessingTest, WrongPasswordsAreLoggedAtMostOnceASecondPerAddress) {
  LogCapture log;
  VirtualClock time;
  Timings timings = onVirtualTime(time);
  timings.guesses.failures = 1000;  // no lock-out here
  RelayServer relay(timings);
  relay.server().setPassword("s3cret");
  constexpr std::uint64_t burst = 30;
  for (std::uint64_t guess = 0; guess < burst; ++guess) {
    ASSERT_EQ(answerPassword(relay.port(), "auth:wrong"), "error:auth failed");
  }
  // The log counts on one loop, in the order the refusals came: once this
  // line is there, the burst is counted.
  ASSERT_EQ(answerPassword(relay.port(), "auth:wrong", "127.0.0.2"), "error:auth failed");
  EXPECT_TRUE(log.waitFor("[auth] refused 1 wrong passwords from 127.0.0.2"));
  EXPECT_EQ(wrongPasswordsLogged(log.lines(), "127.0.0.1"),
            (std::pair<std::uint64_t, std::size_t>{1, 1}));

  time.advance(1s);
  EXPECT_TRUE(log.waitFor("[auth] refused " + std::to_string(burst - 1) +
                          " wrong passwords from 127.0.0.1"));
  EXPECT_EQ(wrongPasswordsLogged(log.lines(), "127.0.0.1"),
            (std::pair<std::uint64_t, std::size_t>{burst, 2}));
}

// The accept itself names the peer: a client that resets its connection
// while it waits in the backlog has no peer address any more afterwards.
TEST(PeerAddressTest, ClientThatResetsBeforeItsHandshakeIsNamed) {
  std::promise<void> held;
  std::promise<void> release;
  LogCapture log([&held, released = release.get_future().share()](std::string_view line) {
    if (line.ends_with("invalid message: hold")) {
      held.set_value();
      released.wait();
    }
  });
  RelayServer relay(shortTimings(), "127.0.0.1:0", 1);  // one loop, accepting included
  Client holder(relay.port());
  holder.sendFrame("hold");
  held.get_future().wait();  // the loop is held: nothing is accepted
  Client quitter(relay.port());
  const auto address = quitter.localAddress();
  quitter.reset();
  release.set_value();
  EXPECT_TRUE(log.waitFor("[" + address + "] read room frame: Connection reset by peer"));
  EXPECT_FALSE(log.contains("unknown"));
}

// A task that throws ends its own connection; the server serves on.
TEST(ConnectionFailureTest, AnExceptionEndsOnlyItsConnection) {
  LogCapture log([](std::string_view line) {
    if (line.ends_with("invalid message: boom") || line.ends_with("room boom TTL expired")) {
      throw std::runtime_error("log refused");
    }
  });
  VirtualClock time;
  Timings timings = onVirtualTime(time);
  // The pair must outlive the waiting room's time to live, which the test
  // lets pass.
  timings.idleLimit = 2 * timings.roomTTL;
  RelayServer relay(timings, "127.0.0.1:0", 1);
  auto first = joinRoom(relay.port(), "live");
  auto second = joinRoom(relay.port(), "live");
  EXPECT_EQ(second->readFrame(), "paired");
  EXPECT_EQ(first->readFrame(), "paired");

  Client handshake(relay.port());  // fails in its handshake task
  handshake.sendFrame("boom");
  EXPECT_TRUE(handshake.closedByServer());
  EXPECT_TRUE(log.waitFor("[" + handshake.localAddress() + "] connection failed: log refused"));

  auto waiting = joinRoom(relay.port(), "boom");  // fails in its waiting loop
  ASSERT_TRUE(log.waitFor("[" + waiting->localAddress() + "] created room boom"));
  time.advance(timings.roomTTL);
  EXPECT_TRUE(waiting->closedByServer());
  EXPECT_TRUE(log.waitFor("[" + waiting->localAddress() + "] connection failed: log refused"));

  second->send("still relaying");
  EXPECT_EQ(first->readExactly(14), "still relaying");
}

TEST(ListenTest, EmptyHostServesIPv4AndIPv6AndNamesPeersPlainly) {
  LogCapture log;
  RelayServer relay(shortTimings(), ":0");
  auto v4 = std::make_unique<Client>(relay.port(), "127.0.0.1");
  v4->sendFrame("room:dual");
  ASSERT_EQ(v4->readFrame(), "ok");
  EXPECT_TRUE(log.waitFor("[127.0.0.1:" + std::to_string(v4->socket().local_endpoint().port()) +
                          "] created room dual"));
  Client v6(relay.port(), "::1");
  v6.sendFrame("room:dual6");
  ASSERT_EQ(v6.readFrame(), "ok");
  EXPECT_TRUE(log.waitFor("[[::1]:" + std::to_string(v6.socket().local_endpoint().port()) +
                          "] created room dual6"));
}

TEST(ListenTest, FailuresCarryTheListenPrefix) {
  RelayServer taken;
  auto server = NewServer("127.0.0.1:" + std::to_string(taken.port()));
  const auto error = server->Run();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message(), "listen: Address already in use");
  EXPECT_TRUE(error.cause());
  EXPECT_EQ(NewServer("no-port")->Run().message().rfind("listen: ", 0), 0U);
}

}  // namespace
}  // namespace relay::test
