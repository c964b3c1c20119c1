// The process-wide logger: one line per call, each written whole under one lock.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace relay::log {

// Lines carry "YYYY/MM/DD HH:MM:SS" by default; with microseconds on,
// ".uuuuuu" follows the seconds.
void setMicroseconds(bool on);

// Output goes to standard output unless a sink is set (tests capture lines).
// An empty function restores standard output.
void setSink(std::function<void(std::string_view line)> sink);

void write(std::string_view message);

// Writes the line, then ends the process at once with status 1.
[[noreturn]] void fatal(std::string_view message);

template <typename... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  write(fmt::format(format, std::forward<Args>(args)...));
}

// Text that came from a peer, made safe for one log line: control bytes
// (below 0x20, and 0x7f), the backslash, each byte of a C1 control
// (U+0080 to U+009F) and each byte that is not part of well-formed UTF-8
// become "\xNN"; printable ASCII and other characters are kept.
std::string escape(std::string_view text);

// Peer text that may be long: escaped, and past its first 200 bytes cut
// off and followed by "... (N bytes)", N the whole length.
std::string excerpt(std::string_view text);

}  // namespace relay::log
