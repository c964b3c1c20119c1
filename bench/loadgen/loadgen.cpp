// Load generator for relay-server and, in raw mode, for any plain TCP
// forwarder or a direct loopback connection.
//
// A pair is two connections, A and B, whose bytes meet in the middle
// process. With the handshake (the default), A and B name the same room on
// the relay. In raw mode (--raw ADDR) the generator listens on ADDR itself:
// A connects to --target and B is the connection the forwarder opens to ADDR
// (with --target equal to ADDR there is no middle process at all).
//
// Every mode prints one line of key=value fields on standard output.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Makes co_await hand back the error next to the byte count instead of throwing, so each coroutine
// decides by itself whether an error ends the whole run or only that coroutine.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// May be called from any thread while others still run: _Exit runs no destructors and no exit
// handlers, so joinable threads and open sockets are left to the kernel. It does not flush stdio
// either, hence the explicit flush, which keeps figures already printed.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "relay-loadgen: %s\n", message.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------------------
// Options

struct Options {
  std::string mode;
  std::string target = "127.0.0.1:8080";
  std::string raw;         // empty: relay handshake
  std::vector<long> pids;  // middle process(es) to sample; none: no sampling
  // The total for one direction over all pairs, not per pair; --bidir moves this much again the
  // other way.
  std::uint64_t bytes = 1ULL << 30;
  unsigned pairs = 1;
  bool bidir = false;
  unsigned samples = 20000;
  // Warm-up rounds come on top of --samples: the defaults make 1000 + 20000 = 21000 round trips,
  // of which the last 20000 are timed.
  unsigned warmup = 1000;
  std::size_t size = 64;
  double duration = 2.0;
  unsigned workers = 8;
  unsigned count = 1000;
  // In rate mode this is the time left out before the measured window; in the idle modes it is the
  // measured window itself.
  double settle = 4.0;
  // Event loops for the throughput and rate modes, each run by one thread of its own.
  unsigned threads = 2;
  // Seconds for the whole run, set-up and hold included, since the alarm is set once before the
  // mode starts. A longer --hold needs a longer --timeout too.
  unsigned timeout = 300;
  double hold = 0;        // seconds the crowd stays after its figures (idle modes)
  std::string readyFile;  // created once the crowd's figures are out
  double maxGap = 0;      // longest keep-alive gap allowed; 0: any
  std::string source;     // loopback address the clients connect from; empty: any
};

const char* const usageText =
    "usage: relay-loadgen MODE [options]\n"
    "modes:\n"
    "  throughput    pairs stream --bytes in all, one way (or both with --bidir)\n"
    "  latency       one pair, --size-byte ping-pong, --samples round trips\n"
    "  pairing       --workers loops of: connect A, room, ok, connect B, room,\n"
    "                ok, paired on both, B ends, the relay closes both (raw:\n"
    "                connect, 8 bytes there and back through the forwarder,\n"
    "                close) for --duration seconds\n"
    "  idle-waiting  --count first clients wait in their rooms (relay only)\n"
    "  idle-pairs    --count pairs set up and left idle\n"
    "  rate          --pairs stream one way without end; each pair's bytes\n"
    "                received are counted over --duration seconds after\n"
    "                --settle seconds (for a relay with rate limits)\n"
    "  idle modes, to pair or measure beside a crowd held by this process:\n"
    "    --hold S          after the figures, keep the crowd S more seconds\n"
    "                      (SIGTERM or SIGINT ends the hold early) and print\n"
    "                      a mode=hold line; fails if a connection was lost\n"
    "    --ready-file PATH created once the figures are printed\n"
    "    --max-gap S       fail if a waiting client's keep-alive bytes come\n"
    "                      more than S seconds apart\n"
    "options:\n"
    "  --target HOST:PORT  where A (and, with the handshake, B) connects\n"
    "  --raw HOST:PORT     no handshake; B is accepted here\n"
    "  --source ADDR       loopback address the clients connect from (e.g.\n"
    "                      127.0.0.2 for a crowd beside work from 127.0.0.1)\n"
    "  --pid PID[,PID...]  middle process: RSS and CPU are read from /proc/PID\n"
    "                      (summed over every PID, e.g. a master and its workers)\n"
    "  --bytes N --pairs N --bidir --samples N --warmup N --size N --duration S\n"
    "  --workers N --count N --settle S --threads N --timeout S\n";

// "12,34" gives {12, 34}, and an empty text gives an empty list, which turns sampling off. An item
// that does not start with a number makes stol throw, and main turns that into a fatal message.
std::vector<long> parsePids(const std::string& text) {
  std::vector<long> pids;
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) pids.push_back(std::stol(item));
  return pids;
}

// Takes a number, fractions allowed, and an optional binary suffix: "1.5M" parses as 1.5, the rest
// "M" multiplies it by 1048576, and the result is 1572864. A fraction of a byte left at the end is
// cut off.
std::uint64_t parseSize(const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  const std::string suffix(end);
  if (suffix == "K" || suffix == "KiB")
    value *= 1024.0;
  else if (suffix == "M" || suffix == "MiB")
    value *= 1024.0 * 1024.0;
  else if (suffix == "G" || suffix == "GiB")
    value *= 1024.0 * 1024.0 * 1024.0;
  else if (!suffix.empty())
    die("bad size: " + text);
  return static_cast<std::uint64_t>(value);
}

// The mode is stored unchecked; main compares it with the known names and prints the usage text
// when none fits. Later options overwrite earlier ones of the same name.
Options parseOptions(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(usageText, stderr);
    std::exit(2);
  }
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    // The one option without a value, so it is handled before the check that another argument
    // follows.
    if (name == "--bidir") {
      o.bidir = true;
      continue;
    }
    if (i + 1 >= argc) die("missing value for " + name);
    const std::string value = argv[++i];
    // Converts only when a numeric option calls it, so text values never pass through stoul. A
    // value that is no number throws, which main reports.
    const auto number = [&] { return static_cast<unsigned>(std::stoul(value)); };
    if (name == "--target")
      o.target = value;
    else if (name == "--raw")
      o.raw = value;
    else if (name == "--pid")
      o.pids = parsePids(value);
    else if (name == "--bytes")
      o.bytes = parseSize(value);
    else if (name == "--pairs")
      o.pairs = number();
    else if (name == "--samples")
      o.samples = number();
    else if (name == "--warmup")
      o.warmup = number();
    else if (name == "--size")
      o.size = parseSize(value);
    else if (name == "--duration")
      o.duration = std::stod(value);
    else if (name == "--workers")
      o.workers = number();
    else if (name == "--count")
      o.count = number();
    else if (name == "--settle")
      o.settle = std::stod(value);
    else if (name == "--threads")
      o.threads = number();
    else if (name == "--timeout")
      o.timeout = number();
    else if (name == "--hold")
      o.hold = std::stod(value);
    else if (name == "--ready-file")
      o.readyFile = value;
    else if (name == "--max-gap")
      o.maxGap = std::stod(value);
    else if (name == "--source")
      o.source = value;
    else
      die("unknown option " + name);
  }
  // Later code relies on these: pairs and threads are divisors and moduli, and the rate summary
  // takes the smallest and largest of a list with one entry per pair.
  if (o.pairs == 0 || o.workers == 0 || o.threads == 0 || o.size == 0) die("counts must be > 0");
  return o;
}

// Splits at the last colon because an IPv6 address has colons of its own: "[::1]:8080" gives the
// host "[::1]", then "::1" without its brackets, and port 8080. Names are not resolved, so
// "localhost" is refused.
tcp::endpoint parseEndpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) die("address without port: " + text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  error_code error;
  const auto address = asio::ip::make_address(host, error);
  if (error) die("not a numeric address: " + text);
  // Keeps the generated load on this machine; --target, --raw and --source all pass through here.
  if (!address.is_loopback()) die("only loopback addresses are allowed: " + text);
  return {address, static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)))};
}

// ---------------------------------------------------------------------------
// The middle process, seen through /proc

struct ProcessProbe {
  std::vector<long> pids;

  bool active() const { return !pids.empty(); }

  // Resident set in KiB summed over the processes, or -1 without one.
  long rssKiB() const {
    // The -1 is a marker, not a size. Callers may still subtract two such values, but they print
    // the result only when active() is true.
    if (!active()) return -1;
    long sum = 0;
    for (long pid : pids) sum += rssKiBOf(pid);
    return sum;
  }

  // User plus system CPU seconds of every thread of every process, or -1.
  double cpuSeconds() const {
    if (!active()) return -1;
    double sum = 0;
    for (long pid : pids) sum += cpuSecondsOf(pid);
    return sum;
  }

 private:
  // Reads the line "VmRSS:   1234 kB": substr(6) drops the label, and stol skips the blanks and
  // stops at the unit, giving 1234. A process that has gone leaves nothing to read, which ends the
  // run.
  static long rssKiBOf(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    die("cannot read the RSS of process " + std::to_string(pid));
  }

  static double cpuSecondsOf(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so fields are counted from the last ')' in the text rather than from its start.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
      die("cannot read the CPU time of process " + std::to_string(pid));
    // Skips the parenthesis and the blank after it, so that the first field read is the state,
    // field 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the command: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
      if (index == 14) utime = std::stoull(field);
      if (index == 15) stime = std::stoull(field);
    }
    // The kernel counts in clock ticks: utime 150 and stime 50 at 100 ticks a second make 2.0
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
};

// Samples the RSS every few milliseconds while it lives; keeps the peak.
class PeakSampler {
 public:
  // Keeps a reference, so the probe must outlive the sampler. Without a process to sample no
  // thread is started, and finish() returns the initial -1.
  explicit PeakSampler(const ProcessProbe& probe) : probe_(probe) {
    if (!probe_.active()) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        // Load, compare and store are separate steps, which is enough because this thread is the
        // only writer until finish() has joined it.
        peak_ = std::max(peak_.load(), probe_.rssKiB());
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~PeakSampler() { finish(); }
  // Takes one last sample after the join, so growth since the thread's last reading is not missed.
  // The destructor calls it again after an explicit call: joinable() guards the second join, but
  // the sample is repeated, so the process must still exist then.
  long finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (probe_.active()) peak_ = std::max(peak_.load(), probe_.rssKiB());
    return peak_;
  }

 private:
  const ProcessProbe& probe_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{-1};
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Sockets and the handshake (blocking, for set-up)

void tune(tcp::socket& socket) {
  // Without this, small frames and ping-pong messages could be held back until earlier data is
  // acknowledged, and the timings would show that delay.
  socket.set_option(tcp::no_delay(true));
  // A middle process that stalls must not hang the benchmark: plain calls
  // give up after this; Asio's blocking calls wait on, and --timeout ends them.
  const timeval limit{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Closes with a reset: no TIME_WAIT left behind by thousands of idle sockets.
void resetClose(tcp::socket& socket) {
  const linger off{1, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
  // A failed close changes nothing for the caller, which is done with the socket, so the error is
  // dropped.
  error_code ignored;
  socket.close(ignored);
}

// With a source address, the port is chosen at connect time for that address
// alone: a crowd from its own loopback address leaves the ports to the target
// from 127.0.0.1 free, so that connections beside it are not slowed by the
// kernel's search for a free one.
tcp::socket connectTo(asio::io_context& io, const tcp::endpoint& endpoint,
                      const std::optional<asio::ip::address>& source = std::nullopt) {
  tcp::socket socket(io);
  error_code error;
  if (source) {
    // Opened by hand because the option and the bind must both come before connect. Without a
    // source address, connect opens the socket itself.
    socket.open(endpoint.protocol());
    const int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    socket.bind({*source, 0}, error);
    if (error) die("bind " + source->to_string() + ": " + error.message());
  }
  socket.connect(endpoint, error);
  if (error) die("connect " + endpoint.address().to_string() + ": " + error.message());
  tune(socket);
  return socket;
}

// A frame is a four-byte length, highest byte first, then the payload: five bytes of payload go
// out after 00 00 00 05. Header and payload are handed over as one buffer sequence, so that with
// no_delay set they need not leave as two small packets.
void writeFrame(tcp::socket& socket, const std::string& payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  const std::array<unsigned char, 4> header{
      static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
      static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(payload)};
  error_code error;
  asio::write(socket, buffers, error);
  if (error) die("write frame: " + error.message());
}

// The next frame; keep-alive bytes (0x01) where a header would begin are skipped.
// Nothing past the frame is consumed: in throughput mode the stream follows.
std::string readFrame(tcp::socket& socket) {
  // Usually the whole frame is there already: peek, then take exactly it.
  std::array<unsigned char, 64> peeked{};
  // Peeking consumes nothing, so if the call fails or sees only part of a frame, the slow path
  // below starts from the same byte and reports any lasting error.
  const ssize_t seen = ::recv(socket.native_handle(), peeked.data(), peeked.size(), MSG_PEEK);
  if (seen > 0) {
    const auto n = static_cast<std::size_t>(seen);
    std::size_t skip = 0;
    while (skip < n && peeked[skip] == 0x01) ++skip;
    // With 01 01 00 00 00 02 6f 6b waiting, skip is 2 and n is 8: the header fits, size is 2, and
    // exactly 2 + 4 + 2 = 8 bytes are taken, returning "ok".
    if (n >= skip + 4) {
      const std::uint32_t size = (std::uint32_t{peeked[skip]} << 24) |
                                 (std::uint32_t{peeked[skip + 1]} << 16) |
                                 (std::uint32_t{peeked[skip + 2]} << 8) | peeked[skip + 3];
      // The peek holds 64 bytes, so a payload of up to 60 can come this way when no keep-alive
      // precedes it. Longer frames and a length of zero are left to the slow path, which also
      // checks the length.
      if (size > 0 && n >= skip + 4 + size) {
        const ssize_t taken = ::recv(socket.native_handle(), peeked.data(), skip + 4 + size, 0);
        if (taken != static_cast<ssize_t>(skip + 4 + size)) die("read frame: short read");
        return std::string(reinterpret_cast<const char*>(peeked.data() + skip + 4), size);
      }
    }
  }
  std::array<unsigned char, 4> header{};
  error_code error;
  // A keep-alive cannot be mistaken for a header: lengths over 4096 are refused, so a valid header
  // starts with 0x00. Reading one byte at a time here avoids taking part of the frame along with
  // the keep-alives.
  do {
    asio::read(socket, asio::buffer(header.data(), 1), error);
    if (error) die("read frame: " + error.message());
  } while (header[0] == 0x01);
  asio::read(socket, asio::buffer(header.data() + 1, 3), error);
  if (error) die("read frame: " + error.message());
  const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                             (std::uint32_t{header[2]} << 8) | header[3];
  // Checked before the payload is allocated, so that a stray value in the stream cannot ask for
  // gigabytes.
  if (size == 0 || size > 4096) die("bad frame length " + std::to_string(size));
  std::string payload(size, '\0');
  asio::read(socket, asio::buffer(payload), error);
  if (error) die("read frame: " + error.message());
  return payload;
}

// Reads the one frame expected next (keep-alive bytes before it allowed) in
// as few reads as possible, and never past it.
void expectFrame(tcp::socket& socket, const std::string& wanted) {
  // Reads as many bytes as the frame has, then makes up for keep-alives found in front. For "ok"
  // the size is 6: from 01 00 00 00 02 6f 6b the first read stops before 6b, one byte is dropped,
  // and one more is read.
  const std::size_t size = 4 + wanted.size();
  std::string frame(size, '\0');
  error_code error;
  asio::read(socket, asio::buffer(frame), error);
  if (error) die("read frame: " + error.message());
  std::size_t keepAlives = 0;
  while (keepAlives < size && frame[keepAlives] == '\x01') ++keepAlives;
  if (keepAlives > 0) {
    frame.erase(0, keepAlives);
    // More keep-alive bytes may follow those: take the slow path for them.
    if (frame.empty()) {
      // Only keep-alives were read and nothing of the frame, so readFrame can start at the current
      // position and skip however many more there are.
      const auto got = readFrame(socket);
      if (got != wanted) die("expected \"" + wanted + "\", got \"" + got + "\"");
      return;
    }
    // A byte other than 0x01 has been seen, so the header has begun and no keep-alive can stand
    // between the bytes still to come. The frame lacks exactly as many bytes as were dropped.
    std::string rest(keepAlives, '\0');
    asio::read(socket, asio::buffer(rest), error);
    if (error) die("read frame: " + error.message());
    frame += rest;
  }
  const auto length = static_cast<std::uint32_t>(wanted.size());
  const std::string header{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                           static_cast<char>(length >> 8), static_cast<char>(length)};
  // Compares the length along with the payload, so a longer frame that merely starts with the
  // wanted text fails as well.
  if (frame != header + wanted) die("expected \"" + wanted + "\", got other bytes");
}

// The relay ended the connection, with nothing more before the end.
void expectEnd(tcp::socket& socket) {
  // One byte is enough to tell the cases apart: data leaves the error empty and a reset sets
  // another one, and neither equals eof.
  char byte = 0;
  error_code error;
  socket.read_some(asio::buffer(&byte, 1), error);
  if (error != asio::error::eof) die("expected the end of the stream: " + error.message());
}

// The process number keeps generators running at the same time apart, and the atomic counter keeps
// the pairing workers of one process apart: the third room of process 4242 is "bench-4242-2".
std::string uniqueRoom() {
  static std::atomic<std::uint64_t> next{0};
  return "bench-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

// Each socket stays tied to the io_context it was made with, and the two may differ. The contexts
// must outlive the pair, so callers declare them first.
struct Pair {
  tcp::socket a;
  tcp::socket b;
};

// Sets up pairs one at a time, so that in raw mode the accepted connection
// is the forwarder's side of the one just opened.
class PairMaker {
 public:
  explicit PairMaker(const Options& options) : target_(parseEndpoint(options.target)) {
    // Adds a port only to go through parseEndpoint's checks. An unbracketed "::1" works too, since
    // "::1:0" is split at its last colon.
    if (!options.source.empty()) source_ = parseEndpoint(options.source + ":0").address();
    if (!options.raw.empty()) {
      backend_.emplace(backendIo_);
      const auto endpoint = parseEndpoint(options.raw);
      backend_->open(endpoint.protocol());
      // Lets a new run listen on the same address while connections of the previous one are still
      // in TIME_WAIT.
      backend_->set_option(tcp::acceptor::reuse_address(true));
      backend_->bind(endpoint);
      backend_->listen(4096);
      // On a listening socket the receive timeout bounds the wait in accept, which matters to the
      // plain accept4 calls that pairing makes on this listener.
      const timeval limit{30, 0};
      ::setsockopt(backend_->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
  }

  // Must be true before backend() is called, because the acceptor exists only in raw mode.
  bool raw() const { return backend_.has_value(); }
  tcp::acceptor& backend() { return *backend_; }
  const tcp::endpoint& target() const { return target_; }

  // A waits in a room of its own; returns A after "ok".
  tcp::socket firstClient(asio::io_context& io, const std::string& room) {
    auto a = connectTo(io, target_, source_);
    writeFrame(a, std::string(relay::protocol::roomRequest) + room);
    expectFrame(a, std::string(relay::protocol::ok));
    return a;
  }

  // With the handshake, several threads may call this at once, since each call has its own room.
  // In raw mode they must not: accept takes whichever connection comes next. The pairing workers
  // therefore make their raw connections without it.
  Pair make(asio::io_context& ioA, asio::io_context& ioB) {
    if (raw()) {
      // Connecting first works on a single thread even when target and raw address are the same,
      // because the kernel completes the connection from the listen queue before accept is called.
      auto a = connectTo(ioA, target_, source_);
      error_code error;
      tcp::socket b(ioB);
      backend_->accept(b, error);
      if (error) die("accept: " + error.message());
      tune(b);
      return {std::move(a), std::move(b)};
    }
    const auto room = uniqueRoom();
    // A's "ok" has been read before B connects, so A is the first in the room and B the one who
    // completes the pair.
    auto a = firstClient(ioA, room);
    auto b = connectTo(ioB, target_, source_);
    writeFrame(b, std::string(relay::protocol::roomRequest) + room);
    // A has had its "ok" already, so one frame is left for A and two for B. All of them must be
    // consumed here: the next byte on either socket is then the start of the peer's stream.
    expectFrame(b, std::string(relay::protocol::ok));
    expectFrame(b, std::string(relay::protocol::paired));
    expectFrame(a, std::string(relay::protocol::paired));
    return {std::move(a), std::move(b)};
  }

 private:
  tcp::endpoint target_;
  std::optional<asio::ip::address> source_;
  // Declared before the acceptor that uses it, so that it is destroyed after it.
  asio::io_context backendIo_;
  std::optional<tcp::acceptor> backend_;
};

// ---------------------------------------------------------------------------
// The stream pattern: 4 KiB blocks, each an 8-byte block number (mixed with
// the stream's seed) followed by a fixed pseudo-random body. A lost,
// repeated, reordered or altered byte fails the check on receipt.

constexpr std::size_t blockSize = 4096;
// A multiple of the block size, 64 blocks, so that each full chunk ends on a block boundary and
// the next one starts at an offset fillPattern accepts.
constexpr std::size_t chunkSize = 256 * 1024;

const std::array<unsigned char, blockSize>& blockBody() {
  // Built once, on first use; the language makes that initialisation safe when several loops get
  // here together, and afterwards the body is only read.
  static const auto body = [] {
    std::array<unsigned char, blockSize> bytes{};
    // Must not be zero: the shifts and exclusive-ors below would then give zero for ever, and the
    // body could not reveal moved bytes.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (auto& byte : bytes) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<unsigned char>(state >> 32);
    }
    return bytes;
  }();
  return body;
}

// The seed makes equal block numbers of two streams differ, so data crossing from one pair to
// another is noticed. Seed 0 leaves the number as it is; block 0 of seed 1 starts b3 01 00 00 00
// 01. Shifting fixes the byte order whatever the host's.
std::array<unsigned char, 8> blockHeader(std::uint64_t block, std::uint64_t seed) {
  std::array<unsigned char, 8> header{};
  const std::uint64_t value = block ^ (seed * 0x100000001b3ULL);
  for (std::size_t i = 0; i < 8; ++i) header[i] = static_cast<unsigned char>(value >> (8 * i));
  return header;
}

// Fills buffer with the stream from offset (a multiple of the block size).
void fillPattern(unsigned char* buffer, std::size_t size, std::uint64_t offset, std::uint64_t seed,
                 bool bodyReady) {
  for (std::size_t at = 0; at < size; at += blockSize) {
    const std::size_t n = std::min(blockSize, size - at);
    // With bodyReady the buffer still holds the bodies of an earlier fill, and only eight bytes
    // per block change: 512 bytes for a full chunk instead of 256 KiB, which keeps the sender's
    // own cost low.
    if (!bodyReady) std::memcpy(buffer + at, blockBody().data(), n);
    const auto header = blockHeader((offset + at) / blockSize, seed);
    std::memcpy(buffer + at, header.data(), std::min<std::size_t>(8, n));
  }
}

// Accepts any split, since a read may end in mid-block. Offset 4100 with 5000 bytes: the first
// round checks the last 4 header bytes of block 1 and 4088 of its body, then the second starts at
// 8192 with 8 header bytes and 900 of the body.
bool matchesPattern(const unsigned char* data, std::size_t size, std::uint64_t offset,
                    std::uint64_t seed) {
  while (size > 0) {
    const std::size_t inBlock = offset % blockSize;
    const std::size_t n = std::min(blockSize - inBlock, size);
    std::size_t done = 0;
    if (inBlock < 8) {
      const auto header = blockHeader(offset / blockSize, seed);
      done = std::min<std::size_t>(8 - inBlock, n);
      if (std::memcmp(data, header.data() + inBlock, done) != 0) return false;
    }
    if (std::memcmp(data + done, blockBody().data() + inBlock + done, n - done) != 0) return false;
    data += n;
    offset += n;
    size -= n;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Streaming

struct StreamRun {
  // Must hold the full number of receivers before any loop runs, or an early finisher could bring
  // it to zero too soon.
  std::atomic<unsigned> receiversLeft{0};
  Clock::time_point finished;
  std::mutex finishedMutex;
};

awaitable<void> sendStream(tcp::socket& socket, std::uint64_t total, std::uint64_t seed) {
  std::vector<unsigned char> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, total)));
  bool bodyReady = false;
  for (std::uint64_t offset = 0; offset < total;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - offset));
    fillPattern(buffer.data(), n, offset, seed, bodyReady);
    bodyReady = true;
    auto [error, written] =
        co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asTuple);
    if (error) die("send: " + error.message());
    // On success async_write has sent all n bytes, so the offset stays a multiple of the block
    // size until the last, possibly shorter, chunk.
    offset += written;
  }
}

awaitable<void> receiveStream(tcp::socket& socket, std::uint64_t total, std::uint64_t seed,
                              StreamRun& run) {
  std::vector<unsigned char> buffer(chunkSize);
  // Ends at the expected total without waiting for the end of the stream, because the connections
  // stay open until throughput closes them. A peer that closes early shows up as an error in the
  // read and ends the run.
  for (std::uint64_t offset = 0; offset < total;) {
    auto [error, got] = co_await socket.async_read_some(asio::buffer(buffer), asTuple);
    if (error) {
      die("receive after " + std::to_string(offset) + " of " + std::to_string(total) +
          " bytes: " + error.message());
    }
    if (offset + got > total) die("received more bytes than were sent");
    if (!matchesPattern(buffer.data(), got, offset, seed)) {
      die("corrupt data near byte " + std::to_string(offset) + " of stream " +
          std::to_string(seed));
    }
    offset += got;
  }
  // The decrement is atomic, so exactly one receiver sees zero, and it comes last. Its time is
  // taken after its final bytes were checked, so the measured span includes the verification.
  if (--run.receiversLeft == 0) {
    std::lock_guard lock(run.finishedMutex);
    run.finished = Clock::now();
  }
}

// Completion handler for the spawned coroutines. An exception leaves run() on a loop thread, where
// nothing catches it, and so ends the process instead of being lost.
void rethrow(const std::exception_ptr& error) {
  if (error) std::rethrow_exception(error);
}

// Rate: every pair streams one way for as long as the run lasts; the bytes
// each receiver gets in the measured window give the pair's rate.
awaitable<void> sendEndless(tcp::socket& socket, std::uint64_t seed) {
  std::vector<unsigned char> buffer(chunkSize);
  bool bodyReady = false;
  for (std::uint64_t offset = 0;;) {
    fillPattern(buffer.data(), buffer.size(), offset, seed, bodyReady);
    bodyReady = true;
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(buffer), asTuple);
    if (error) co_return;
    offset += written;
  }
}

awaitable<void> countReceived(tcp::socket& socket, std::uint64_t seed,
                              std::atomic<std::uint64_t>& received) {
  std::vector<unsigned char> buffer(chunkSize);
  for (std::uint64_t offset = 0;;) {
    auto [error, got] = co_await socket.async_read_some(asio::buffer(buffer), asTuple);
    if (error) co_return;
    if (!matchesPattern(buffer.data(), got, offset, seed)) die("corrupt data in rate stream");
    offset += got;
    // The running total has a single writer, so a plain store will do. Relaxed order is enough
    // because the reader takes nothing but this number from it.
    received.store(offset, std::memory_order_relaxed);
  }
}

int rate(const Options& o) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // The hint of 1 is a promise that a single thread runs each loop; the thread creation below
  // keeps it.
  for (unsigned i = 0; i < o.threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  PairMaker maker(o);
  std::vector<Pair> pairs;
  for (unsigned i = 0; i < o.pairs; ++i) {
    // Puts the two ends on neighbouring loops: with two threads, pair 0 sends on loop 0 and
    // receives on loop 1, and pair 1 the other way round. One thread gets both ends.
    pairs.push_back(maker.make(*loops[i % o.threads], *loops[(i + 1) % o.threads]));
  }
  // Sized once, because atomics cannot be moved and the coroutines keep references to them.
  std::vector<std::atomic<std::uint64_t>> received(o.pairs);
  for (unsigned i = 0; i < o.pairs; ++i) {
    // Spawned only after the last pair was added: the coroutines hold references into the vector,
    // which a later push_back could move.
    asio::co_spawn(*loops[(i + 1) % o.threads], countReceived(pairs[i].b, i, received[i]), rethrow);
    asio::co_spawn(*loops[i % o.threads], sendEndless(pairs[i].a, i), rethrow);
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });

  const auto snapshot = [&] {
    std::vector<std::uint64_t> counts;
    for (auto& count : received) counts.push_back(count.load());
    return counts;
  };
  std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
  // Both ends of the window read the counters first and the clock second, so the small delay
  // between the two falls on both sides alike.
  const auto before = snapshot();
  const auto started = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.duration));
  const auto after = snapshot();
  const double elapsed = seconds(Clock::now() - started);
  // The senders never finish by themselves, so run() returns only because of this stop.
  for (auto& loop : loops) loop->stop();
  for (auto& thread : threads) thread.join();

  std::vector<double> perPair;
  double total = 0;
  for (unsigned i = 0; i < o.pairs; ++i) {
    perPair.push_back(static_cast<double>(after[i] - before[i]) / elapsed);
    total += perPair.back();
  }
  // The spread is the distance between the fastest and slowest pair relative to the mean: rates of
  // 90 and 110 with a mean of 100 give 20.0 percent.
  const auto [low, high] = std::minmax_element(perPair.begin(), perPair.end());
  const double mean = total / o.pairs;
  std::printf(
      "mode=rate pairs=%u seconds=%.3f total_Bps=%.0f pair_Bps_mean=%.0f pair_Bps_min=%.0f "
      "pair_Bps_max=%.0f spread_pct=%.1f verified=1\n",
      o.pairs, elapsed, total, mean, *low, *high, mean > 0 ? (*high - *low) / mean * 100 : 0.0);
  return 0;
}

int throughput(const Options& o) {
  ProcessProbe probe{o.pids};
  // Taken before any pair exists, so the reported growth per pair includes what the connections
  // themselves cost, not just the streaming.
  const long rssBefore = probe.rssKiB();
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < o.threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  PairMaker maker(o);
  std::vector<Pair> pairs;
  pairs.reserve(o.pairs);
  for (unsigned i = 0; i < o.pairs; ++i) {
    pairs.push_back(maker.make(*loops[i % o.threads], *loops[(i + 1) % o.threads]));
  }
  for (auto& pair : pairs) {
    // Comes after the set-up because the handshake's plain recv calls and their timeout count on
    // blocking sockets.
    pair.a.non_blocking(true);
    pair.b.non_blocking(true);
  }

  // Bytes per direction of each pair; the last pair takes the remainder.
  const std::uint64_t each = o.bytes / o.pairs;
  StreamRun run;
  run.receiversLeft = o.pairs * (o.bidir ? 2U : 1U);
  for (unsigned i = 0; i < o.pairs; ++i) {
    // 10 bytes over 3 pairs make 3 each, and the last pair takes 10 - 3 * 2 = 4, so the shares add
    // up to --bytes exactly.
    const std::uint64_t share = i + 1 == o.pairs ? o.bytes - each * (o.pairs - 1) : each;
    auto& pair = pairs[i];
    auto& loopA = *loops[i % o.threads];
    auto& loopB = *loops[(i + 1) % o.threads];
    // Even seeds mark the direction from A to B and odd ones the way back: pair 3 uses 6 and 7.
    // Data returned to its own sender therefore fails the check.
    asio::co_spawn(loopB, receiveStream(pair.b, share, 2ULL * i, run), rethrow);
    asio::co_spawn(loopA, sendStream(pair.a, share, 2ULL * i), rethrow);
    if (o.bidir) {
      asio::co_spawn(loopA, receiveStream(pair.a, share, 2ULL * i + 1, run), rethrow);
      asio::co_spawn(loopB, sendStream(pair.b, share, 2ULL * i + 1), rethrow);
    }
  }

  PeakSampler sampler(probe);
  // Read after the set-up, so the CPU cost of connecting is left out. The coroutines are only
  // queued so far, and no stream byte moves until the loops run.
  const double cpuBefore = probe.cpuSeconds();
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  // Each run() returns once its coroutines are done, so the joins wait for the whole transfer and
  // also make it fine to read run.finished without its mutex.
  for (auto& thread : threads) thread.join();
  const double cpuAfter = probe.cpuSeconds();
  const long rssPeak = sampler.finish();
  const double elapsed = seconds(run.finished - started);
  for (auto& pair : pairs) {
    error_code ignored;
    pair.a.close(ignored);
    pair.b.close(ignored);
  }

  const double moved = static_cast<double>(o.bytes) * (o.bidir ? 2.0 : 1.0);
  const double gib = moved / (1024.0 * 1024.0 * 1024.0);
  std::printf("mode=throughput pairs=%u bidir=%d bytes=%.0f seconds=%.4f MiBps=%.1f", o.pairs,
              o.bidir ? 1 : 0, moved, elapsed, moved / (1024.0 * 1024.0) / elapsed);
  if (probe.active()) {
    const double cpu = cpuAfter - cpuBefore;
    std::printf(
        " cpu_s=%.2f cpu_s_per_gib=%.3f rss_before_kib=%ld rss_peak_kib=%ld"
        " rss_growth_per_pair_kib=%.1f",
        cpu, cpu / gib, rssBefore, rssPeak, static_cast<double>(rssPeak - rssBefore) / o.pairs);
  }
  std::printf(" verified=1\n");
  return 0;
}

// ---------------------------------------------------------------------------
// Latency: A sends size bytes, B sends them back, A times the round trip.

int latency(const Options& o) {
  asio::io_context io;
  PairMaker maker(o);
  // The context is never run: only blocking calls follow, with the echo thread using B alone and
  // this thread A alone.
  auto pair = maker.make(io, io);
  const unsigned total = o.warmup + o.samples;
  std::thread echo([&] {
    std::vector<unsigned char> buffer(o.size);
    for (unsigned i = 0; i < total; ++i) {
      error_code error;
      asio::read(pair.b, asio::buffer(buffer), error);
      if (!error) asio::write(pair.b, asio::buffer(buffer), error);
      if (error) die("echo: " + error.message());
    }
  });
  std::vector<unsigned char> out(o.size), in(o.size);
  std::vector<double> rtts;
  rtts.reserve(o.samples);
  for (unsigned i = 0; i < total; ++i) {
    // Shifts the content by one each round, 0 1 2 and then 1 2 3, so a reply left over from the
    // previous round is not taken for the current one.
    for (std::size_t j = 0; j < o.size; ++j) out[j] = static_cast<unsigned char>(i + j);
    const auto start = Clock::now();
    error_code error;
    asio::write(pair.a, asio::buffer(out), error);
    if (!error) asio::read(pair.a, asio::buffer(in), error);
    const auto end = Clock::now();
    if (error) die("ping: " + error.message());
    // Compared after the end time was taken, so checking the data adds nothing to the round trip.
    if (in != out) die("ping-pong data differs");
    if (i >= o.warmup) rtts.push_back(seconds(end - start) * 1e6);
  }
  echo.join();
  std::sort(rtts.begin(), rtts.end());
  // Picks a sorted sample by position: with 20000 samples, 0.50 gives index 10000. The cap keeps a
  // fraction close to 1 within the list.
  const auto pct = [&](double p) {
    return rtts[std::min(rtts.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(rtts.size())))];
  };
  std::printf("mode=latency size=%zu samples=%u p50_us=%.1f p90_us=%.1f p99_us=%.1f max_us=%.1f\n",
              o.size, o.samples, pct(0.50), pct(0.90), pct(0.99), rtts.back());
  return 0;
}

// ---------------------------------------------------------------------------
// Pairing rate. Raw mode: a proxied connection carries 8 bytes each way.

int pairing(const Options& o) {
  PairMaker maker(o);
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> backends;
  if (maker.raw()) {
    // One echoing thread per worker is enough, since a worker has a single connection open at a
    // time.
    for (unsigned i = 0; i < o.workers; ++i) {
      backends.emplace_back([&] {
        const int listener = maker.backend().native_handle();
        for (;;) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          // The way out for these threads: the listener's shutdown makes the blocked accept4 fail,
          // and stop tells that from a real failure.
          if (fd < 0) {
            if (stop) return;
            die(std::string("backend accept: ") + std::strerror(errno));
          }
          std::array<char, 8> bytes{};
          std::size_t got = 0;
          // A forwarder may pass the eight bytes on in pieces, so one read need not bring them
          // all.
          while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
          }
          if (got == bytes.size() && ::write(fd, bytes.data(), bytes.size()) != 8) got = 0;
          ::close(fd);
        }
      });
    }
  }
  ProcessProbe probe{o.pids};
  const double cpuBefore = probe.cpuSeconds();
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(o.duration));
  const auto started = Clock::now();
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < o.workers; ++w) {
    workers.emplace_back([&] {
      // Sockets need a context, but nothing runs it: the worker uses blocking calls only, and
      // having its own keeps the workers apart.
      asio::io_context io;
      while (Clock::now() < deadline) {
        if (maker.raw()) {
          // Does not go through make(), because here the backend threads accept the other side.
          auto a = connectTo(io, maker.target());
          const std::array<char, 8> ping{'p', 'i', 'n', 'g', 'p', 'o', 'n', 'g'};
          std::array<char, 8> pong{};
          error_code error;
          asio::write(a, asio::buffer(ping), error);
          if (!error) asio::read(a, asio::buffer(pong), error);
          if (error || pong != ping) die("proxied connection: " + error.message());
        } else {
          // B ends its stream and the relay ends the pair, so the relay
          // closes first, as the forwarders do in raw mode (its backend
          // closes first): the TIME_WAIT stays on the server's side and
          // holds no port of the client's. Closing the clients first
          // would exhaust the client's ports within seconds and measure
          // the kernel's search for a free one instead.
          auto pair = maker.make(io, io);
          pair.b.shutdown(tcp::socket::shutdown_send);
          expectEnd(pair.a);
          expectEnd(pair.b);
        }
        // Counted only after the whole exchange has succeeded, so a rate never includes half-made
        // pairs.
        ++done;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // Measured after the joins: the deadline is checked only between rounds, so the last rounds run
  // past it, and both their time and their count belong in the rate.
  const double elapsed = seconds(Clock::now() - started);
  const double cpu = probe.cpuSeconds() - cpuBefore;
  // Has to be set before the shutdown below, or a backend thread woken by it would report an
  // accept error and end the run.
  stop = true;
  if (maker.raw()) ::shutdown(maker.backend().native_handle(), SHUT_RDWR);
  for (auto& backend : backends) backend.join();
  std::printf("mode=pairing raw=%d workers=%u done=%llu seconds=%.3f per_s=%.0f",
              maker.raw() ? 1 : 0, o.workers, static_cast<unsigned long long>(done.load()), elapsed,
              static_cast<double>(done.load()) / elapsed);
  if (probe.active()) {
    // CPU microseconds per completed round: 1.5 seconds over 30000 rounds print 50.0. The floor of
    // 1 avoids dividing by zero when no round was completed.
    std::printf(" cpu_s=%.2f cpu_us_per_item=%.1f", cpu,
                cpu * 1e6 / static_cast<double>(std::max<std::uint64_t>(1, done.load())));
  }
  std::printf("\n");
  return 0;
}

// ---------------------------------------------------------------------------
// Idle scale

// Set by SIGTERM or SIGINT while a crowd is held: the hold ends early.
volatile std::sig_atomic_t holdEnded = 0;

// Does no more than set the flag, as little else is allowed in a signal handler; the hold loops
// look at it between their short waits.
void endHold(int) { holdEnded = 1; }

void settle(double secondsToWait) {
  std::this_thread::sleep_for(std::chrono::duration<double>(secondsToWait));
}

Clock::time_point after(double secondsFromNow) {
  // The clock counts whole ticks, so the fractional seconds are converted to its own unit before
  // they are added.
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsFromNow));
}

// The crowd's figures go out first, so that a script can measure beside the
// crowd while it is held; then the ready file tells it the crowd is set.
void announceReady(const Options& o) {
  // Output to a file or pipe is buffered, so without the flush a script could see the ready file
  // before the figures.
  std::fflush(stdout);
  if (o.readyFile.empty()) return;
  std::ofstream ready(o.readyFile);
  if (!ready) die("cannot create " + o.readyFile);
}

// Until this is called the two signals keep their default action and simply end the process, for
// example during a long set-up.
void catchHoldEnd() {
  std::signal(SIGTERM, endHold);
  std::signal(SIGINT, endHold);
}

// Reads every waiting client's keep-alive bytes as they come: the bytes in
// all and the longest gap any client saw between two of them (the first byte
// of each client starts its count, and the count runs on across calls).
class KeepAliveWatch {
 public:
  // Keeps a reference to the vector and registers positions in it, so no client may be added,
  // removed or moved while the watch exists.
  explicit KeepAliveWatch(std::vector<tcp::socket>& clients)
      : clients_(clients), poller_(::epoll_create1(EPOLL_CLOEXEC)), last_(clients.size()) {
    if (poller_ < 0) die("epoll_create1 failed");
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      clients_[i].non_blocking(true);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      if (::epoll_ctl(poller_, EPOLL_CTL_ADD, clients_[i].native_handle(), &event) != 0) {
        die("epoll_ctl failed");
      }
    }
  }
  KeepAliveWatch(const KeepAliveWatch&) = delete;
  KeepAliveWatch& operator=(const KeepAliveWatch&) = delete;
  // Closes only the epoll descriptor; the clients still belong to the caller, which resets them
  // afterwards.
  ~KeepAliveWatch() { ::close(poller_); }

  // For the seconds given or, when endable, until the hold is ended.
  void watch(double secondsToWatch, bool endable) {
    const auto end = after(secondsToWatch);
    std::array<epoll_event, 256> events{};
    while (Clock::now() < end && !(endable && holdEnded)) {
      // Waits at most 100 ms, so the end time and an ended hold are noticed soon even when nothing
      // arrives. A wait broken off by a signal returns -1, and the loop below then handles no
      // events.
      const int ready = ::epoll_wait(poller_, events.data(), static_cast<int>(events.size()), 100);
      const auto now = Clock::now();
      for (int e = 0; e < ready; ++e) take(events[static_cast<std::size_t>(e)].data.u64, now);
    }
  }

  std::size_t bytes() const { return bytes_; }
  double longestGap() const { return longestGap_; }

 private:
  void take(std::uint64_t index, Clock::time_point now) {
    const auto i = static_cast<std::size_t>(index);
    // Any bytes beyond 64 are not lost: the registration is level-triggered, so the next
    // epoll_wait reports the socket again.
    std::array<unsigned char, 64> bytes{};
    const ssize_t n = ::recv(clients_[i].native_handle(), bytes.data(), bytes.size(), 0);
    if (n <= 0) die("a waiting client lost its connection");
    bytes_ += static_cast<std::size_t>(n);
    // Bytes at 1.0, 3.0 and 5.5 seconds give gaps of 2.0 and 2.5, so 2.5 is kept. Several bytes
    // taken in one read count as a single arrival.
    if (last_[i]) longestGap_ = std::max(longestGap_, seconds(now - *last_[i]));
    last_[i] = now;
  }

  std::vector<tcp::socket>& clients_;
  int poller_;
  std::vector<std::optional<Clock::time_point>> last_;
  std::size_t bytes_ = 0;
  double longestGap_ = 0;
};

// Called after the figures are printed, so a failing run still shows them; die() flushes them.
void checkGap(const Options& o, const KeepAliveWatch& watch) {
  if (o.maxGap > 0 && watch.longestGap() > o.maxGap) {
    die("a waiting client's keep-alive bytes came " + std::to_string(watch.longestGap()) +
        " s apart");
  }
}

int idleWaiting(const Options& o) {
  if (!o.raw.empty()) die("idle-waiting needs the relay handshake");
  ProcessProbe probe{o.pids};
  const long before = probe.rssKiB();
  asio::io_context io;
  PairMaker maker(o);
  std::vector<tcp::socket> clients;
  clients.reserve(o.count);
  const auto started = Clock::now();
  // A room of its own for each client keeps any two of them from being paired.
  for (unsigned i = 0; i < o.count; ++i) clients.push_back(maker.firstClient(io, uniqueRoom()));
  const double setup = seconds(Clock::now() - started);
  // Each client must still be served: its keep-alive bytes are read as they
  // come, and the relay's CPU time is taken over the same window.
  KeepAliveWatch watch(clients);
  const double cpuBefore = probe.cpuSeconds();
  // Not endable, because the CPU percentage divides by the full settle time: 0.08 CPU seconds over
  // 4 seconds are 2 percent.
  watch.watch(o.settle, false);
  const double cpu = probe.cpuSeconds() - cpuBefore;
  const long rssAfter = probe.rssKiB();
  std::printf(
      "mode=idle-waiting count=%u setup_s=%.2f settle_s=%.1f keepalives=%zu "
      "keepalive_longest_gap_s=%.3f",
      o.count, setup, o.settle, watch.bytes(), watch.longestGap());
  if (probe.active()) {
    std::printf(
        " rss_before_kib=%ld rss_after_kib=%ld growth_per_client_bytes=%.0f cpu_percent=%.2f",
        before, rssAfter, static_cast<double>(rssAfter - before) * 1024.0 / o.count,
        cpu * 100.0 / o.settle);
  }
  std::printf("\n");
  checkGap(o, watch);
  if (o.hold > 0) {
    // Before the ready file appears, since a script may send the signal as soon as it sees the
    // file.
    catchHoldEnd();
    announceReady(o);
    const auto holdStarted = Clock::now();
    // The same watch goes on, so a gap that began before the figures were printed is counted in
    // full.
    watch.watch(o.hold, true);
    std::printf("mode=hold kind=waiting count=%u held_s=%.1f keepalive_longest_gap_s=%.3f\n",
                o.count, seconds(Clock::now() - holdStarted), watch.longestGap());
    checkGap(o, watch);
  }
  for (auto& client : clients) resetClose(client);
  return 0;
}

// A few pairs, spread over the crowd, still forward a few bytes each way.
void proveForwarding(std::vector<Pair>& pairs) {
  // Takes steps of a sixteenth of the crowd: 1000 pairs give a step of 62 and test pairs 0, 62 and
  // so on to 992, 17 in all. Below 32 pairs the step is 1 and every pair is tested.
  for (std::size_t i = 0; i < pairs.size(); i += std::max<std::size_t>(1, pairs.size() / 16)) {
    const std::array<char, 4> ping{'l', 'i', 'v', 'e'};
    std::array<char, 4> got{};
    error_code error;
    asio::write(pairs[i].a, asio::buffer(ping), error);
    if (!error) asio::read(pairs[i].b, asio::buffer(got), error);
    if (!error && got == ping) asio::write(pairs[i].b, asio::buffer(ping), error);
    if (!error) asio::read(pairs[i].a, asio::buffer(got), error);
    if (error || got != ping) die("idle pair " + std::to_string(i) + " no longer forwards");
  }
}

// Sleeps for the hold, in short steps, so that a signal ends it soon.
double holdIdle(double secondsToHold) {
  const auto started = Clock::now();
  const auto end = after(secondsToHold);
  while (Clock::now() < end && !holdEnded) std::this_thread::sleep_for(20ms);
  // The time really held, which is shorter than asked for when a signal ended it.
  return seconds(Clock::now() - started);
}

int idlePairs(const Options& o) {
  ProcessProbe probe{o.pids};
  const long before = probe.rssKiB();
  asio::io_context io;
  PairMaker maker(o);
  std::vector<Pair> pairs;
  pairs.reserve(o.count);
  const auto started = Clock::now();
  for (unsigned i = 0; i < o.count; ++i) pairs.push_back(maker.make(io, io));
  const double setup = seconds(Clock::now() - started);
  const double cpuBefore = probe.cpuSeconds();
  settle(o.settle);
  const double cpu = probe.cpuSeconds() - cpuBefore;
  const long rssAfter = probe.rssKiB();
  // Runs after the CPU and memory readings, so its traffic does not count as the cost of idle
  // pairs.
  proveForwarding(pairs);
  std::printf("mode=idle-pairs raw=%d count=%u setup_s=%.2f settle_s=%.1f", maker.raw() ? 1 : 0,
              o.count, setup, o.settle);
  if (probe.active()) {
    std::printf(" rss_before_kib=%ld rss_after_kib=%ld growth_per_pair_bytes=%.0f cpu_percent=%.2f",
                before, rssAfter, static_cast<double>(rssAfter - before) * 1024.0 / o.count,
                cpu * 100.0 / o.settle);
  }
  std::printf("\n");
  if (o.hold > 0) {
    catchHoldEnd();
    announceReady(o);
    const double held = holdIdle(o.hold);
    // Tested again so that a pair lost during the hold fails the run; nothing reads these sockets
    // while it lasts.
    proveForwarding(pairs);
    std::printf("mode=hold kind=pairs count=%u held_s=%.1f\n", o.count, held);
  }
  for (auto& pair : pairs) {
    resetClose(pair.a);
    resetClose(pair.b);
  }
  return 0;
}

void raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges. Each pair takes
    // two descriptors here, so 1000 pairs need over 2000.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the peer has closed then returns an error, which can be reported,
  // instead of killing the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();
  try {
    const Options options = parseOptions(argc, argv);
    ::alarm(options.timeout);  // a stalled run ends instead of hanging its script
    if (options.mode == "throughput") return throughput(options);
    if (options.mode == "latency") return latency(options);
    if (options.mode == "pairing") return pairing(options);
    if (options.mode == "idle-waiting") return idleWaiting(options);
    if (options.mode == "idle-pairs") return idlePairs(options);
    if (options.mode == "rate") return rate(options);
  } catch (const std::exception& error) {
    // Catches what is thrown on this thread, such as a malformed number in an option or a failing
    // socket call without an error argument.
    die(error.what());
  }
  // Reached only when the mode matched none of the names above.
  std::fputs(usageText, stderr);
  return 2;
}
