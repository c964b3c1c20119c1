/*
 * Formats byte counts, times and rates, and shows them on a descriptor while a session runs. The
 * caller goes through waiting, paired and finish in that order, with stepAside at any point in
 * between; in live mode paired starts a thread that redraws one line per period from the shared
 * transfer counters. One mutex covers the flags, the samples and the writes, so a redraw never
 * falls in the middle of another message. The thread is joined before the summary is written, or
 * at the latest in the destructor.
 */
#include "client/progress.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>

#include "client/shown_text.hpp"

namespace relay::client {
namespace {

constexpr std::string_view clearLine = "\r\x1b[K";
constexpr auto rateWindow = std::chrono::seconds(1);

std::chrono::milliseconds since(ProgressDisplay::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ProgressDisplay::Clock::now() -
                                                               start);
}

}  // namespace

// A file as input with a terminal as output still gives live: the line is drawn until stepAside is
// called.
Display chooseDisplay(bool quiet, bool errorIsTerminal, bool inputIsTerminal,
                      bool outputIsTerminal) {
  if (quiet || !errorIsTerminal) return Display::off;
  if (inputIsTerminal && outputIsTerminal) return Display::summary;
  return Display::live;
}

std::string formatBytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::array units{"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 3145728 bytes start as 3072 KiB and become "3.0 MiB" after one division. The last unit is not
  // divided further, so huge counts stay in PiB.
  while (value >= 1024 && unit + 1 < units.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string formatElapsed(std::chrono::milliseconds elapsed) {
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // 3723 s give 1 hour, 62 % 60 = 2 minutes and 3 seconds, "1:02:03". Hours have no upper limit: a
  // day and an hour is "25:00:00".
  const auto hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
  return fmt::format("{}:{:02}", minutes, seconds);
}

std::string progressLine(std::uint64_t sent, std::uint64_t received, double bytesPerSecond,
                         std::chrono::milliseconds elapsed) {
  return fmt::format("sent {}, received {}, {}/s, {}", formatBytes(sent), formatBytes(received),
                     formatBytes(static_cast<std::uint64_t>(bytesPerSecond)),
                     formatElapsed(elapsed));
}

std::string summaryLine(std::uint64_t sent, std::uint64_t received,
                        std::chrono::milliseconds elapsed) {
  // The floor of one millisecond avoids a division by zero when a session ends at once: 500 bytes
  // in 0 ms count as 500000 B/s.
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  const double rate = static_cast<double>(sent + received) / seconds;
  return fmt::format("relay-cat: sent {}, received {} in {} ({}/s)", formatBytes(sent),
                     formatBytes(received), formatElapsed(elapsed),
                     formatBytes(static_cast<std::uint64_t>(rate)));
}

ProgressDisplay::ProgressDisplay(Display mode, const Transfer& transfer, int fd,
                                 std::chrono::milliseconds period)
    : mode_(mode), transfer_(transfer), fd_(fd), period_(period), pairedAt_(Clock::now()) {}

ProgressDisplay::~ProgressDisplay() { stopTicker(); }

void ProgressDisplay::waiting(std::string_view room, std::string_view assignment) {
  if (mode_ == Display::off) return;
  const std::string how = assignment.empty() ? "" : fmt::format(" ({})", assignment);
  std::lock_guard lock(mutex_);
  show(fmt::format("relay-cat: in room '{}'{}, waiting for a partner\n", shownText(room), how));
}

void ProgressDisplay::paired() {
  pairedAt_ = Clock::now();
  if (mode_ == Display::off) return;
  {
    std::lock_guard lock(mutex_);
    show("relay-cat: paired\n");
    live_ = mode_ == Display::live;
    // A starting point of zero bytes, so that the first redraw already has something to measure
    // from.
    samples_.push_back({pairedAt_, 0});
  }
  if (mode_ == Display::live) ticker_ = std::thread([this] { tick(); });
}

// Since the ticker draws only while holding the mutex, no line can appear once this returns. The
// ticker goes on waking, but skips its drawing.
void ProgressDisplay::stepAside() {
  std::lock_guard lock(mutex_);
  if (lineShown_) show(clearLine);
  lineShown_ = false;
  live_ = false;
}

void ProgressDisplay::finish() {
  stopTicker();
  if (mode_ == Display::off) return;
  std::lock_guard lock(mutex_);
  if (lineShown_) show(clearLine);
  lineShown_ = false;
  show(summaryLine(transfer_.sent, transfer_.received, since(pairedAt_)) + "\n");
}

void ProgressDisplay::tick() {
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex while it sleeps. It returns false when a period has passed, which
  // means a redraw, and true once stopping_ is set.
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    if (!live_) continue;
    const auto now = Clock::now();
    const std::uint64_t sent = transfer_.sent, received = transfer_.received;
    const double rate = recentRate(now, sent + received);
    // Overwrites the old line in place and then erases what a longer one left behind.
    show(fmt::format("\r{}\x1b[K", progressLine(sent, received, rate, since(pairedAt_))));
    lineShown_ = true;
  }
}

void ProgressDisplay::stopTicker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without the mutex, which the ticker needs to leave its wait. A second call, from the
  // destructor after finish, finds nothing to join.
  if (ticker_.joinable()) ticker_.join();
}

// The rate over about the last second, so the line follows changes.
double ProgressDisplay::recentRate(Clock::time_point now, std::uint64_t total) {
  samples_.push_back({now, total});
  while (samples_.size() > 2 && now - samples_[1].at >= rateWindow) samples_.pop_front();
  // With samples every 250 ms and now at 1.5 s, those at 0 and 0.25 s are dropped and the one at
  // 0.5 s is the base. In the first second the base is the moment of pairing.
  const auto& oldest = samples_.front();
  const double seconds = std::chrono::duration<double>(now - oldest.at).count();
  if (seconds <= 0) return 0;
  return static_cast<double>(total - oldest.total) / seconds;
}

// Standard error is unbuffered: one write per update, errors ignored.
void ProgressDisplay::show(std::string_view text) {
  // A short write continues with the rest. Callers hold the mutex.
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace relay::client
