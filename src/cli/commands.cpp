/*
 * Maps each command word to a small handler with one shared signature, so that a caller can look a
 * word up, read the entry's flags and call its function pointer. The handlers pass the context's
 * runner, settings and timings on to the daemon, log, upgrade and auto-start code and give back an
 * exit status. Lookup, word list and usage lines are all drawn from the same constant table.
 */
#include "cli/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "cli/args.hpp"
#include "cli/autostart.hpp"
#include "cli/logs.hpp"
#include "cli/output.hpp"
#include "cli/upgrade.hpp"
#include "settings.hpp"

namespace relay::cli {
namespace {

int help(const CommandContext&) {
  printHelp();
  return 0;
}

int version(const CommandContext&) {
  outf("relay-server version {}\n", settings::Version);
  return 0;
}

// The daemon spawned by start enters here, since daemonArgs puts "run" first. The check for a live
// server in the work directory looks for that word too, so it can't be renamed here alone.
int run(const CommandContext& context) {
  context.runServer(context.settings);
  return 0;
}

// Failures end the process with status 1 inside startServer; a daemon that is merely slow to
// listen still gives 0.
int start(const CommandContext& context) {
  startServer(context.runServer, context.settings, context.timings);
  return 0;
}

int stop(const CommandContext& context) {
  stopServer(context.timings);
  return 0;
}

// Values are checked before this runs, so a bad option is refused while the old server is still
// up.
int restart(const CommandContext& context) {
  restartServer(context.runServer, context.settings, context.timings);
  return 0;
}

int status(const CommandContext&) {
  showStatus();
  return 0;
}

int logs(const CommandContext&) {
  showLogs();
  return 0;
}

int install(const CommandContext&) {
  installAutoStart();
  return 0;
}

int uninstall(const CommandContext&) {
  uninstallAutoStart();
  return 0;
}

// Unlike the other handlers, passes on the status of the work itself.
int upgrade(const CommandContext&) { return upgradeServer(); }

// The usage text's order first: a mistyped word's nearest command is the
// first of those equally near, and this order picks the same ones as ever.
constexpr std::array table{
    Command{.words = {"start"},
            .help = "Start the relay server (daemon mode by default)",
            .listing = Listing::usage,
            .checksValues = true,
            .run = start},
    Command{
        .words = {"stop"}, .help = "Stop the relay server", .listing = Listing::usage, .run = stop},
    Command{.words = {"restart"},
            .help = "Restart the relay server",
            .listing = Listing::usage,
            .checksValues = true,
            .run = restart},
    Command{.words = {"status"},
            .help = "Show server status",
            .listing = Listing::usage,
            .run = status},
    Command{.words = {"log", "logs"},
            .help = "Show server logs (tail -f)",
            .listing = Listing::usage,
            .run = logs},
    Command{.words = {"run"},
            .help = "Run in foreground (for debugging)",
            .listing = Listing::usage,
            .checksValues = true,
            .run = run},
    Command{.words = {"install"},
            .help = "Register auto-start on boot",
            .listing = Listing::usage,
            .run = install},
    Command{.words = {"uninstall"},
            .help = "Remove auto-start",
            .listing = Listing::usage,
            .run = uninstall},
    Command{.words = {"upgrade"},
            .help = "Hand the running server's listener and connections to a new process of its\n"
                    "            executable, cutting no transfer (SIGUSR2 does the same)",
            .listing = Listing::extra,
            .run = upgrade},
    Command{.words = {"-h", "help", "--help"}, .informational = true, .run = help},
    Command{.words = {"-v", "version", "--version"}, .informational = true, .run = version},
};

// Skips the unused slots: "start" fills one of its three, "log" and "logs" two.
std::vector<std::string_view> allWords() {
  std::vector<std::string_view> words;
  for (const auto& command : table) {
    for (const auto word : command.words) {
      if (!word.empty()) words.push_back(word);
    }
  }
  return words;
}

}  // namespace

std::span<const Command> commandTable() { return table; }

// An empty word would match the first entry's unused slots and yield "start", hence the extra
// test.
const Command* commandNamed(std::string_view word) {
  const auto found = std::ranges::find_if(table, [word](const Command& command) {
    return std::ranges::count(command.words, word) > 0;
  });
  return found == table.end() || word.empty() ? nullptr : &*found;
}

// Built on the first call and never changed, so the span stays valid.
std::span<const std::string_view> commandWords() {
  static const std::vector<std::string_view> words = allWords();
  return words;
}

// Nine columns fit "uninstall"; with the indent and the space, help begins at column 12, where
// upgrade's second line is indented to.
std::string commandListText(Listing listing) {
  std::string text;
  for (const auto& command : table) {
    if (command.listing == listing)
      text += fmt::format("  {:<9} {}\n", command.name(), command.help);
  }
  return text;
}

}  // namespace relay::cli
