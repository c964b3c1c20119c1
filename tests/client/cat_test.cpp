// relay-cat as users run it: the real executable against a real relay on
// loopback, its input a file or a pipe, its output checked byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "cat_process.hpp"
#include "common/log_lines.hpp"
#include "settings.hpp"
#include "support/relay_harness.hpp"

namespace relay::client::test {
namespace {

using relay::test::LogCapture;
using relay::test::randomBytes;

std::string checksum(const std::string& bytes) {
  const auto crc =
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  return std::to_string(bytes.size()) + " bytes, crc32 " + std::to_string(crc);
}

const Input emptyInput{Input::file, "/dev/null"};
const Input pipeInput{Input::pipe, {}};

const std::string inputNotEnded =
    "relay-cat: the relay closed the connection before standard input ended: the partner left "
    "or was cut off\n";

struct CopyCase {
  const char* name;
  std::size_t size;
  bool receiverFirst;
  Input receiverInput;
  // How long the first side waits in the room, taking keep-alive bytes.
  std::chrono::milliseconds wait = 0ms;
  // What the receiver says when its own input had not ended; exit 0 without.
  std::string receiverError = "";
  friend void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }
};

class FileCopy : public ::testing::TestWithParam<CopyCase> {};

// The sender's input ends, it shuts down its sending side, the relay delivers
// everything and closes: the sender exits 0 and the data arrives whole,
// whichever side started first. A receiver whose input was empty exits 0; one
// whose input is still open had not ended and says so.
TEST_P(FileCopy, ArrivesWhole) {
  const CopyCase& c = GetParam();
  LogCapture log;
  TestRelay relay;
  TempDir dir;
  const std::string data = randomBytes(c.size, 7);
  const std::vector<std::string> args{relay.address(), "copy"};
  std::optional<CatProcess> receiver, sender;
  const std::function<void()> startReceiver = [&] { receiver.emplace(args, c.receiverInput); };
  const std::function<void()> startSender = [&] {
    sender.emplace(args, Input{Input::file, dir.write("data", data)});
  };
  (c.receiverFirst ? startReceiver : startSender)();
  ASSERT_TRUE(log.waitFor(log_lines::createdRoom("copy")));
  std::this_thread::sleep_for(c.wait);
  (c.receiverFirst ? startSender : startReceiver)();

  EXPECT_EQ(sender->exitCode(), 0) << sender->err();
  EXPECT_EQ(receiver->exitCode(), c.receiverError.empty() ? 0 : 1) << receiver->err();
  EXPECT_EQ(checksum(receiver->out()), checksum(data));
  EXPECT_EQ(sender->out(), "");
  // Standard error is not a terminal: nothing but errors.
  EXPECT_EQ(sender->err(), "");
  EXPECT_EQ(receiver->err(), c.receiverError);
}

INSTANTIATE_TEST_SUITE_P(RelayCat, FileCopy,
                         ::testing::Values(CopyCase{"RandomFileToEmptyInput", 3 << 20, true,
                                                    emptyInput, 300ms},
                                           CopyCase{"SenderFirstReceiverInputOpen", 3 << 20, false,
                                                    pipeInput, 300ms, inputNotEnded},
                                           CopyCase{"OneByte", 1, true, emptyInput}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(RelayCat, InteractiveExchangeBothWaysUntilOneSideEnds) {
  LogCapture log;
  TestRelay relay;
  CatProcess a({relay.address(), "chat"}, pipeInput);
  ASSERT_TRUE(log.waitFor(log_lines::createdRoom("chat")));
  CatProcess b({relay.address(), "chat"}, pipeInput);

  a.write("hello from a\n");
  ASSERT_TRUE(b.waitForOut("hello from a\n"));
  b.write("hello from b\n");
  ASSERT_TRUE(a.waitForOut("hello from b\n"));
  a.write("bye\n");
  ASSERT_TRUE(b.waitForOut("bye\n"));
  a.closeInput();

  EXPECT_EQ(a.exitCode(), 0) << a.err();
  EXPECT_EQ(a.out(), "hello from b\n");
  EXPECT_EQ(b.out(), "hello from a\nbye\n");
  // b was still sending: it cannot tell a partner that ended from one that
  // was cut off, and says so.
  EXPECT_EQ(b.exitCode(), 1);
  EXPECT_EQ(b.err(), inputNotEnded);
}

// The partner sends a byte and ends at once, before this side has read its
// input: input that never reached the relay is lost, and that is a failure
// whether it was read or not. The file is far larger than the sockets and
// pipes between the two can hold (a sparse one, free to make), so that this
// side cannot send it all before the partner's end reaches the relay, however
// the processes are scheduled.
TEST(RelayCat, UnsentInputWhenTheRelayClosesFails) {
  TempDir dir;
  const auto big = dir.write("big", "");
  std::filesystem::resize_file(big, std::uintmax_t{4} << 30);
  const std::vector<std::pair<std::string, Input>> cases = {
      {"open pipe", pipeInput},
      {"4 GiB file", Input{Input::file, big}},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    LogCapture log;
    TestRelay relay;
    CatProcess stuck({relay.address(), "short"}, input);
    ASSERT_TRUE(log.waitFor(log_lines::createdRoom("short")));
    CatProcess brief({relay.address(), "short"}, Input{Input::file, dir.write("one", "!")});
    EXPECT_EQ(brief.exitCode(), 0) << brief.err();
    EXPECT_EQ(stuck.exitCode(), 1);
    // Sent bytes the relay no longer reads may reset the connection instead.
    EXPECT_NE(stuck.err(), "");
  }
}

// A's input ends while B still sends far more than A reads: the relay ends
// the pair with B's input unread, yet everything A sent reaches B.
TEST(RelayCat, TwoWaySessionDeliversTheEndedSideWhole) {
  LogCapture log;
  TestRelay relay;
  TempDir dir;
  const std::string data = randomBytes(20 << 20, 11);
  const auto flood = dir.write("flood", "");
  fs::resize_file(flood, 200 << 20);  // sparse: zeros that cost no disk
  CatProcess a({relay.address(), "both"}, Input{Input::file, dir.write("data", data)});
  ASSERT_TRUE(log.waitFor(log_lines::createdRoom("both")));
  CatProcess b({relay.address(), "both"}, Input{Input::file, flood});

  EXPECT_EQ(a.exitCode(), 0) << a.err();
  EXPECT_EQ(checksum(b.out()), checksum(data));
  // B's own input went nowhere: it ends in failure, with an end of stream or
  // the reset its unread bytes bring, whichever reaches it.
  EXPECT_EQ(b.exitCode(), 1);
  EXPECT_NE(b.err(), "");
  EXPECT_TRUE(log.waitFor(log_lines::relayDone("both") + "sent=" + std::to_string(data.size())));
}

TEST(RelayCat, SenderFailsWhenTheReceiverVanishes) {
  LogCapture log;
  TestRelay relay;
  CatProcess receiver({relay.address(), "gone"}, emptyInput);
  ASSERT_TRUE(log.waitFor(log_lines::createdRoom("gone")));
  CatProcess sender({relay.address(), "gone"}, pipeInput);
  const std::string chunk = randomBytes(64 << 10, 3);
  sender.write(chunk);
  ASSERT_TRUE(receiver.waitForOut(chunk.size()));

  receiver.kill(SIGKILL);
  EXPECT_EQ(receiver.exitCode(), 128 + SIGKILL);
  EXPECT_EQ(sender.exitCode(), 1);
  EXPECT_NE(sender.err().find("the partner left or was cut off"), std::string::npos)
      << sender.err();
}

struct RefusalCase {
  const char* name;
  std::string password;
  enum { noCluster, emptyCluster } cluster;
  std::vector<std::string> args;  // "@" stands for the relay's address
  std::string error;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, ReportsAndExitsWithOne) {
  const RefusalCase& c = GetParam();
  TestRelay relay(c.password,
                  c.cluster == RefusalCase::emptyCluster ? std::make_shared<Cluster>() : nullptr);
  auto args = c.args;
  for (auto& arg : args) {
    if (arg == "@") arg = relay.address();
  }
  CatProcess cat(args, emptyInput);
  EXPECT_EQ(cat.exitCode(), 1);
  EXPECT_EQ(cat.err(), c.error);
  EXPECT_EQ(cat.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    RelayCat, Refusal,
    ::testing::Values(
        RefusalCase{"EmptyRoom",
                    "",
                    RefusalCase::noCluster,
                    {"@", ""},
                    "relay-cat: relay refused: empty room name\n"},
        RefusalCase{"AssignWithoutCluster",
                    "",
                    RefusalCase::noCluster,
                    {"--assign", "@", "r"},
                    "relay-cat: relay refused: assign not supported\n"},
        RefusalCase{"AssignWithNoHealthyRelay",
                    "",
                    RefusalCase::emptyCluster,
                    {"@", "r", "--assign"},
                    "relay-cat: relay refused: no healthy relay\n"},
        RefusalCase{"WrongPassword",
                    "s3cret",
                    RefusalCase::noCluster,
                    {"--password=wrong", "@", "r"},
                    "relay-cat: relay refused: auth failed\n"},
        RefusalCase{"PasswordNotGiven",
                    "s3cret",
                    RefusalCase::noCluster,
                    {"@", "r"},
                    "relay-cat: the relay asks for a password (--password or --password-file)\n"},
        RefusalCase{"NoPartnerInTime",
                    "",
                    RefusalCase::noCluster,
                    {"--timeout", "0.3", "@", "lonely"},
                    "relay-cat: no partner joined room 'lonely' within 0.3 s\n"}),
    [](const auto& param) { return std::string(param.param.name); });

struct RelayTextCase {
  const char* name;
  std::vector<std::string> replies;
  std::string trailer;            // raw bytes after the replies, before closing
  std::vector<std::string> args;  // before the relay's address and the room
  std::string error;
  friend void PrintTo(const RelayTextCase& c, std::ostream* os) { *os << c.name; }
};

class RelayText : public ::testing::TestWithParam<RelayTextCase> {};

// What a relay says reaches a terminal escaped, and an assignment is only
// followed to a host name or address with a port.
TEST_P(RelayText, IsShownEscapedAndChecked) {
  const RelayTextCase& c = GetParam();
  ScriptedRelay relay(c.replies, c.trailer);
  auto args = c.args;
  args.insert(args.end(), {relay.address(), "r"});
  CatProcess cat(args, emptyInput);
  EXPECT_EQ(cat.exitCode(), 1);
  EXPECT_EQ(cat.err(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    RelayCat, RelayText,
    ::testing::Values(
        RelayTextCase{"TerminalControlsInAssignment",
                      {"assigned:\x1b"
                       "c\x1b(0\x07"
                       "evil.invalid:1"},
                      "",
                      {"--assign"},
                      "relay-cat: relay sent an invalid assignment: "
                      "'\\x1bc\\x1b(0\\x07evil.invalid:1'\n"},
        RelayTextCase{"AssignedPortZero",
                      {"assigned:127.0.0.1:0"},
                      "",
                      {"--assign"},
                      "relay-cat: relay sent an invalid assignment: '127.0.0.1:0'\n"},
        RelayTextCase{"AssignedPortTooLarge",
                      {"assigned:127.0.0.1:65536"},
                      "",
                      {"--assign"},
                      "relay-cat: relay sent an invalid assignment: '127.0.0.1:65536'\n"},
        RelayTextCase{"AssignedBracketsAroundIPv4",
                      {"assigned:[127.0.0.1]:1"},
                      "",
                      {"--assign"},
                      "relay-cat: relay sent an invalid assignment: '[127.0.0.1]:1'\n"},
        RelayTextCase{"BidiOverrideInRefusal",
                      {"error:full \u202e\u2066evil\u200f"},
                      "",
                      {},
                      "relay-cat: relay refused: full \\u202e\\u2066evil\\u200f\n"},
        RelayTextCase{"BidiOverrideInUnexpectedReply",
                      {"\u202eko"},
                      "",
                      {},
                      "relay-cat: unexpected reply from the relay: '\\u202eko'\n"},
        RelayTextCase{"ClosedBeforePairing",
                      {"ok"},
                      "",
                      {},
                      "relay-cat: the relay closed the connection before a partner joined\n"},
        RelayTextCase{"FrameCutShortBeforePairing",
                      {"ok"},
                      std::string(2, '\0'),
                      {},
                      "relay-cat: connection to the relay failed: unexpected EOF\n"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(RelayCat, ConnectionFailureNamesTheAddress) {
  std::string address;
  {
    TestRelay gone;
    address = gone.address();
  }
  CatProcess cat({address, "r"}, emptyInput);
  EXPECT_EQ(cat.exitCode(), 1);
  EXPECT_EQ(cat.err(), "relay-cat: cannot connect to " + address + ": Connection refused\n");
}

// Sends data from one side to the other with the given arguments on each.
void expectCopy(const std::vector<std::string>& senderArgs,
                const std::vector<std::string>& receiverArgs, const LogCapture& log,
                const std::string& room) {
  TempDir dir;
  const std::string data = randomBytes(100 << 10, 11);
  CatProcess receiver(receiverArgs, emptyInput);
  ASSERT_TRUE(log.waitFor(log_lines::createdRoom(room)));
  CatProcess sender(senderArgs, Input{Input::file, dir.write("data", data)});
  EXPECT_EQ(sender.exitCode(), 0) << sender.err();
  EXPECT_EQ(receiver.exitCode(), 0) << receiver.err();
  EXPECT_EQ(checksum(receiver.out()), checksum(data));
}

TEST(RelayCat, AnswersThePasswordRequest) {
  LogCapture log;
  TestRelay relay("s3cret");
  TempDir dir;
  const auto passwordFile = dir.write("password", "s3cret\n");
  expectCopy({"--password", "s3cret", relay.address(), "locked"},
             {"--password-file=" + passwordFile.string(), relay.address(), "locked"}, log,
             "locked");
}

TEST(RelayCat, AssignLeadsBothSidesToTheRelayThatServesTheRoom) {
  LogCapture log;
  TestRelay serving;
  auto cluster = std::make_shared<Cluster>();
  cluster->setHealthy({serving.address()});
  TestRelay front("", cluster);
  expectCopy({"--assign", front.address(), "spread"}, {"--assign", front.address(), "spread"}, log,
             "spread");
  EXPECT_TRUE(log.contains("assign(spread) \u2192 " + serving.address()));
}

// The password goes to the relay the user named; a relay that an assignment
// leads to gets it only when the user allows that.
TEST(RelayCat, PasswordOnlyForTheNamedRelayUnlessAllowed) {
  LogCapture log;
  TestRelay serving("s3cret");
  auto cluster = std::make_shared<Cluster>();
  cluster->setHealthy({serving.address()});
  TestRelay front("", cluster);
  CatProcess refused(
      {"--assign", "--timeout=0.5", "--password", "s3cret", front.address(), "guarded"},
      emptyInput);
  EXPECT_EQ(refused.exitCode(), 1);
  EXPECT_EQ(refused.err(), "relay-cat: assigned by " + front.address() + " to " +
                               serving.address() +
                               ", which asks for a password: relay-cat gives the password only "
                               "to " +
                               front.address() + " (allow " + serving.address() +
                               " with --password-for-assigned)\n");
  const std::vector<std::string> allowed{"--assign", "--password-for-assigned", "--password",
                                         "s3cret",   front.address(),           "guarded"};
  expectCopy(allowed, allowed, log, "guarded");
}

TEST(RelayCat, PasswordGoesToTheNamedRelayWhenItIsAssignedItself) {
  LogCapture log;
  auto cluster = std::make_shared<Cluster>();
  TestRelay relay("s3cret", cluster);
  cluster->setHealthy({relay.address()});
  const std::vector<std::string> args{"--assign", "--password=s3cret", relay.address(), "self"};
  expectCopy(args, args, log, "self");
}

TEST(RelayCat, WarnsOfAPasswordFileOthersCanRead) {
  TestRelay relay("s3cret");
  TempDir dir;
  const auto file = dir.write("password", "s3cret\n");
  const std::string lonely = "relay-cat: no partner joined room 'r' within 0.2 s\n";
  for (const auto mode : {fs::perms::owner_read | fs::perms::group_read,
                          fs::perms::owner_read | fs::perms::others_read, fs::perms::owner_read}) {
    fs::permissions(file, mode);
    CatProcess cat({"--timeout=0.2", "--password-file", file.string(), relay.address(), "r"},
                   emptyInput);
    EXPECT_EQ(cat.exitCode(), 1);
    const std::string warning = "relay-cat: warning: password file '" + file.string() +
                                "' is readable by group or others (chmod 600 it)\n";
    EXPECT_EQ(cat.err(), (mode == fs::perms::owner_read ? "" : warning) + lonely);
  }
}

// The user typed one relay and an assignment led to another: errors and the
// waiting line say so.
TEST(RelayCat, AnAssignmentIsShown) {
  std::string gone;
  {
    TestRelay closed;
    gone = closed.address();
  }
  auto cluster = std::make_shared<Cluster>();
  cluster->setHealthy({gone});
  TestRelay front("", cluster);
  const std::string assignment = "assigned by " + front.address() + " to " + gone;
  CatProcess failed({"--assign", front.address(), "r"}, emptyInput);
  EXPECT_EQ(failed.exitCode(), 1);
  EXPECT_EQ(failed.err(),
            "relay-cat: cannot connect to " + gone + " (" + assignment + "): Connection refused\n");

  TestRelay serving;
  cluster->setHealthy({serving.address()});
  CatProcess waiting({"--assign", "--timeout=0.2", front.address(), "r"}, emptyInput,
                     /*errorOnTerminal=*/true);
  EXPECT_EQ(waiting.exitCode(), 1);
  EXPECT_NE(waiting.err().find("relay-cat: in room 'r' (assigned by " + front.address() + " to " +
                               serving.address() + "), waiting for a partner"),
            std::string::npos)
      << waiting.err();
}

TEST(RelayCat, ProgressAndSummaryOnATerminalOnly) {
  LogCapture log;
  TestRelay relay;
  TempDir dir;
  CatProcess receiver({relay.address(), "shown"}, emptyInput);
  ASSERT_TRUE(log.waitFor(log_lines::createdRoom("shown")));
  CatProcess sender({relay.address(), "shown"},
                    Input{Input::file, dir.write("data", std::string(1 << 20, 'x'))},
                    /*errorOnTerminal=*/true);
  EXPECT_EQ(sender.exitCode(), 0);
  EXPECT_EQ(receiver.exitCode(), 0);
  const std::string shown = sender.err();
  EXPECT_NE(shown.find("relay-cat: in room 'shown', waiting for a partner"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("relay-cat: paired"), std::string::npos) << shown;
  EXPECT_NE(shown.find("relay-cat: sent 1.0 MiB, received 0 B in 0:0"), std::string::npos) << shown;
  EXPECT_EQ(receiver.err(), "");
}

TEST(RelayCat, BadUsageExitsWithTwoAndAHint) {
  CatProcess cat({"127.0.0.1:1"}, emptyInput);
  EXPECT_EQ(cat.exitCode(), 2);
  EXPECT_EQ(cat.err(),
            "relay-cat: expected HOST:PORT and ROOM\n"
            "Try 'relay-cat --help' for more information.\n");
  CatProcess help({"--help"}, emptyInput);
  EXPECT_EQ(help.exitCode(), 0);
  EXPECT_TRUE(help.out().starts_with("Usage: relay-cat")) << help.out();
  CatProcess version({"--version"}, emptyInput);
  EXPECT_EQ(version.exitCode(), 0);
  EXPECT_EQ(version.out(), std::string("relay-cat ") + relay::settings::Version + "\n");
}

}  // namespace
}  // namespace relay::client::test
