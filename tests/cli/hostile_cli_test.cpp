// Hostile input to the whole program: command lines of any bytes, and PID
// and state files holding garbage, huge files or directories. The real
// binary runs as a child process from a copy in a fresh directory (its files
// live beside it). Nothing may crash, hang or leave a server behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_lines.hpp"
#include "support/files.hpp"
#include "support/sandbox.hpp"
#include "support/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using relay::test::readText;
using relay::test::writeText;

std::string describe(const std::string& value) { return relay::test::printable(value, 40); }

using relay::test::Proc;
using relay::test::Sandbox;

struct Outcome {
  bool exited = false;  // ended by itself, not by a signal
  int status = -1;      // exit status when exited, the signal otherwise
  std::string output;   // standard output and standard error together
};

// Runs a command to its end, stopping it with SIGTERM if it is still going
// after limit (a server or log viewer started by hostile input). A signal only
// counts once the program handles it: with ready given, the limit starts when
// that text has appeared in the output.
Outcome run(Sandbox& sandbox, const std::vector<std::string>& args,
            std::chrono::milliseconds limit = 10s, const std::string& ready = "") {
  Proc proc = sandbox.spawn(args);
  if (!ready.empty()) proc.waitForOutput(ready, 30s);
  auto status = proc.wait(limit);
  for (const int sig : {SIGTERM, SIGKILL}) {
    if (status) break;
    proc.signal(sig);
    status = proc.wait(10s);
  }
  Outcome outcome;
  outcome.exited = status && WIFEXITED(*status);
  outcome.status = !status ? -1 : WIFEXITED(*status) ? WEXITSTATUS(*status) : WTERMSIG(*status);
  outcome.output = proc.output();
  return outcome;
}

// Argument values no one should ever send, and some that look like options.
struct HostileValue {
  const char* name;
  std::string value;
};

std::vector<HostileValue> hostileValues() {
  std::string everyByte;
  for (int byte = 1; byte < 256; ++byte) everyByte += static_cast<char>(byte);
  return {
      {"Empty", ""},
      {"Long", std::string(100000, 'A')},
      {"BadUtf8", "\xff\xfe\xc3\x28\x80\xe2\x82"},
      {"FormatDirectives", "%s%n%x%n%p{}{0}{:>999999999}"},
      {"TerminalControls", "\x1b[2J\r\nforged line\a\b"},
      {"EveryByte", everyByte},
      {"ShortOption", "-a"},
      {"EmptyPool", "--pool="},
      {"PathTraversal", "..\\../../etc/passwd"},
  };
}

void PrintTo(const HostileValue& hostile, std::ostream* out) { *out << hostile.name; }

// A test per value: each runs hundreds of commands, which a loaded machine
// with a sanitizer build takes minutes over, and the values run side by side.
class HostileValueTest : public ::testing::TestWithParam<HostileValue> {};

// Every command that neither starts a server nor follows the log, with each
// hostile value in every position an option can take, and as the command word.
TEST_P(HostileValueTest, AnyArgumentBytesNeverCrashACommand) {
  Sandbox sandbox;
  const std::vector<std::string> commands{"install", "status", "stop",      "version", "-v",
                                          "help",    "--help", "uninstall", "log",     "logs"};
  const std::string& value = GetParam().value;
  SCOPED_TRACE(describe(value));
  for (const auto& command : commands) {
    // Each lookup finds a hostile value at its first match, in both forms.
    const std::vector<std::vector<std::string>> lines{
        {command, value},
        {command, "-a", value, "--pool", value, "--public-addr", value, value},
        {command, "-a=" + value, "--addr=" + value, "--pool=" + value, "--public-addr=" + value,
         value, "-a"},
    };
    for (const auto& args : lines) {
      const auto outcome = run(sandbox, args);
      ASSERT_TRUE(outcome.exited) << command << " ended by signal " << outcome.status;
      EXPECT_EQ(outcome.status, 0) << command << ": " << describe(outcome.output);
    }
  }
  // The value as the command word itself.
  const auto outcome = run(sandbox, {value, "-a", value});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.status;
  if (value == "-v") return;
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.output.starts_with("Unknown command: " + value + "\n"))
      << describe(outcome.output);
}

// "log" with a log file present follows it until told to stop.
TEST(HostileCliTest, LogsFollowedWithHostileArgumentsStopCleanly) {
  Sandbox sandbox;
  writeText(sandbox.logFile(), "a line\n");
  const auto outcome =
      run(sandbox, {"logs", "\xff\xfe", std::string(5000, 'x')}, 500ms, "=== Showing logs");
  EXPECT_TRUE(outcome.exited) << "signal " << outcome.status;
  EXPECT_EQ(outcome.status, 0);
}

// The server itself with hostile values: a public address of any bytes is
// either refused before start (status 2: a port that is no port) or only
// logged and recorded; a listen port of any bytes either fails to listen
// (status 1) or serves until SIGTERM (status 0). Hosts stay numeric so that
// nothing is looked up over the network.
TEST_P(HostileValueTest, RunWithHostileValuesFailsCleanlyOrServes) {
  Sandbox sandbox;
  const std::string& value = GetParam().value;
  SCOPED_TRACE(describe(value));
  const std::vector<std::vector<std::string>> lines{
      {"run", "-a", "127.0.0.1:0", "--pool", "none", "--public-addr", value + "x"},
      {"run", "-a", "127.0.0.1:" + value, "--pool", "none", "--public-addr", "192.0.2.1:1"},
  };
  for (const auto& args : lines) {
    const auto outcome = run(sandbox, args, 200ms, std::string(relay::log_lines::listeningPrefix));
    ASSERT_TRUE(outcome.exited) << "signal " << outcome.status;
    EXPECT_TRUE(outcome.status == 0 || outcome.status == 1 ||
                (outcome.status == 2 && args[6] != "192.0.2.1:1"))
        << describe(outcome.output);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, HostileValueTest, ::testing::ValuesIn(hostileValues()),
                         [](const testing::TestParamInfo<HostileValue>& hostile) {
                           return std::string(hostile.param.name);
                         });

// A port that does not fit 16 bits, or is no port at all, is refused, never
// wrapped: the listen address through the fatal path, a public address before
// anything starts. A public address without a port stays acceptable.
TEST(HostileCliTest, PortsThatAreNoPortsAreRefused) {
  Sandbox sandbox;
  for (const std::string port : {"99999", "65536", "4294967297", "", "+80", " 80", "80 ", "-1"}) {
    const std::string addr = "127.0.0.1:" + port;
    SCOPED_TRACE(addr);
    const auto outcome = run(sandbox, {"run", "-a", addr, "--public-addr", "192.0.2.1:1"}, 3s,
                             std::string(relay::log_lines::listeningPrefix));
    ASSERT_TRUE(outcome.exited) << "signal " << outcome.status;
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_NE(outcome.output.find("Server error: listen: address " + addr + ": "),
              std::string::npos)
        << outcome.output;
  }
  // Each public address, and how the refusal shows it.
  const std::vector<std::pair<std::string, std::string>> publicAddrs{
      {"192.0.2.1:99999", "192.0.2.1:99999"}, {"192.0.2.1:", "192.0.2.1:"},
      {"192.0.2.1:0", "192.0.2.1:0"},         {"[::1]:+1", "[::1]:+1"},
      {"192.0.2.1:http", "192.0.2.1:http"},   {"192.0.2.1:\x1b[2J", "192.0.2.1:\\x1b[2J"},
  };
  for (const auto& [addr, shown] : publicAddrs) {
    SCOPED_TRACE(shown);
    const auto outcome = run(sandbox, {"run", "-a", "127.0.0.1:0", "--public-addr", addr}, 3s,
                             std::string(relay::log_lines::listeningPrefix));
    ASSERT_TRUE(outcome.exited) << "signal " << outcome.status;
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.output, "relay-server: invalid value \"" + shown +
                                  "\" for --public-addr: expected a port from 1 to 65535 after "
                                  "the last ':' (or a host alone)\n");
  }
  for (const std::string addr : {"192.0.2.1", "[2001:db8::7]"}) {
    const auto outcome = run(sandbox, {"run", "-a", "127.0.0.1:0", "--public-addr", addr}, 200ms,
                             std::string(relay::log_lines::listeningPrefix));
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("Public address: " + addr + "\n"), std::string::npos);
  }
}

// A mistyped option is still ignored, but named on standard error, with the
// nearest known option when one is close; values of options are no options.
TEST(HostileCliTest, UnknownLongOptionsAreNamed) {
  Sandbox sandbox;
  const std::string stopped = "Status: STOPPED (no PID file)\n";
  const auto warning = [](const std::string& name, const std::string& near) {
    return "relay-server: unknown option '" + name + "' ignored" +
           (near.empty() ? "" : " (did you mean '" + near + "'?)") + "\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string warnings;
  };
  const std::vector<Case> cases{
      {{"status", "--metric", "127.0.0.1:9100"}, warning("--metric", "--metrics")},
      {{"status", "--drian=5", "--frobnicate", "--public-address", "x"},
       warning("--drian", "--drain") + warning("--frobnicate", "") +
           warning("--public-address", "--public-addr")},
      {{"status", "--pool", "--not-an-option", "-a", "--addr=x", "--max-rooms-per-ip=3",
        "--foreground", "-f", "-d", "stray", "--drain", "--x"},
       ""},
      {{"status", "--\x1b[2J"}, warning("--\\x1b[2J", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.args[1]));
    const auto outcome = run(sandbox, c.args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, c.warnings + stopped);
  }
}

// A drain beyond a day is refused before anything starts: far larger ones
// once overflowed the clock and ended pairs at once.
TEST(HostileCliTest, DrainBeyondADayIsRefused) {
  Sandbox sandbox;
  for (const std::string value : {"9300000000", "300000000", "86401"}) {
    SCOPED_TRACE(value);
    const auto outcome =
        run(sandbox, {"run", "-a", "127.0.0.1:0", "--public-addr", "192.0.2.1:1", "--drain", value},
            3s, std::string(relay::log_lines::listeningPrefix));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.output, "relay-server: invalid value \"" + value +
                                  "\" for --drain: expected a whole number of seconds, at "
                                  "most 86400\n");
  }
}

struct PidFileCase {
  const char* name;
  std::string content;
  std::string status;  // what "status" prints
  std::string stop;    // what "stop" prints
  bool removed;        // whether both files are gone afterwards
};

std::vector<PidFileCase> pidFileCases() {
  const std::string none = "Status: STOPPED (no PID file)\n";
  const std::string noneStop = "Server is not running (no PID file)\n";
  auto stale = [](const std::string& pid) { return "Status: STOPPED (stale PID: " + pid + ")\n"; };
  auto staleStop = [](const std::string& pid) {
    return "Server is not running (stale PID: " + pid + ")\n";
  };
  return {
      {"Letters", "abc", none, noneStop, false},
      {"Empty", "", none, noneStop, false},
      {"Binary", std::string("\xff\xfe\x00\x01garbage", 12), none, noneStop, false},
      {"BeyondInt64", "99999999999999999999999", none, noneStop, false},
      {"Negative", "-5", stale("-5"), staleStop("-5"), true},
      // Would be PID 1 if it were cut to 32 bits.
      {"BeyondPidRange", "4294967297", stale("4294967297"), staleStop("4294967297"), true},
      {"NoSuchProcess", " \t2147483646\n", stale("2147483646"), staleStop("2147483646"), true},
      {"ControlBytes", "12\n34", none, noneStop, false},
  };
}

TEST(HostileCliTest, GarbagePidFilesGiveTheStoppedMessages) {
  Sandbox sandbox;
  for (const auto& c : pidFileCases()) {
    SCOPED_TRACE(c.name);
    for (const bool stopping : {false, true}) {
      writeText(sandbox.pidFile(), c.content);
      writeText(sandbox.stateFile(), "pool=none\npublic-addr=\naddr=:8080\n");
      const auto outcome = run(sandbox, {stopping ? "stop" : "status"});
      ASSERT_TRUE(outcome.exited);
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.output, stopping ? c.stop : c.status);
      EXPECT_EQ(!fs::exists(sandbox.pidFile()), c.removed);
      EXPECT_EQ(!fs::exists(sandbox.stateFile()), c.removed);
    }
  }
}

TEST(HostileCliTest, HugePidFileOrADirectoryInItsPlaceReadsAsNoPid) {
  Sandbox sandbox;
  // A sparse file of 128 MiB of zero bytes: holds no number.
  {
    const int fd = ::open(sandbox.pidFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, 128L << 20), 0);
    ::close(fd);
  }
  auto outcome = run(sandbox, {"status"});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.status;
  EXPECT_EQ(outcome.output, "Status: STOPPED (no PID file)\n");
  outcome = run(sandbox, {"stop"});
  ASSERT_TRUE(outcome.exited) << "signal " << outcome.status;
  EXPECT_EQ(outcome.output, "Server is not running (no PID file)\n");

  fs::remove(sandbox.pidFile());
  fs::create_directory(sandbox.pidFile());
  outcome = run(sandbox, {"status"});
  EXPECT_EQ(outcome.output, "Status: STOPPED (no PID file)\n");
  outcome = run(sandbox, {"stop"});
  EXPECT_EQ(outcome.output, "Server is not running (no PID file)\n");
  EXPECT_TRUE(fs::is_directory(sandbox.pidFile()));

  // "start" cannot write its PID file there: it warns and the daemon runs
  // all the same (it is stopped again here by its PID).
  outcome = run(sandbox,
                {"start", "-a", "127.0.0.1:0", "--pool", "none", "--public-addr", "192.0.2.1:1"});
  ASSERT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.output.find("Warning: failed to write PID file: "), std::string::npos)
      << outcome.output;
  const auto started = outcome.output.find("Server started (PID: ");
  ASSERT_NE(started, std::string::npos) << outcome.output;
  const pid_t daemon = static_cast<pid_t>(std::stol(outcome.output.substr(started + 21)));
  ASSERT_GT(daemon, 1);
  // Stopped once it serves (and so has its signal handling in place).
  for (int i = 0; i < 500 && readText(sandbox.logFile()).find("listening on") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ::kill(daemon, SIGTERM);
  const auto status = relay::test::waitChild(daemon, 10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// A running daemon whose state file was replaced by garbage, a huge file or
// a directory: "status" prints what it can, then "stop" still stops it.
TEST(HostileCliTest, GarbageStateFileOfARunningDaemon) {
  Sandbox sandbox;
  auto outcome = run(
      sandbox, {"start", "-a", "127.0.0.1:0", "--pool", "none", "--public-addr", "192.0.2.1:1"});
  ASSERT_EQ(outcome.status, 0) << outcome.output;
  const auto started = outcome.output.find("Server started (PID: ");
  ASSERT_NE(started, std::string::npos) << outcome.output;
  const std::string pid = std::to_string(std::stol(outcome.output.substr(started + 21)));
  for (int i = 0; i < 500 && !fs::exists(sandbox.stateFile()); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(sandbox.stateFile()));
  const std::string running = "Status: RUNNING (PID: " + pid +
                              ")\nPID file: " + sandbox.pidFile().string() +
                              "\nLog file: " + sandbox.logFile().string() + "\n\n";

  struct StateCase {
    const char* name;
    std::function<void()> make;
    std::string tail;
  };
  const std::vector<StateCase> cases{
      {"Binary",
       [&] {
         constexpr char garbage[] = "pool\0=x\npublic-addr=\x1b[31m\xff\npool=\n";
         writeText(sandbox.stateFile(), std::string(garbage, sizeof garbage - 1));
       },
       "Public address: \\x1b[31m\\xff\nPool: disabled (--pool none)\n"},
      // Whoever can write the state file must not reach the terminal of "status".
      {"EscapeSequences",
       [&] {
         writeText(sandbox.stateFile(),
                   "pool=\x1b]0;owned\x07https://p.example\r\npublic-addr=\x1b[2J\x9b"
                   "1.2\n");
       },
       "Public address: \\x1b[2J\\x9b1.2\nPool: \\x1b]0;owned\\x07https://p.example\\x0d\n"},
      {"NormalValues",
       [&] {
         writeText(sandbox.stateFile(),
                   "pool=https://pool.example.org/relay?x=1\npublic-addr=[2001:db8::1]:8080\n"
                   "addr=:8080\n");
       },
       "Public address: [2001:db8::1]:8080\nPool: https://pool.example.org/relay?x=1\n"},
      {"NoEquals", [&] { writeText(sandbox.stateFile(), std::string(100000, '\n')); },
       "Public address: (auto-detect, 见 log)\nPool: disabled (--pool none)\n"},
      {"Huge",
       [&] {
         fs::remove(sandbox.stateFile());
         const int fd = ::open(sandbox.stateFile().c_str(), O_WRONLY | O_CREAT, 0644);
         ASSERT_EQ(::ftruncate(fd, 128L << 20), 0);
         ::close(fd);
       },
       "Public address: (auto-detect, 见 log)\nPool: disabled (--pool none)\n"},
      {"Directory",
       [&] {
         fs::remove(sandbox.stateFile());
         fs::create_directory(sandbox.stateFile());
       },
       "(state 文件未找到, daemon 可能是旧版; 配置详情见 log)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    outcome = run(sandbox, {"status"});
    ASSERT_TRUE(outcome.exited) << "signal " << outcome.status;
    EXPECT_EQ(outcome.output, running + c.tail);
  }

  outcome = run(sandbox, {"stop"});
  EXPECT_EQ(outcome.output, "Stopping server (PID: " + pid + ")...\nServer stopped\n");
  EXPECT_FALSE(fs::exists(sandbox.pidFile()));
  fs::remove(sandbox.stateFile());
}

// A symbolic link or a FIFO planted at a work-directory file's name: no
// command hangs on it, follows it, or writes through it. A PID or state file
// that is not a regular file reads as missing; writing one fails as a write
// error does, and "start" refuses a log file that is not a regular file.
TEST(HostileCliTest, LinksAndFifosAtWorkDirectoryNames) {
  const std::string daemonArgs[] = {"-a",   "127.0.0.1:0",   "--pool",
                                    "none", "--public-addr", "192.0.2.1:1"};
  auto args = [&](std::vector<std::string> words) {
    words.insert(words.end(), std::begin(daemonArgs), std::end(daemonArgs));
    return words;
  };
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "symbolic link");
    Sandbox sandbox;
    const fs::path target = sandbox.dir() / "elsewhere";
    writeText(target, "4242");
    auto plant = [&](const fs::path& name) {
      fs::remove(name);
      if (fifo) {
        ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0);
      } else {
        fs::create_symlink(target, name);
      }
    };

    plant(sandbox.pidFile());
    auto outcome = run(sandbox, {"status"}, 5s);
    EXPECT_EQ(outcome.output, "Status: STOPPED (no PID file)\n");
    outcome = run(sandbox, {"stop"}, 5s);
    EXPECT_EQ(outcome.output, "Server is not running (no PID file)\n");
    outcome = run(sandbox, args({"start"}), 5s);
    ASSERT_TRUE(outcome.exited) << outcome.output;
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.output.find("Warning: failed to write PID file: open " +
                                  sandbox.pidFile().string() + ": "),
              std::string::npos)
        << outcome.output;
    const auto started = outcome.output.find("Server started (PID: ");
    ASSERT_NE(started, std::string::npos) << outcome.output;
    const pid_t daemon = static_cast<pid_t>(std::stol(outcome.output.substr(started + 21)));
    ASSERT_GT(daemon, 1);
    EXPECT_TRUE(relay::test::waitForText(sandbox.logFile(), "listening on"));
    ::kill(daemon, SIGTERM);
    EXPECT_TRUE(relay::test::waitChild(daemon, 10s));
    fs::remove(sandbox.pidFile());

    plant(sandbox.stateFile());
    outcome = run(sandbox, args({"run"}), 200ms, std::string(relay::log_lines::listeningPrefix));
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("Warning: write state file failed: open " +
                                  sandbox.stateFile().string() + ": "),
              std::string::npos)
        << outcome.output;

    fs::remove(sandbox.logFile());
    plant(sandbox.logFile());
    outcome = run(sandbox, args({"start"}), 5s);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.output.find("Error opening log file: open " + sandbox.logFile().string()),
              std::string::npos)
        << outcome.output;
    outcome = run(sandbox, {"log"}, 5s);
    EXPECT_EQ(outcome.output, "Log file not found: " + sandbox.logFile().string() + "\n");

    EXPECT_EQ(readText(target), "4242");
  }
}

}  // namespace
