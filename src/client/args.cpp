#include "client/args.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "common/hostport.hpp"
#include "protocol/protocol.hpp"
#include "relay/frame.hpp"

namespace relay::client {
namespace {

// What the longest request may carry after its prefix.
constexpr std::size_t maxRoomBytes = maxFramePayload - protocol::assignRequest.size();

// Applies an option: its value (empty for a flag) to parsed; an error text
// when the value is refused.
using Apply = std::string (*)(ParsedArgs& parsed, const std::string& value);

// One row of the option table. valueName is both the label in the usage text and the sign that a
// value follows, so an option with a value needs a label.
struct CatOption {
  std::string_view shortName;  // or empty
  std::string_view name;
  std::string_view valueName;  // empty for a flag
  std::string_view help;       // lines after the first start at the help column
  Apply apply;
  bool endsParsing = false;  // help and version: nothing after them is looked at

  bool takesValue() const { return !valueName.empty(); }
};

// The field is a template argument, so each instance is a plain function that fits the Apply
// pointer and the table can stay constexpr.
template <bool Options::*field>
std::string setFlag(ParsedArgs& parsed, const std::string&) {
  parsed.options.*field = true;
  return {};
}

// Help and version.
template <bool ParsedArgs::*field>
std::string setRequest(ParsedArgs& parsed, const std::string&) {
  parsed.*field = true;
  return {};
}

// The first one given counts.
template <std::optional<std::string> Options::*field>
std::string keepFirst(ParsedArgs& parsed, const std::string& value) {
  // Presence decides, not content: an empty value given first also counts, and a later one is
  // consumed but dropped.
  if (!(parsed.options.*field)) parsed.options.*field = value;
  return {};
}

std::string setTimeout(ParsedArgs& parsed, const std::string& value) {
  const auto timeout = parseSeconds(value);
  if (!timeout) {
    return fmt::format("invalid --timeout value '{}': expected a positive number of seconds",
                       value);
  }
  // Tested only after parsing, so a malformed second --timeout is still refused although its value
  // would not have counted.
  if (!parsed.options.timeout) parsed.options.timeout = timeout;
  return {};
}

// In the order of the usage text.
constexpr CatOption catOptions[] = {
    {"", "--assign", "", "ask HOST:PORT which relay of its cluster serves ROOM, use that",
     setFlag<&Options::assign>},
    {"", "--timeout", "SECONDS", "give up when no partner has joined within SECONDS", setTimeout},
    {"", "--password", "TEXT",
     "answer the relay's password request (visible to other\n"
     "local users in the process list: prefer --password-file)",
     keepFirst<&Options::password>},
    {"", "--password-file", "FILE", "read the password from FILE (less a final newline)",
     keepFirst<&Options::passwordFile>},
    {"", "--password-for-assigned", "",
     "also give the password to the relay --assign leads to\n"
     "(by default only HOST:PORT receives it)",
     setFlag<&Options::passwordForAssigned>},
    {"-q", "--quiet", "", "no progress display, only errors", setFlag<&Options::quiet>},
    {"-h", "--help", "", "this text", setRequest<&ParsedArgs::help>, true},
    {"", "--version", "", "print the version", setRequest<&ParsedArgs::version>, true},
};

// The option that arg names: a flag by one of its names exactly, a valued option
// also in the "--name=value" form.
const CatOption* findOption(std::string_view arg) {
  for (const auto& option : catOptions) {
    if (arg == option.name || (!option.shortName.empty() && arg == option.shortName)) {
      return &option;
    }
    // The "=" must follow the name directly: in "--password-file=x" the character after
    // "--password" is "-", so that row is passed over. A flag has no such form, and "--quiet=1"
    // ends up as an unknown option.
    if (option.takesValue() && arg.size() > option.name.size() && arg.starts_with(option.name) &&
        arg[option.name.size()] == '=') {
      return &option;
    }
  }
  return nullptr;
}

// "--name value" or "--name=value": the value, and how many arguments it took.
std::optional<std::pair<std::string, std::size_t>> takeValue(std::string_view name,
                                                             const std::vector<std::string>& args,
                                                             std::size_t i) {
  // args[i] must be what findOption matched for this name. Valued options in the table have no
  // short name; one given by a short name would differ from name here and be cut as if it had the
  // "=" form.
  const std::string& arg = args[i];
  if (arg == name) {
    // The next argument is taken whatever it looks like: "--password --quiet" makes "--quiet" the
    // password.
    if (i + 1 >= args.size()) return std::nullopt;
    return std::pair{args[i + 1], std::size_t{2}};
  }
  return std::pair{arg.substr(name.size() + 1), std::size_t{1}};
}

// "  -q, --quiet" or "  --timeout SECONDS", then the help from column 24; a
// label too long for the column stands on a line of its own.
std::string usageLines(const CatOption& option) {
  constexpr std::size_t helpColumn = 24;
  std::string label = option.shortName.empty()
                          ? std::string(option.name)
                          : fmt::format("{}, {}", option.shortName, option.name);
  if (option.takesValue()) label += fmt::format(" {}", option.valueName);
  std::string text = "  " + label;
  // At least two spaces must separate label and help. "  --password-file FILE" is 22 long and just
  // fits, since 22 + 2 is 24; "  --password-for-assigned" is 25 and gets its own line.
  if (text.size() + 2 > helpColumn) {
    text += '\n';
    text.append(helpColumn, ' ');
  } else {
    text.append(helpColumn - text.size(), ' ');
  }
  for (const char c : option.help) {
    text += c;
    if (c == '\n') text.append(helpColumn, ' ');
  }
  return text + '\n';
}

std::string checkPositionals(Options& options, const std::vector<std::string>& positionals) {
  if (positionals.size() != 2) return "expected HOST:PORT and ROOM";
  options.relay = positionals[0];
  options.room = positionals[1];
  const auto hostPort = splitHostPort(options.relay);
  if (!hostPort || hostPort->host.empty() || hostPort->port.empty()) {
    return fmt::format("not a HOST:PORT address: '{}'", options.relay);
  }
  options.host = hostPort->host;
  options.port = hostPort->port;
  if (options.room.size() > maxRoomBytes) {
    return fmt::format("room name too long ({} bytes, at most {})", options.room.size(),
                       maxRoomBytes);
  }
  return {};
}

ParsedArgs fail(ParsedArgs& parsed, std::string error) {
  parsed.error = std::move(error);
  return parsed;
}

}  // namespace

std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  double seconds = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  // The whole text must be used up: the fixed format reads "1e3" as 1 and stops at the "e", which
  // is refused here.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan", hence the test for finite. The upper bound keeps the
  // result within 1e12 milliseconds, which fits a long long.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) return std::nullopt;
  // Rounding up keeps a tiny positive time from becoming zero: 0.0001 s is 0.1 ms and gives 1 ms.
  const auto millis = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
  return millis;
}

ParsedArgs parseArgs(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  Options& options = parsed.options;
  std::vector<std::string> positionals;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg == "-" || !arg.starts_with('-')) {
      positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const CatOption* option = findOption(arg);
    if (option == nullptr) return fail(parsed, fmt::format("unknown option '{}'", arg));
    std::string value;
    if (option->takesValue()) {
      const auto taken = takeValue(option->name, args, i);
      if (!taken) return fail(parsed, fmt::format("option {} needs a value", option->name));
      value = taken->first;
      // The loop's own ++i covers one argument, so "--timeout 5" skips one more and "--timeout=5"
      // none.
      i += taken->second - 1;
    }
    if (auto error = option->apply(parsed, value); !error.empty()) {
      return fail(parsed, std::move(error));
    }
    // Leaves before the checks below, so "--help" alone does not complain about a missing
    // HOST:PORT. An error in an earlier argument has already returned.
    if (option->endsParsing) return parsed;
  }
  // Checked after the loop so that the order of the two options does not matter.
  if (options.password && options.passwordFile) {
    return fail(parsed, "give --password or --password-file, not both");
  }
  parsed.error = checkPositionals(options, positionals);
  return parsed;
}

std::string usageText() {
  std::string text =
      "Usage: relay-cat [options] HOST:PORT ROOM\n"
      "\n"
      "Meets a partner in ROOM on the relay at HOST:PORT, then copies standard input\n"
      "to the partner and what the partner sends to standard output.\n"
      "\n"
      "When standard input ends after at least one byte, relay-cat closes its sending\n"
      "side and the relay ends the session once everything sent has been delivered.\n"
      "When standard input is empty, relay-cat only receives until the relay closes.\n"
      "\n"
      "Options:\n";
  for (const auto& option : catOptions) text += usageLines(option);
  return text +
         "\n"
         "Exit status: 0 when the session ended cleanly, 1 on a failure, 2 on bad usage.\n";
}

std::span<const std::string_view> optionNames() {
  // Built on the first call and kept until the program ends, so the returned span stays valid; the
  // names themselves point into the table's string literals.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> list;
    for (const auto& option : catOptions) {
      if (!option.shortName.empty()) list.push_back(option.shortName);
      list.push_back(option.name);
    }
    return list;
  }();
  return names;
}

}  // namespace relay::client
