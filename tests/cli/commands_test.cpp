// The one-shot commands of the real binary: dispatch, usage, version,
// auto-start hints and the log viewer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/autostart.hpp"
#include "settings.hpp"
#include "support/files.hpp"
#include "support/sandbox.hpp"

namespace relay::cli::test {
namespace {

using namespace relay::test;

namespace fs = std::filesystem;

// Compares the complete output, so an extra or a missing line fails as well. Standard output and
// standard error end up in the same file, which is why the hint can be expected at its exact place
// between the two.
TEST(Commands, DispatchTable) {
  Sandbox box;
  const std::string usage = usageText("relay-server");
  // Asked for, the usage text is followed by the options beyond the basic ones.
  const std::string help = usage + extraOptionsText() + clusterModeNote() + extraCommandsText();
  // A mistyped command word gets a hint on standard error, between its line
  // and the usage text.
  const auto hint = [](const std::string& word) {
    return "relay-server: did you mean '" + word + "'?\n";
  };
  const std::string version = std::string("relay-server version ") + settings::Version + "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // The first word alone picks the command: "-a :9090 start" fails on "-a" although a valid
  // command follows. Hints appear for near misses, including a mere difference in case ("Start"),
  // but not for "frobnicate", "-help" or an empty word. No arguments at all print the usage text
  // with status 1, while asking for help gives 0.
  const Case cases[] = {
      {{}, 1, usage},
      {{"help"}, 0, help},
      {{"-h"}, 0, help},
      {{"--help", "start"}, 0, help},
      {{"-v"}, 0, version},
      {{"version"}, 0, version},
      {{"--version", "-a", ":1"}, 0, version},
      {{"uninstall", "extra"},
       0,
       "On Linux/macOS, manually remove the systemd service or crontab entry\n"},
      {{"Start"}, 1, "Unknown command: Start\n" + hint("start") + usage},
      {{"strat", "-a", ":1"}, 1, "Unknown command: strat\n" + hint("start") + usage},
      {{"stauts"}, 1, "Unknown command: stauts\n" + hint("status") + usage},
      {{"frobnicate"}, 1, "Unknown command: frobnicate\n" + usage},
      {{"-help"}, 1, "Unknown command: -help\n" + usage},
      {{""}, 1, "Unknown command: \n" + usage},
      {{"-a", ":9090", "start"}, 1, "Unknown command: -a\n" + usage},
      {{"stop", "-a", ":9090"}, 0, "Server is not running (no PID file)\n"},
      {{"status"}, 0, "Status: STOPPED (no PID file)\n"},
  };
  for (const auto& c : cases) {
    const auto result = box.run(c.args);
    // The row without arguments needs its own label, as args[0] of an empty vector is undefined.
    const std::string name = c.args.empty() ? "(none)" : "[" + c.args[0] + "]";
    EXPECT_EQ(result.status, c.status) << name;
    EXPECT_EQ(result.out, c.out) << name;
  }
}

TEST(Commands, UsageNamesArgumentZero) {
  Sandbox box;
  // The name shown is the last path component once trailing slashes are dropped, so
  // "bin/relay-y//" gives "relay-y"; an empty argument zero gives ".".
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/tools/relay-x", "relay-x"},
      {"bin/relay-y//", "relay-y"},
      {"", "."},
  };
  for (const auto& [argv0, name] : cases) {
    // Only argument zero changes; the program that runs is still the sandbox's copy.
    SpawnOptions options;
    options.argv0 = argv0;
    // An "-a" elsewhere never changes the defaults the text shows.
    const auto result = box.run({"help", "-a", ":9999"}, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              usageText(name) + extraOptionsText() + clusterModeNote() + extraCommandsText())
        << argv0;
  }
  EXPECT_NE(usageText("n").find("(default: :8080)"), std::string::npos);
}

TEST(Commands, InstallPrintsTheHintWithTheResolvedPath) {
  Sandbox box;
  const std::string exe = box.exe().string();
  EXPECT_EQ(box.run({"install"}).out, autoStartHint(exe, ":8080"));
  // The address reaches the hint, but the pool option does not: the expected text is built from
  // the path and the address alone.
  EXPECT_EQ(box.run({"install", "-a", ":9090", "--pool", "https://p"}).out,
            autoStartHint(exe, ":9090"));

  // Started through a link from elsewhere, the file the link points to counts.
  const fs::path linkDir = box.dir() / "links";
  fs::create_directory(linkDir);
  fs::create_symlink(box.exe(), linkDir / "relay");
  // Built directly because box.spawn() starts the binary by its own path, not through the link.
  // The "--addr=" form has to work like "-a" here too.
  auto proc = Proc(linkDir / "relay", {"install", "--addr=[::]:1"}, box.dir() / "out" / "l2.txt");
  EXPECT_EQ(proc.exitCode(), 0);
  EXPECT_EQ(proc.output(), autoStartHint(exe, "[::]:1"));

  // From here on the text is checked without a process, with a fixed path. The count of 15
  // newlines catches lines added or lost between the parts that are compared.
  const std::string hint = autoStartHint("/x/relay-server", ":8080");
  EXPECT_NE(hint.find("\n  ExecStart=/x/relay-server run -a :8080\n"), std::string::npos);
  EXPECT_TRUE(hint.ends_with("\n  # crontab\n  @reboot /x/relay-server start -a :8080\n"));
  EXPECT_EQ(std::count(hint.begin(), hint.end(), '\n'), 15);
  EXPECT_NE(autoStartHint("", ":1").find("ExecStart= run -a :1\n"), std::string::npos);
}

TEST(Commands, LogsWithoutLogFile) {
  Sandbox box;
  // Both spellings are one command, and a missing log file is reported with status 0, not as an
  // error.
  for (const char* word : {"log", "logs"}) {
    const auto result = box.run({word});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Log file not found: " + box.logFile().string() + "\n");
  }
}

TEST(Commands, LogsFollowsTheFileUntilSignalled) {
  // Each signal gets a fresh directory, so the line appended in the first round cannot show up in
  // the second.
  for (const int sig : {SIGTERM, SIGINT}) {
    Sandbox box;
    std::string lines;
    for (int i = 1; i <= 60; ++i) lines += "line " + std::to_string(i) + "\n";
    writeText(box.logFile(), lines);

    Proc viewer = box.spawn({"logs"});
    const std::string banner =
        "=== Showing logs from " + box.logFile().string() + " (Ctrl+C to exit) ===\n\n";
    ASSERT_TRUE(viewer.waitForOutput("line 60\n"));
    { std::ofstream(box.logFile(), std::ios::app) << "appended later\n"; }
    ASSERT_TRUE(viewer.waitForOutput("appended later\n"));
    std::string want = banner;
    for (int i = 11; i <= 60; ++i) want += "line " + std::to_string(i) + "\n";
    want += "appended later\n";
    EXPECT_EQ(viewer.output(), want);

    viewer.signal(sig);
    EXPECT_EQ(viewer.exitCode(), 0) << sig;
    // tail was killed and reaped by the viewer: nothing is left to adopt.
    int status = 0;
    // With WNOHANG, -1 means there is no child at all; 0 would mean one still running, and a PID
    // one that had ended unreaped. The viewer itself was already collected by exitCode(), so it
    // does not count here.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  }
}

TEST(Commands, LogsWithoutTailEndsAfterTheBanner) {
  Sandbox box;
  writeText(box.logFile(), "x\n");
  SpawnOptions options;
  // The list replaces the whole environment, and its PATH names a directory this test never
  // creates, so no tail can be found. The banner is still printed and the status stays 0.
  options.env = {"PATH=" + (box.dir() / "empty").string()};
  const auto result = box.run({"log"}, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "=== Showing logs from " + box.logFile().string() + " (Ctrl+C to exit) ===\n\n");
}

}  // namespace
}  // namespace relay::cli::test
