// What relay-cat shows on standard error besides errors: a line while it
// waits, then a progress line (bytes each way, rate, time since pairing)
// redrawn a few times a second, and a summary line at the end. Only on a
// terminal; with -q, or when standard error is not a terminal, nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "client/copy.hpp"

namespace relay::client {

enum class Display {
  off,
  // Status and summary lines only: an interactive session (input and output
  // both on a terminal), where a redrawn line would overwrite what the user
  // types and reads.
  summary,
  live,
};

Display chooseDisplay(bool quiet, bool errorIsTerminal, bool inputIsTerminal,
                      bool outputIsTerminal);

// "512 B", "1.5 KiB", "3.0 MiB"...
std::string formatBytes(std::uint64_t bytes);
// "0:07", "12:34", "1:02:03"
std::string formatElapsed(std::chrono::milliseconds elapsed);
std::string progressLine(std::uint64_t sent, std::uint64_t received, double bytesPerSecond,
                         std::chrono::milliseconds elapsed);
std::string summaryLine(std::uint64_t sent, std::uint64_t received,
                        std::chrono::milliseconds elapsed);

class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressDisplay(Display mode, const Transfer& transfer, int fd, std::chrono::milliseconds period);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // assignment: "assigned by A to B", or "" when no assignment led here.
  void waiting(std::string_view room, std::string_view assignment = {});
  // Starts the clock, and the redrawn line in live mode.
  void paired();
  // The terminal now carries session data: the redrawn line clears itself
  // and stays away; the summary still comes at the end.
  void stepAside();
  // Clears the line and writes the summary.
  void finish();

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t total;
  };

  void tick();
  void stopTicker();
  void show(std::string_view text);
  double recentRate(Clock::time_point now, std::uint64_t total);

  const Display mode_;
  const Transfer& transfer_;
  const int fd_;
  const std::chrono::milliseconds period_;
  Clock::time_point pairedAt_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool live_ = false;
  bool lineShown_ = false;
  std::deque<Sample> samples_;
  std::thread ticker_;
};

}  // namespace relay::client
