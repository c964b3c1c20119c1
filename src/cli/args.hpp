// The argument list and everything read from it: the usage text and the
// option lookups. The list is set once at program start and only read after.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay::cli {

void setArgs(std::vector<std::string> args);
const std::vector<std::string>& args();

// The last element of a path: trailing slashes dropped, "." for an empty
// path, "/" for a path of slashes only.
std::string baseName(std::string_view path);

std::string usageText(std::string_view programName);
// The usage text for the name of argument 0, in one write to standard output.
void printUsage();

// Each lookup scans the whole argument list afresh and takes the first match:
// "name value" or "name=value"; a name in last place is passed over.
// The value of a long option, "name value" or "name=value", first match.
std::optional<std::string> findOption(std::string_view name);

std::string getAddr();        // "-a", "--addr"; default ":8080"
std::string getPoolURL();     // "--pool"; default "none"
std::string getPublicAddr();  // "--public-addr"; default empty

// True when any argument equals "-f" or "--foreground".
bool isForeground();

// The refusal line for a public address that holds a port which is not 1 to
// 65535; nothing for an acceptable one (empty, a host or IPv6 address alone,
// or host:port).
std::optional<std::string> checkPublicAddr();

// Arguments after the command word that begin with "--" but are none of the
// known options: not a flag, not a valued option's name or "name=" form. The
// word after a valued option's name is its value and never counted.
std::vector<std::string> unknownLongOptions(std::span<const std::string_view> valued,
                                            std::span<const std::string_view> flags);

// The name in names nearest to word when it is close enough to be a likely
// typo of it (a small edit distance for the word's length).
std::optional<std::string_view> nearestName(std::string_view word,
                                            std::span<const std::string_view> names);

}  // namespace relay::cli
