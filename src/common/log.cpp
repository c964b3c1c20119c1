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
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace relay::log
