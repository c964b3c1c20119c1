/*
 * Drives the Handshake state machine without a socket. The machine returns an action, run()
 * carries it out against fixed bytes and answers with the matching call, and that call returns the
 * next action, until the handshake ends in a room, an assignment or a close. What was written,
 * logged and left unread is kept in a transcript that the tests compare. The table repeats each
 * case at several split sizes; the other tests cover outcome labels, refusal at admission and read
 * deadlines.
 */
#include "relay/handshake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace relay {
namespace {

using namespace std::string_literals;
using Step = Handshake::Step;

// Each char() keeps the low eight bits of the shifted length, so a payload of 300 bytes gets the
// header 0 0 1 44.
std::string frame(const std::string& payload) {
  const auto n = payload.size();
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + payload;
}

struct Transcript {
  std::string written;
  Step end = Step::read;
  // The room's name or the assignment's key, depending on how the handshake ended.
  std::string name;
  std::string logs;  // every logged line, each ended by '\n'
  std::string unread;
  // Counts the reads that asked for a new deadline, not the reads themselves.
  int framesBegun = 0;
  int finalReplies = 0;
  // Empty when the machine settled on no label, as after a refusal at admission.
  std::optional<HandshakeOutcome> outcome;
};

// Carries the machine's actions out against fixed client bytes handed over
// at most `chunk` at a time; the stream ends where the bytes do. The write
// numbered failingWrite (from 0) fails. A room is admitted unless a refusal
// is given.
Transcript run(const std::string& password, const std::string& input, std::size_t chunk,
               int failingWrite = -1, const std::string& refusal = {}) {
  Handshake handshake(password);
  Transcript t;
  std::size_t pos = 0;
  int writes = 0;
  auto action = handshake.start();
  for (;;) {
    // Taken before the step is looked at, so the line that comes with a closing action is kept
    // too.
    if (!action.log.empty()) t.logs += action.log + "\n";
    if (action.step == Step::read) {
      t.framesBegun += action.newDeadline ? 1 : 0;
      // The end is reported only when the machine asks for more than there is; a handshake that
      // finishes on the last byte never sees it.
      if (pos == input.size()) {
        action = handshake.endOfStream();
        continue;
      }
      const auto space = handshake.space();
      // space() caps each piece, which is how bytes behind the handshake stay unread even with a
      // large chunk.
      const auto n = std::min({space.size(), chunk, input.size() - pos});
      std::memcpy(space.data(), input.data() + pos, n);
      pos += n;
      action = handshake.received(n);
    } else if (action.step == Step::write) {
      // Recorded before the result is known, so a case whose write fails still lists that frame as
      // written.
      t.written += handshake.frame();
      t.finalReplies += action.finalReply ? 1 : 0;
      // The number is compared before it is increased: 0 fails the first write, and -1 matches
      // none.
      action = handshake.wrote(writes++ == failingWrite ? Error("broken pipe") : Error{});
    } else if (action.step == Step::admit) {
      action = refusal.empty() ? handshake.admitted() : handshake.refuse(refusal);
    } else if (action.step == Step::verify) {
      // Answered the same way whatever password was sent. The cases with a wrong one still end in
      // "auth failed", so the comparison is made by the machine and not here.
      action = handshake.verified();
    } else {
      // Whatever is not handled above ends the run: room, assign or close.
      t.end = action.step;
      t.name = handshake.name();
      t.unread = input.substr(pos);
      t.outcome = handshake.outcome();
      return t;
    }
  }
}

struct Case {
  std::string name;
  std::string password;
  std::string input;
  // Passed to run(); -1 lets every write succeed.
  int failingWrite;
  Step end;
  std::string written;  // frames' payloads, each framed
  // Compared only when the handshake ends in a room or an assignment.
  std::string roomOrKey;
  std::string logs;
  std::string unread;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class HandshakeMachineTest : public testing::TestWithParam<Case> {};

TEST_P(HandshakeMachineTest, SameOutcomeAtEverySplit) {
  const auto& c = GetParam();
  // 8200 is longer than every input in the table, which leaves space() as the only limit on a
  // piece.
  for (std::size_t chunk : {1UL, 2UL, 3UL, 5UL, 8200UL}) {
    const auto t = run(c.password, c.input, chunk, c.failingWrite);
    EXPECT_EQ(t.end, c.end) << "chunk " << chunk;
    EXPECT_EQ(t.written, c.written) << "chunk " << chunk;
    if (c.end == Step::room || c.end == Step::assign) {
      EXPECT_EQ(t.name, c.roomOrKey) << "chunk " << chunk;
    }
    EXPECT_EQ(t.logs, c.logs) << "chunk " << chunk;
    EXPECT_EQ(t.unread, c.unread) << "read past the handshake, chunk " << chunk;
  }
}

const std::string ok = frame("ok");
const std::string authRequired = frame("auth-required");
const std::string roomA = frame("room:a");

// A client that leaves before its request closes quietly, even after one header byte or a whole
// header without payload; an end after two header bytes or inside the payload is logged. Once a
// password was asked for, a plain EOF is logged as well. A lost "ok" or "auth-required" is logged,
// a lost refusal is not. Largest fills the limit exactly: "room:" takes 5 bytes and the name 4091,
// together 4096. In TextLineFailsAtOnce only "GET " is consumed as a header, so the rest of the
// line stays unread.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeMachineTest,
    testing::Values(
        Case{"Room", "", roomA, -1, Step::room, ok, "a", "", ""},
        Case{"KeepAlivesBeforeRequest", "", "\x01\x01" + roomA, -1, Step::room, ok, "a", "", ""},
        Case{"StreamBehindRequestStaysUnread", "", roomA + "\x01\0\0\0data"s, -1, Step::room, ok,
             "a", "", "\x01\0\0\0data"s},
        Case{"BlankStartsName", "", frame("room: A"), -1, Step::room, ok, " A", "", ""},
        Case{"Assign", "", frame("assign:k") + "more", -1, Step::assign, "", "k", "", "more"},
        Case{"AssignEmptyKey", "", frame("assign:"), -1, Step::assign, "", "", "", ""},
        Case{"CapitalPrefix", "", frame("ROOM:a"), -1, Step::close, frame("error:invalid message"),
             "", "invalid message: ROOM:a\n", ""},
        Case{"ControlBytesEscaped", "", frame("x\n"), -1, Step::close,
             frame("error:invalid message"), "", "invalid message: x\\x0a\n", ""},
        Case{"LongMessageCut", "", frame(std::string(300, 'm')), -1, Step::close,
             frame("error:invalid message"), "",
             "invalid message: " + std::string(200, 'm') + "... (300 bytes)\n", ""},
        Case{"EmptyRoom", "", frame("room:"), -1, Step::close, frame("error:empty room name"), "",
             "", ""},
        Case{"KeepAliveInsideHeaderIsLength", "", "\0\x01\0\0"s, -1, Step::close, "", "",
             "read room frame: invalid frame length: 65536\n", ""},
        Case{"TooLong", "", "\0\0\x10\x01"s, -1, Step::close, "", "",
             "read room frame: invalid frame length: 4097\n", ""},
        Case{"TextLineFailsAtOnce", "", "GET / HTTP/1.1\r\n", -1, Step::close, "", "",
             "read room frame: invalid frame length: 1195725856\n", "/ HTTP/1.1\r\n"},
        Case{"Largest", "", frame("room:" + std::string(4091, 'r')), -1, Step::room, ok,
             std::string(4091, 'r'), "", ""},
        Case{"GoneAtOnce", "", "", -1, Step::close, "", "", "", ""},
        Case{"GoneAfterKeepAlives", "", "\x01\x01", -1, Step::close, "", "", "", ""},
        Case{"GoneAfterOneHeaderByte", "", "\0"s, -1, Step::close, "", "", "", ""},
        Case{"GoneAfterTwoHeaderBytes", "", "\0\0"s, -1, Step::close, "", "",
             "read room frame: unexpected EOF\n", ""},
        Case{"GoneAfterHeader", "", "\0\0\0\x05"s, -1, Step::close, "", "", "", ""},
        Case{"GoneInPayload", "", "\0\0\0\x05ro"s, -1, Step::close, "", "",
             "read room frame: unexpected EOF\n", ""},
        Case{"OkNotWritten", "", roomA, 0, Step::close, ok, "", "write ok: broken pipe\n", ""},
        Case{"RefusalNotWrittenIsQuiet", "", frame("room:"), 0, Step::close,
             frame("error:empty room name"), "", "", ""},
        Case{"Password", "pw", roomA + frame("auth:pw") + "x", -1, Step::room, authRequired + ok,
             "a", "", "x"},
        Case{"PasswordWithoutPrefix", "pw", roomA + frame("pw"), -1, Step::close,
             authRequired + frame("error:auth failed"), "", "", ""},
        Case{"PasswordWithNewline", "pw", roomA + frame("auth:pw\n"), -1, Step::close,
             authRequired + frame("error:auth failed"), "", "", ""},
        Case{"PasswordEmpty", "pw", roomA + frame("auth:"), -1, Step::close,
             authRequired + frame("error:auth failed"), "", "", ""},
        Case{"GoneInsteadOfPasswordIsLogged", "pw", roomA, -1, Step::close, authRequired, "",
             "read auth: EOF\n", ""},
        Case{"AuthRequiredNotWritten", "pw", roomA, 0, Step::close, authRequired, "",
             "write auth-required: broken pipe\n", ""},
        Case{"AssignAsksNoPassword", "pw", frame("assign:k"), -1, Step::assign, "", "k", "", ""}),
    [](const auto& testInfo) { return testInfo.param.name; });

// The metrics label of each way a handshake ends, and the reply after which
// the client no longer counts as handshaking (the last one, if any).
TEST(HandshakeMachineOutcomeTest, EachEndHasItsLabel) {
  using O = HandshakeOutcome;
  struct OutcomeCase {
    const char* name;
    std::string password;
    std::string input;
    int failingWrite;
    std::string refusal;
    std::optional<O> outcome;
    // Counts attempts, so a final "ok" that fails to go out counts as 1. The "auth-required" reply
    // is not final, because the client still owes its password.
    int finalReplies;
  };
  // "gone" and "cut" differ only in where the stream ends: after a keep-alive it is eof, after two
  // header bytes a read error. An end while the password is awaited has its own label, even though
  // the stream ended cleanly.
  const OutcomeCase cases[] = {
      {"room", "", roomA, -1, "", O::ok, 1},
      {"assign", "", frame("assign:k"), -1, "", O::ok, 0},
      {"gone", "", "\x01", -1, "", O::eof, 0},
      {"cut", "", "\0\0"s, -1, "", O::readError, 0},
      {"bad length", "", "\0\0\0\0"s, -1, "", O::readError, 0},
      {"invalid", "", frame("x"), -1, "", O::invalidMessage, 1},
      {"empty room", "", frame("room:"), -1, "", O::emptyRoom, 1},
      {"auth-required lost", "pw", roomA, 0, "", O::authRequiredWrite, 0},
      {"no password", "pw", roomA, -1, "", O::authReadError, 0},
      {"wrong password", "pw", roomA + frame("auth:no"), -1, "", O::authFailed, 1},
      {"ok lost", "", roomA, 0, "", O::okWrite, 1},
      {"refused at admission", "", roomA, -1, "error:server busy", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    const auto t = run(c.password, c.input, 8200, c.failingWrite, c.refusal);
    EXPECT_EQ(t.outcome, c.outcome) << c.name;
    EXPECT_EQ(t.finalReplies, c.finalReplies) << c.name;
  }
  // A password is set, yet the refusal is the only frame written: admission is decided before
  // "auth-required" is sent.
  const auto refused = run("pw", roomA, 8200, -1, "error:server busy");
  EXPECT_EQ(refused.written, frame("error:server busy")) << "refused before any password";
  EXPECT_EQ(refused.end, Step::close);
}

TEST(HandshakeMachineDeadlineTest, EachFrameStartsItsOwnReadDeadline) {
  // The input is 11 bytes, a keep-alive and a 10-byte frame, read one at a time under a single
  // deadline. Neither a keep-alive nor a partial frame renews it, so a slow client cannot stretch
  // its time.
  EXPECT_EQ(run("", "\x01" + roomA, 1).framesBegun, 1);
  EXPECT_EQ(run("pw", roomA + frame("auth:pw"), 1).framesBegun, 2);
}

TEST(HandshakeMachineDeadlineTest, FailedReadIsLoggedWithItsStep) {
  Handshake handshake("pw");
  handshake.start();
  auto action = handshake.readFailed(Error("i/o timeout"));
  EXPECT_EQ(action.step, Step::close);
  EXPECT_EQ(action.log, "read room frame: i/o timeout");

  Handshake withPassword("pw");
  withPassword.start();
  // Header and payload are handed over separately, so neither copy relies on space() reaching
  // beyond the part being read.
  std::memcpy(withPassword.space().data(), roomA.data(), 4);
  withPassword.received(4);
  std::memcpy(withPassword.space().data(), roomA.data() + 4, roomA.size() - 4);
  // Asserted, not just expected: each following call answers the step before it and makes sense
  // only if the machine is there.
  ASSERT_EQ(withPassword.received(roomA.size() - 4).step, Step::admit);
  ASSERT_EQ(withPassword.admitted().step, Step::write);
  ASSERT_EQ(withPassword.wrote({}).step, Step::read);
  // With "auth-required" written, the pending read is the password's, so the same failure is now
  // logged under "read auth".
  EXPECT_EQ(withPassword.readFailed(Error("i/o timeout")).log, "read auth: i/o timeout");
}

}  // namespace
}  // namespace relay
