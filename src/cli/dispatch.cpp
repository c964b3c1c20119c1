#include "cli/dispatch.hpp"

#include <fmt/format.h>

#include <string_view>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "upgrade/successor.hpp"

namespace relay::cli {
namespace {

// One warning line per "--" argument that names no option: it is ignored like
// any other stray argument, but a mistyped option should not pass in silence.
void warnOfUnknownOptions() {
  for (const auto& warning : unknownOptionWarnings(commandLine())) err(warning + "\n");
}

// A hint line on standard error for a mistyped command word, as for a
// mistyped option: standard output keeps its line and the usage text.
void hintNearestCommand(std::string_view word) {
  if (const auto near = nearestName(word, commandWords())) {
    err(fmt::format("relay-server: did you mean '{}'?\n", *near));
  }
}

}  // namespace

int dispatch(ServerRunner runServer, const DaemonTimings& timings) {
  const auto& list = args();
  if (list.size() < 2) {
    printUsage();
    return 1;
  }
  const std::string& word = list[1];
  const Command* command = commandNamed(word);
  if (command != nullptr) warnOfUnknownOptions();
  const bool checksValues = command != nullptr && command->checksValues;
  // A new process of an upgrade runs the server whatever the foreground
  // command that started the old one: no "already running" check, no stop.
  const bool takesOver = upgrade::isTakingOver() && isForeground();
  ParsedSettings parsed;
  if (checksValues || takesOver) parsed = parseSettings(commandLine());
  if (checksValues && parsed.refusal) {
    err(*parsed.refusal + "\n");
    return 2;
  }
  const CommandContext context{runServer, timings, parsed.settings};
  if (command != nullptr && command->informational) return command->run(context);
  if (takesOver) runServer(parsed.settings);
  if (command != nullptr) return command->run(context);
  outf("Unknown command: {}\n", word);
  hintNearestCommand(word);
  printUsage();
  return 1;
}

}  // namespace relay::cli
