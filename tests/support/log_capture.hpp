// Log lines captured while a LogCapture lives, without their date and time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace relay::test {

class LogCapture {
 public:
  // onLine, if given, sees each message first, on the thread that logs it:
  // a test can hold that thread there, or throw from it.
  explicit LogCapture(std::function<void(std::string_view message)> onLine = {})
      : onLine_(std::move(onLine)) {
    log::setSink([this](std::string_view line) { add(line); });
  }
  ~LogCapture() { log::setSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  bool contains(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return findLocked(text).has_value();
  }

  // Waits until a line containing text appears; returns it.
  std::optional<std::string> waitFor(
      const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] { return (found = findLocked(text)).has_value(); });
    return found;
  }

  bool waitForLines(std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
  }

  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  void add(std::string_view line) {
    // "YYYY/MM/DD HH:MM:SS[.uuuuuu] message\n" -> "message"
    auto message = line.substr(line.find(' ', line.find(' ') + 1) + 1);
    if (message.ends_with('\n')) message.remove_suffix(1);
    if (onLine_) onLine_(message);
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
    changed_.notify_all();
  }

  std::optional<std::string> findLocked(const std::string& text) const {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return line;
    }
    return std::nullopt;
  }

  std::function<void(std::string_view)> onLine_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace relay::test
