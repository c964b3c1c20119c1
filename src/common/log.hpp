// The process-wide logger: one line per call, each written whole and in the
// order logged. Logging never waits on the output: lines are queued for a
// writer thread, and while the output is stalled and the queue is full they
// are dropped, counted, and announced by a "[log] dropped N lines" line.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace relay::log {

// How long the paths that end the process wait for queued lines to go out.
inline constexpr std::chrono::milliseconds exitFlushLimit{500};

// Lines carry "YYYY/MM/DD HH:MM:SS" by default; with microseconds on,
// ".uuuuuu" follows the seconds.
void setMicroseconds(bool on);

// Lines go to a sink when one is set (tests capture them): it is called on
// the thread that logs, under the logger's lock. An empty function restores
// the output.
void setSink(std::function<void(std::string_view line)> sink);

// The descriptor lines are written to; standard output unless set.
void setOutput(int fd);

void write(std::string_view message);

// Waits until every queued line is written, at most limit; false when the
// output did not take them in time.
bool flush(std::chrono::milliseconds limit);

// Writes the line, waits for it at most exitFlushLimit, then ends the
// process at once with status 1.
[[noreturn]] void fatal(std::string_view message);

template <typename... Args>
void printf(fmt::format_string<Args...> format, Args&&... args) {
  write(fmt::format(format, std::forward<Args>(args)...));
}

// "what: " and the text of an exception that ended a task. Never throws: a
// line that cannot be made or logged is skipped.
void exception(std::string_view what, const std::exception_ptr& error) noexcept;

// Text that came from a peer, made safe for one log line: control bytes
// (below 0x20, and 0x7f), the backslash, each byte of a C1 control
// (U+0080 to U+009F) and each byte that is not part of well-formed UTF-8
// become "\xNN"; printable ASCII and other characters are kept.
std::string escape(std::string_view text);

// Peer text that may be long: escaped, and past its first 200 bytes cut
// off and followed by "... (N bytes)", N the whole length.
std::string excerpt(std::string_view text);

// A room name for a log line: escaped, and past its first 64 bytes cut off
// and followed by "... (N bytes)", so that a name's share of each line the
// room logs stays small.
std::string roomName(std::string_view name);

}  // namespace relay::log
