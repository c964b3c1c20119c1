// The argument list, parsed once at program start from the option table into
// the CommandLine every command reads; the usage text and the lookups.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.hpp"

namespace relay::cli {

// Each valued option takes its first match in the whole list, argument 0 and
// the command word included: "name value" or "name=value"; a name in last
// place is passed over. A word taken as one option's value is still seen by
// the others. A flag is set by any word equal to one of its names.
CommandLine parseCommandLine(std::vector<std::string> words);

// Parses args and keeps the result for the life of the process.
void setArgs(std::vector<std::string> args);
const CommandLine& commandLine();
const std::vector<std::string>& args();

// The last element of a path: trailing slashes dropped, "." for an empty
// path, "/" for a path of slashes only.
std::string baseName(std::string_view path);

std::string usageText(std::string_view programName);
// The extra options of the table, one line each with its help, for after
// the usage text.
std::string extraOptionsText();
// One line after the options: the usage text's cluster examples need --peers.
std::string clusterModeNote();
// The commands beyond the usage text, after the options in the help.
std::string extraCommandsText();
// The usage text for the name of argument 0, in one write to standard output.
void printUsage();
// The same followed by the extra options.
void printHelp();

std::string getAddr();        // "-a", "--addr"; default ":8080"
std::string getPoolURL();     // "--pool"; default "none"
std::string getPublicAddr();  // "--public-addr"; default empty
// True when any argument equals "-f" or "--foreground".
bool isForeground();

// The typed settings of the command line, parsed once through the table,
// and the refusal line for the first option given with a bad value, in table
// order; nothing when every value is good.
struct ParsedSettings {
  Settings settings;
  std::optional<std::string> refusal;
};
ParsedSettings parseSettings(const CommandLine& line);
// The refusal line alone.
std::optional<std::string> checkValues(const CommandLine& line);

// The warning lines for the unknown "--" words, each naming the nearest
// option when one is close.
std::vector<std::string> unknownOptionWarnings(const CommandLine& line);

// The name in names nearest to word when it is close enough to be a likely
// typo of it (a small edit distance for the word's length).
std::optional<std::string_view> nearestName(std::string_view word,
                                            std::span<const std::string_view> names);

}  // namespace relay::cli
