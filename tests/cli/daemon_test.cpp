#include "cli/daemon.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cli/args.hpp"
#include "common/log_lines.hpp"
#include "daemon/start_watch.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace relay::cli {
namespace {

using Args = std::vector<std::string>;

Args daemonArgsFor(Args words) {
  words.insert(words.begin(), {"relay-server", "start"});
  return daemonArgs(parseCommandLine(std::move(words)));
}

TEST(Daemon, ArgumentsOfTheDaemon) {
  EXPECT_EQ(daemonArgsFor({}), (Args{"run", "-a", ":8080"}));
  EXPECT_EQ(daemonArgsFor({"-a", ":8080", "--pool", "none"}), (Args{"run", "-a", ":8080"}));
  EXPECT_EQ(daemonArgsFor({"-a", ":1", "--pool="}), (Args{"run", "-a", ":1", "--pool", ""}));
  EXPECT_EQ(daemonArgsFor({"-a=", "--pool", "None", "--public-addr", "1.2.3.4:5", "-f"}),
            (Args{"run", "-a", "", "--pool", "None", "--public-addr", "1.2.3.4:5"}));
  EXPECT_EQ(daemonArgsFor({"--addr", ":2", "--public-addr=h:3"}),
            (Args{"run", "-a", ":2", "--public-addr", "h:3"}));
}

// The extra options follow, each given one once in the "--name=value" form,
// in the table's order whatever the order given.
TEST(Daemon, DaemonGetsEachGivenExtraOptionOnceInEqualsForm) {
  EXPECT_EQ(
      daemonArgsFor({"--drain", "30", "-a", ":9090", "--metrics=127.0.0.1:9100", "--drain=99"}),
      (Args{"run", "-a", ":9090", "--metrics=127.0.0.1:9100", "--drain=30"}));
}

// "stop" waits the server's drain on top of its usual polls; a drain of
// centuries is cut to the longest accepted one instead of wrapping around.
TEST(Daemon, StopPollsCoverTheDrainWithoutOverflow) {
  const DaemonTimings timings;  // a poll every 100 ms, 30 of them
  EXPECT_EQ(stopPolls(timings, 0), 30);
  EXPECT_EQ(stopPolls(timings, 5), 80);
  EXPECT_EQ(stopPolls(timings, 86400), 864030);
  EXPECT_EQ(stopPolls(timings, 300000000), 864030);
  EXPECT_EQ(stopPolls(timings, UINT64_MAX), 864030);
}

pid_t spawnChild(const char* path, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, path, nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

TEST(Daemon, OnlyLiveProcessesOfThisProgramRun) {
  EXPECT_TRUE(isProcessRunning(::getpid()));
  EXPECT_FALSE(isProcessRunning(0));
  EXPECT_FALSE(isProcessRunning(-1));
  EXPECT_FALSE(isProcessRunning(-static_cast<std::int64_t>(::getpid())));
  EXPECT_FALSE(isProcessRunning(static_cast<std::int64_t>(INT_MAX) + 1 + ::getpid()));

  // A live process of another program: it may be signalled, but it is a stranger.
  const pid_t stranger = spawnChild("/bin/sleep", {"sleep", "30"});
  EXPECT_EQ(::kill(stranger, 0), 0);
  EXPECT_FALSE(isProcessRunning(stranger));

  // A copy of this program is one of ours, until it has exited (even unreaped).
  const pid_t copy = spawnChild("/proc/self/exe", {"self", "--linger"});
  EXPECT_TRUE(isProcessRunning(copy));
  ::kill(copy, SIGKILL);
  for (int i = 0; i < 200 && isProcessRunning(copy); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(isProcessRunning(copy));  // a zombie now
  int status = 0;
  ::waitpid(copy, &status, 0);
  EXPECT_FALSE(isProcessRunning(copy));

  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, &status, 0);
}

// What "start" makes of its daemon, on stand-in children that write a log:
// one that listens, one that fails with a log line, one that stays silent.
// Each outcome is an event (a line, an exit), except the silent child, which
// is given no time at all.
TEST(Daemon, StartWatchTellsListeningEndedAndStillStarting) {
  using namespace std::chrono_literals;
  relay::test::TempDir dir;
  const std::string log = dir.file("relay-server.log");
  const std::string earlier =
      "2026/01/02 03:04:05.000006 " + relay::log_lines::listening(":1") + "\n";
  relay::test::writeText(log, earlier);
  const std::string header = "2026/01/02 03:04:05.000007 ";
  struct Case {
    std::string script;
    std::chrono::milliseconds wait;
    daemon::StartOutcome::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"echo '" + header + relay::log_lines::listening(":2") + "' >>\"$0\"; exec sleep 30", 1h,
       daemon::StartOutcome::Kind::listening, ""},
      {"echo '" + header + "PID: 9' >>\"$0\"; echo '" + header +
           "Server error: listen: Address already in use' >>\"$0\"; exit 1",
       1h, daemon::StartOutcome::Kind::ended, "Server error: listen: Address already in use"},
      {"exec sleep 30", 0ms, daemon::StartOutcome::Kind::starting, ""},
  };
  for (const auto& c : cases) {
    relay::test::writeText(log, earlier);  // a line of an earlier server does not count
    const pid_t child = spawnChild("/bin/sh", {"sh", "-c", c.script, log});
    const auto outcome =
        daemon::watchStart(child, log, earlier.size(), {.wait = c.wait, .logPoll = 5ms});
    EXPECT_EQ(outcome.kind, c.kind) << c.script;
    EXPECT_EQ(outcome.lastLogMessage, c.message) << c.script;
    if (outcome.kind == daemon::StartOutcome::Kind::ended) {
      EXPECT_TRUE(WIFEXITED(outcome.waitStatus) && WEXITSTATUS(outcome.waitStatus) == 1);
      EXPECT_EQ(daemon::endedAtStartLine(outcome),
                "Server exited during start-up: Server error: listen: Address already in use\n");
    } else {
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
    }
  }
  EXPECT_EQ(daemon::lastLogMessage(""), "");
  EXPECT_EQ(daemon::lastLogMessage("no header\npartial"), "no header");
}

}  // namespace
}  // namespace relay::cli
