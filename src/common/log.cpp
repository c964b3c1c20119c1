#include "common/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

namespace relay::log {
namespace {

std::mutex mutex;
std::function<void(std::string_view)> sink;  // guarded by mutex
std::atomic<bool> microseconds{false};
constexpr std::size_t excerptBytes = 200;

std::string header() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  auto text =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (microseconds.load(std::memory_order_relaxed)) {
    const auto sinceEpoch = now.time_since_epoch();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(
            sinceEpoch - std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch))
            .count();
    text += fmt::format(".{:06}", micros);
  }
  text += ' ';
  return text;
}

std::string formatLine(std::string_view message) {
  std::string line = header();
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the logger ignores its own write errors
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(const std::string& line) {
  std::lock_guard lock(mutex);
  if (sink) {
    sink(line);
  } else {
    writeAll(STDOUT_FILENO, line);
  }
}

// Printable ASCII but the backslash: it begins every escape, and escaped
// itself ("\x5c") it lets a client's literal "\x0a" be told from an
// escaped newline.
bool isPlainAscii(unsigned char byte) { return byte >= 0x20 && byte < 0x7f && byte != '\\'; }

// The length of the well-formed UTF-8 sequence at the start of text when it
// encodes a character that is not a C1 control (U+0080 to U+009F); 0 when
// the first byte has to be escaped. Overlong forms, surrogates and code
// points beyond U+10FFFF are not well-formed.
std::size_t printableSequence(std::string_view text) {
  const auto at = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    if (lead == 0xc2) low = 0xa0;  // C1 controls
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

void setMicroseconds(bool on) { microseconds.store(on, std::memory_order_relaxed); }

void setSink(std::function<void(std::string_view)> newSink) {
  std::lock_guard lock(mutex);
  sink = std::move(newSink);
}

void write(std::string_view message) { emit(formatLine(message)); }

void fatal(std::string_view message) {
  emit(formatLine(message));
  ::_exit(1);
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    const std::size_t kept = byte < 0x80 ? (isPlainAscii(byte) ? 1 : 0) : printableSequence(text);
    if (kept == 0) {
      out += fmt::format("\\x{:02x}", byte);
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, kept));
      text.remove_prefix(kept);
    }
  }
  return out;
}

std::string excerpt(std::string_view text) {
  if (text.size() <= excerptBytes) return escape(text);
  return fmt::format("{}... ({} bytes)", escape(text.substr(0, excerptBytes)), text.size());
}

}  // namespace relay::log
