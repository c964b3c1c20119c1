// Lines are formatted on the thread that logs them and queued; one writer
// thread takes them off the queue and writes them out, so no event loop ever
// waits on standard output. A reader that stalls (a full pipe) holds only
// the writer: the queue fills up to its bound, further lines are dropped and
// counted, and the first line queued again is preceded by a notice of how
// many were lost. Order and text of the lines that are written stay as
// logged. Paths that end the process flush with a time limit, so a stalled
// reader cannot hold up the exit either.
#include "common/log.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace relay::log {
namespace {

// Bytes of lines that may wait for the writer, those it is writing included.
constexpr std::size_t queueLimit = 1 << 20;
constexpr std::size_t excerptBytes = 200;
constexpr std::size_t roomNameBytes = 64;
// Lines come in bursts (a pairing logs five, on up to two threads): the writer,
// woken by the first, gathers the rest this long before it writes, so that a
// busy relay pays one wake-up and one write per burst, not per line. At a few
// hundred pairings a second a burst is one pairing's lines unless the wait
// spans several: 10 ms keeps the writer's four calls per write (the wake-up,
// its wait, this sleep, the write) to a fraction of a call per pairing.
constexpr auto gatherTime = std::chrono::milliseconds(10);

std::atomic<bool> microseconds{false};

struct Logger {
  std::mutex mutex;
  std::condition_variable queued;   // the writer waits for lines
  std::condition_variable written;  // flush waits for the queue to empty
  std::deque<std::string> lines;
  std::size_t bytes = 0;  // of lines queued or being written
  std::uint64_t dropped = 0;
  bool writing = false;
  pid_t writerProcess = 0;  // a child made by fork has no writer of its own
  int output = STDOUT_FILENO;
  std::function<void(std::string_view)> sink;
};

// Never destroyed: the writer thread may run on while the process exits.
Logger& logger() {
  static auto* instance = new Logger;
  return *instance;
}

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

// Whole, or until the output fails: the logger ignores its own write errors.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {  // an output left non-blocking by another program
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, -1);
      continue;
    }
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void writeLines() {
  auto& log = logger();
  std::unique_lock lock(log.mutex);
  for (;;) {
    log.queued.wait(lock, [&log] { return !log.lines.empty(); });
    lock.unlock();
    std::this_thread::sleep_for(gatherTime);
    lock.lock();
    std::string batch;
    for (const auto& line : log.lines) batch += line;
    log.lines.clear();
    const int output = log.output;
    log.writing = true;
    lock.unlock();
    writeAll(output, batch);
    lock.lock();
    log.writing = false;
    log.bytes -= batch.size();
    log.written.notify_all();
  }
}

// This process's ID without a system call per line; a child made by fork
// learns its own before fork returns.
std::atomic<pid_t> processId{0};

pid_t currentProcess() {
  [[maybe_unused]] static const bool watchingForks = [] {
    processId = ::getpid();
    ::pthread_atfork(nullptr, nullptr, [] { processId = ::getpid(); });
    return true;
  }();
  return processId.load(std::memory_order_relaxed);
}

// With the lock held. False when no thread could be started.
bool ensureWriter(Logger& log) {
  const pid_t self = currentProcess();
  if (log.writerProcess == self) return true;
  if (log.writerProcess != 0) {  // a child made by fork: its parent writes these
    log.lines.clear();
    log.bytes = 0;
    log.writing = false;
  }
  try {
    std::thread(writeLines).detach();
  } catch (const std::system_error&) {
    return false;
  }
  if (log.writerProcess == 0) std::atexit([] { flush(exitFlushLimit); });
  log.writerProcess = self;
  return true;
}

void enqueue(Logger& log, std::string line) {
  log.bytes += line.size();
  log.lines.push_back(std::move(line));
}

void emit(std::string line) {
  auto& log = logger();
  std::unique_lock lock(log.mutex);
  if (log.sink) {
    log.sink(line);
    return;
  }
  if (!ensureWriter(log)) {  // out of threads: write it here, as it comes
    writeAll(log.output, line);
    return;
  }
  std::string notice;
  if (log.dropped > 0) notice = formatLine(fmt::format("[log] dropped {} lines", log.dropped));
  if (log.bytes + notice.size() + line.size() > queueLimit) {
    ++log.dropped;
    return;
  }
  if (!notice.empty()) enqueue(log, std::move(notice));
  log.dropped = 0;
  enqueue(log, std::move(line));
  log.queued.notify_one();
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
  auto& log = logger();
  std::lock_guard lock(log.mutex);
  log.sink = std::move(newSink);
}

void setOutput(int fd) {
  auto& log = logger();
  std::lock_guard lock(log.mutex);
  log.output = fd;
}

void write(std::string_view message) { emit(formatLine(message)); }

bool flush(std::chrono::milliseconds limit) {
  auto& log = logger();
  std::unique_lock lock(log.mutex);
  if (log.writerProcess != currentProcess()) return log.lines.empty();
  return log.written.wait_for(lock, limit, [&log] { return log.lines.empty() && !log.writing; });
}

void fatal(std::string_view message) {
  emit(formatLine(message));
  flush(exitFlushLimit);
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

namespace {

std::string cutAfter(std::string_view text, std::size_t kept) {
  if (text.size() <= kept) return escape(text);
  return fmt::format("{}... ({} bytes)", escape(text.substr(0, kept)), text.size());
}

}  // namespace

std::string excerpt(std::string_view text) { return cutAfter(text, excerptBytes); }

std::string roomName(std::string_view name) { return cutAfter(name, roomNameBytes); }

void exception(std::string_view what, const std::exception_ptr& error) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log::printf("{}: {}", what, e.what());
    } catch (...) {
      log::printf("{}: unknown exception", what);
    }
  } catch (...) {
  }
}

}  // namespace relay::log
