#include "cli/dispatch.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "cli/args.hpp"
#include "cli/autostart.hpp"
#include "cli/daemon.hpp"
#include "cli/logs.hpp"
#include "cli/output.hpp"
#include "cli/startup.hpp"
#include "cli/upgrade.hpp"
#include "settings.hpp"

namespace relay::cli {
namespace {

constexpr std::array<std::string_view, 16> commandWords{
    "-h",   "help",    "--help", "-v",  "version", "--version", "run",       "start",
    "stop", "restart", "status", "log", "logs",    "install",   "uninstall", "upgrade"};

// One warning line per "--" argument that names no option: it is ignored like
// any other stray argument, but a mistyped option should not pass in silence.
void warnOfUnknownOptions() {
  for (const auto& warning : unknownOptionWarnings(commandLine())) err(warning + "\n");
}

// A hint line on standard error for a mistyped command word, as for a
// mistyped option: standard output keeps its line and the usage text.
void hintNearestCommand(std::string_view word) {
  if (const auto near = nearestName(word, commandWords)) {
    err(fmt::format("relay-server: did you mean '{}'?\n", *near));
  }
}

}  // namespace

int dispatch(const DaemonTimings& timings) {
  const auto& list = args();
  if (list.size() < 2) {
    printUsage();
    return 1;
  }
  const std::string& command = list[1];
  if (std::ranges::find(commandWords, command) != commandWords.end()) warnOfUnknownOptions();
  if (command == "run" || command == "start" || command == "restart") {
    if (const auto problem = checkValues(commandLine())) {
      err(*problem + "\n");
      return 2;
    }
  }
  if (command == "-h" || command == "help" || command == "--help") {
    printHelp();
  } else if (command == "-v" || command == "version" || command == "--version") {
    outf("relay-server version {}\n", settings::Version);
  } else if (command == "run" || (isTakingOver() && isForeground())) {
    // A new process of an upgrade runs the server whatever the foreground
    // command that started the old one: no "already running" check, no stop.
    runServer();
  } else if (command == "start") {
    startServer(timings);
  } else if (command == "stop") {
    stopServer(timings);
  } else if (command == "restart") {
    restartServer(timings);
  } else if (command == "upgrade") {
    return upgradeServer();
  } else if (command == "status") {
    showStatus();
  } else if (command == "log" || command == "logs") {
    showLogs();
  } else if (command == "install") {
    installAutoStart();
  } else if (command == "uninstall") {
    uninstallAutoStart();
  } else {
    outf("Unknown command: {}\n", command);
    hintNearestCommand(command);
    printUsage();
    return 1;
  }
  return 0;
}

}  // namespace relay::cli
