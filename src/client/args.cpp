#include "client/args.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "common/hostport.hpp"
#include "relay/frame.hpp"

namespace relay::client {
namespace {

// What the longest request may carry after its prefix.
constexpr std::size_t maxRoomBytes = maxFramePayload - std::string_view("assign:").size();

struct ValueOption {
  std::string_view name;
  std::optional<std::string> Options::*field;
};

constexpr ValueOption textOptions[] = {
    {"--password", &Options::password},
    {"--password-file", &Options::passwordFile},
};

// "--name value" or "--name=value": the value, and how many arguments it took.
std::optional<std::pair<std::string, int>> takeValue(std::string_view name,
                                                     const std::vector<std::string>& args,
                                                     std::size_t i) {
  const std::string& arg = args[i];
  if (arg == name) {
    if (i + 1 >= args.size()) return std::nullopt;
    return std::pair{args[i + 1], 2};
  }
  return std::pair{arg.substr(name.size() + 1), 1};
}

bool isOption(std::string_view arg, std::string_view name) {
  return arg == name ||
         (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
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
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) return std::nullopt;
  const auto millis = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
  return millis;
}

ParsedArgs parseArgs(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  Options& options = parsed.options;
  std::vector<std::string> positionals;
  bool seenTimeout = false;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg == "-" || !arg.starts_with('-')) {
      positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      return parsed;
    } else if (arg == "--version") {
      parsed.version = true;
      return parsed;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--assign") {
      options.assign = true;
    } else if (arg == "--password-for-assigned") {
      options.passwordForAssigned = true;
    } else if (isOption(arg, "--timeout")) {
      const auto value = takeValue("--timeout", args, i);
      if (!value) return fail(parsed, "option --timeout needs a value");
      const auto timeout = parseSeconds(value->first);
      if (!timeout) {
        return fail(parsed, fmt::format("invalid --timeout value '{}': expected a positive "
                                        "number of seconds",
                                        value->first));
      }
      if (!seenTimeout) options.timeout = timeout;
      seenTimeout = true;
      i += static_cast<std::size_t>(value->second - 1);
    } else {
      const ValueOption* match = nullptr;
      for (const auto& option : textOptions) {
        if (isOption(arg, option.name)) match = &option;
      }
      if (match == nullptr) return fail(parsed, fmt::format("unknown option '{}'", arg));
      const auto value = takeValue(match->name, args, i);
      if (!value) return fail(parsed, fmt::format("option {} needs a value", match->name));
      auto& field = options.*(match->field);
      if (!field) field = value->first;
      i += static_cast<std::size_t>(value->second - 1);
    }
  }
  if (options.password && options.passwordFile) {
    return fail(parsed, "give --password or --password-file, not both");
  }
  parsed.error = checkPositionals(options, positionals);
  return parsed;
}

std::string usageText() {
  return "Usage: relay-cat [options] HOST:PORT ROOM\n"
         "\n"
         "Meets a partner in ROOM on the relay at HOST:PORT, then copies standard input\n"
         "to the partner and what the partner sends to standard output.\n"
         "\n"
         "When standard input ends after at least one byte, relay-cat closes its sending\n"
         "side and the relay ends the session once everything sent has been delivered.\n"
         "When standard input is empty, relay-cat only receives until the relay closes.\n"
         "\n"
         "Options:\n"
         "  --assign              ask HOST:PORT which relay of its cluster serves ROOM, use that\n"
         "  --timeout SECONDS     give up when no partner has joined within SECONDS\n"
         "  --password TEXT       answer the relay's password request (visible to other\n"
         "                        local users in the process list: prefer --password-file)\n"
         "  --password-file FILE  read the password from the first line of FILE\n"
         "  --password-for-assigned\n"
         "                        also give the password to the relay --assign leads to\n"
         "                        (by default only HOST:PORT receives it)\n"
         "  -q, --quiet           no progress display, only errors\n"
         "  -h, --help            this text\n"
         "  --version             print the version\n"
         "\n"
         "Exit status: 0 when the session ended cleanly, 1 on a failure, 2 on bad usage.\n";
}

}  // namespace relay::client
