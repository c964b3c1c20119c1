// Soak under churn: thousands of clients on loopback against an in-process
// relay server, doing at random everything clients do, well and badly:
// complete pairs with random-sized transfers both ways (checked end to end
// with CRC-32), clients that vanish while waiting, mid-handshake, right after
// "paired" and mid-transfer (FIN or RST), half-closes, slow senders, clients
// that send nothing, garbage first frames and assignment requests.
//
// When everything has ended it checks that the server gave everything back:
// no active pair, no waiting room left (probed), sockets and pipes back to
// the baseline, resident memory within a margin. It also measures the p99
// handshake time of a new client with and without thousands of idle waiting
// clients.
//
//   relay_soak            short mode (about a minute), as CI runs it
//   relay_soak --long     long mode for operators (30 minutes)
//   relay_soak --seconds N --workers N --idle N   any mix of the above
//   relay_soak --threads N   N server event loops (default: one per core)
//
// Exit status 0 when every check holds, 1 otherwise.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "protocol/protocol.hpp"
#include "relay/server.hpp"
#include "runtime/asio.hpp"
#include "support/descriptors.hpp"

namespace {

using namespace relay;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 45;
  int workers = 600;     // scenarios running at once (a pair is two clients)
  int idle = 3000;       // idle waiting clients for the second p99 measurement
  int samples = 1000;    // handshakes timed per p99 measurement
  unsigned threads = 0;  // server event loops; 0: one per core
};

Timings soakTimings() {
  Timings timings;
  timings.handshake = 2s;  // clients that send nothing are closed after it
  timings.keepAlivePeriod = 500ms;
  timings.keepAliveWrite = 2s;
  timings.roomTTL = 60s;
  timings.forwardRead = 2s;
  timings.forwardWrite = 10s;
  timings.idleLimit = 6s;
  return timings;
}

struct Figures {
  std::int64_t scenarios = 0;
  std::int64_t pairsCompleted = 0;
  std::int64_t bytesVerified = 0;
  std::int64_t corruptions = 0;
  std::int64_t stuck = 0;       // scenarios the watchdog had to end
  std::int64_t unexpected = 0;  // answers other than the protocol's
  std::map<std::string, std::int64_t> byKind;
  std::map<std::string, std::int64_t> unexpectedBy;  // where, for the report
  std::map<std::string, std::int64_t> stuckBy;       // kind of scenario
};

Figures figures;  // touched only from the client thread
std::vector<std::string> roomsToProbe;
std::uint16_t port = 0;
std::mt19937_64 random64(12345);

void unexpected(const char* where) {
  ++figures.unexpected;
  ++figures.unexpectedBy[where];
}

std::uint64_t randomBelow(std::uint64_t bound) { return bound == 0 ? 0 : random64() % bound; }

std::string frame(std::string_view payload) {
  const auto size = payload.size();
  std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                  static_cast<char>(size >> 8), static_cast<char>(size)};
  return out.append(payload);
}

// Deterministic bytes of a transfer, made chunk by chunk.
void fill(std::vector<unsigned char>& buffer, std::uint64_t seed, std::uint64_t offset) {
  std::uint64_t state = seed ^ (offset * 0x9e3779b97f4a7c15ULL);
  for (auto& byte : buffer) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    byte = static_cast<unsigned char>(state >> 56);
  }
}

std::uint32_t crcOf(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(size)));
}

class Client {
 public:
  explicit Client(asio::io_context& io) : socket_(io) {}

  awaitable<bool> connect() {
    auto [error] = co_await socket_.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), asTuple);
    if (!error) socket_.set_option(tcp::no_delay(true), error);
    co_return !error;
  }
  awaitable<bool> send(std::string_view bytes) {
    auto [error, n] = co_await asio::async_write(socket_, asio::buffer(bytes), asTuple);
    co_return !error;
  }
  awaitable<bool> sendBytes(const unsigned char* data, std::size_t size) {
    auto [error, n] = co_await asio::async_write(socket_, asio::buffer(data, size), asTuple);
    co_return !error;
  }
  // Reads at least one byte. Once a read has met the end of the stream (or a
  // reset), later reads report that at once: Asio's reactor does not retry a
  // read that came back empty, it waits for a readiness event, and after the
  // end of a stream none ever comes.
  awaitable<std::pair<error_code, std::size_t>> readSome(asio::mutable_buffer buffer) {
    if (end_) co_return std::pair{end_, std::size_t{0}};
    auto [error, n] = co_await socket_.async_read_some(buffer, asTuple);
    if (error && error != asio::error::operation_aborted) end_ = error;
    co_return std::pair{error, n};
  }
  awaitable<bool> readExactly(asio::mutable_buffer buffer) {
    while (buffer.size() > 0) {
      auto [error, n] = co_await readSome(buffer);
      if (error) co_return false;
      buffer += n;
    }
    co_return true;
  }
  // The next frame (keep-alive bytes before it skipped), or nothing.
  awaitable<std::optional<std::string>> readFrame() {
    unsigned char first = 0x01;
    while (first == 0x01) {
      const bool read = co_await readExactly(asio::buffer(&first, 1));
      if (!read) co_return std::nullopt;
    }
    unsigned char rest[3];
    const bool readRest = co_await readExactly(asio::buffer(rest));
    if (!readRest) co_return std::nullopt;
    const std::size_t length =
        std::size_t{first} << 24 | std::size_t{rest[0]} << 16 | std::size_t{rest[1]} << 8 | rest[2];
    if (length == 0 || length > 4096) co_return std::nullopt;
    std::string payload(length, '\0');
    const bool readPayload = co_await readExactly(asio::buffer(payload));
    if (!readPayload) co_return std::nullopt;
    co_return payload;
  }
  // Reads until the stream ends; true when it ended (cleanly or by reset).
  awaitable<bool> waitForEnd() {
    std::vector<unsigned char> buffer(16384);
    for (;;) {
      auto [error, n] = co_await readSome(asio::buffer(buffer));
      if (error) co_return error != asio::error::operation_aborted;
    }
  }
  void shutdownSend() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  void close() {
    error_code ignored;
    socket_.close(ignored);
  }
  void reset() {
    error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
  error_code end_;  // how the stream ended, once a read has seen it
};

awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asTuple);
}

std::string newRoom(const char* kind) {
  static std::int64_t next = 0;
  return std::string(kind) + "-" + std::to_string(next++);
}

// Sends size bytes of seed's stream in chunks; returns the CRC of what went out.
awaitable<std::optional<std::uint32_t>> sendStream(Client& client, std::uint64_t seed,
                                                   std::size_t size, std::size_t chunk,
                                                   std::chrono::milliseconds gap) {
  std::vector<unsigned char> buffer;
  std::uint32_t crc = crcOf(0, nullptr, 0);
  for (std::size_t sent = 0; sent < size;) {
    buffer.resize(std::min(chunk, size - sent));
    fill(buffer, seed, sent);
    crc = crcOf(crc, buffer.data(), buffer.size());
    if (!co_await client.sendBytes(buffer.data(), buffer.size())) co_return std::nullopt;
    sent += buffer.size();
    if (gap.count() > 0) co_await pause(gap);
  }
  co_return crc;
}

// Receives exactly size bytes; returns their CRC.
awaitable<std::optional<std::uint32_t>> receiveStream(Client& client, std::size_t size) {
  std::vector<unsigned char> buffer(65536);
  std::uint32_t crc = crcOf(0, nullptr, 0);
  for (std::size_t got = 0; got < size;) {
    auto [error, n] =
        co_await client.readSome(asio::buffer(buffer.data(), std::min(buffer.size(), size - got)));
    if (error) co_return std::nullopt;
    crc = crcOf(crc, buffer.data(), n);
    got += n;
  }
  co_return crc;
}

// Expected CRC of seed's stream of size bytes.
std::uint32_t expectedCrc(std::uint64_t seed, std::size_t size, std::size_t chunk) {
  std::vector<unsigned char> buffer;
  std::uint32_t crc = crcOf(0, nullptr, 0);
  for (std::size_t done = 0; done < size;) {
    buffer.resize(std::min(chunk, size - done));
    fill(buffer, seed, done);
    crc = crcOf(crc, buffer.data(), buffer.size());
    done += buffer.size();
  }
  return crc;
}

// Connects, sends the request and reads the first answer. (Each step is its
// own statement: GCC 12 miscompiles co_await inside conditions.)
awaitable<std::optional<std::string>> ask(Client& client, std::string request) {
  if (!co_await client.connect()) co_return std::nullopt;
  const std::string bytes = frame(request);  // outlives the suspended send
  if (!co_await client.send(bytes)) co_return std::nullopt;
  co_return co_await client.readFrame();
}

struct Pair {
  std::unique_ptr<Client> first;
  std::unique_ptr<Client> second;
};

// Two clients in a fresh room, both told "paired"; nothing on failure.
awaitable<std::optional<Pair>> makePair(asio::io_context& io, const std::string& room) {
  Pair pair{std::make_unique<Client>(io), std::make_unique<Client>(io)};
  const auto answer1 = co_await ask(*pair.first, std::string(protocol::roomRequest) + room);
  if (answer1 != protocol::ok) co_return unexpected("pairing: first not ok"), std::nullopt;
  const auto answer2 = co_await ask(*pair.second, std::string(protocol::roomRequest) + room);
  if (answer2 != protocol::ok) co_return unexpected("pairing: second not ok"), std::nullopt;
  const auto answer3 = co_await pair.second->readFrame();
  if (answer3 != protocol::paired) co_return unexpected("pairing: second not paired"), std::nullopt;
  const auto answer4 = co_await pair.first->readFrame();
  if (answer4 != protocol::paired) co_return unexpected("pairing: first not paired"), std::nullopt;
  co_return pair;
}

std::size_t transferSize() {
  const auto roll = randomBelow(100);
  if (roll < 60) return randomBelow(64 << 10);
  if (roll < 95) return randomBelow(1 << 20);
  return randomBelow(8 << 20);
}

// Checks that one direction's stream arrived as it was sent.
void verify(const std::optional<std::uint32_t>& sent, const std::optional<std::uint32_t>& got,
            std::size_t size, const char* where) {
  if (!sent || !got) {
    unexpected(where);
  } else if (*sent != *got) {
    ++figures.corruptions;
  } else {
    figures.bytesVerified += static_cast<std::int64_t>(size);
  }
}

awaitable<void> completePair(asio::io_context& io, bool slow) {
  auto pair = co_await makePair(io, newRoom(slow ? "slow" : "pair"));
  if (!pair) co_return;
  const std::size_t a = slow ? 20000 : transferSize();
  const std::size_t b = slow ? randomBelow(4096) : transferSize();
  const auto seedA = random64();
  const auto seedB = random64();
  const std::size_t chunk = slow ? 200 : 65536;
  const auto gap = slow ? 10ms : 0ms;
  // Both directions at once.
  using Crcs = std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>;
  auto side = [&](Client& client, std::uint64_t seed, std::size_t out, std::size_t in,
                  std::size_t outChunk, std::chrono::milliseconds outGap) -> awaitable<Crcs> {
    auto [sent, got] =
        co_await (sendStream(client, seed, out, outChunk, outGap) && receiveStream(client, in));
    co_return Crcs{sent, got};
  };
  auto [firstSide, secondSide] = co_await (side(*pair->first, seedA, a, b, chunk, gap) &&
                                           side(*pair->second, seedB, b, a, 65536, 0ms));
  const auto& [sentA, gotB] = firstSide;
  const auto& [sentB, gotA] = secondSide;
  verify(sentA, gotA, a, "pair: first to second cut short");
  verify(sentB, gotB, b, "pair: second to first cut short");
  if (sentA && gotA && *sentA != expectedCrc(seedA, a, chunk)) ++figures.corruptions;
  pair->first->close();
  if (!co_await pair->second->waitForEnd()) unexpected("pair: no end after close");
  ++figures.pairsCompleted;
}

// The first client half-closes after its data: the partner gets all of it,
// then the pair ends. The partner reads while the data is sent, as a real
// client would; the test must not depend on how much the kernel buffers.
awaitable<void> halfClose(asio::io_context& io) {
  auto pair = co_await makePair(io, newRoom("half"));
  if (!pair) co_return;
  const std::size_t size = transferSize();
  const auto seed = random64();
  auto sendThenShut = [&]() -> awaitable<std::optional<std::uint32_t>> {
    auto sent = co_await sendStream(*pair->first, seed, size, 65536, 0ms);
    pair->first->shutdownSend();
    co_return sent;
  };
  auto [sent, got] = co_await (sendThenShut() && receiveStream(*pair->second, size));
  verify(sent, got, size, "half-close: cut short");
  const bool secondEnded = co_await pair->second->waitForEnd();
  const bool firstEnded = co_await pair->first->waitForEnd();
  if (!secondEnded || !firstEnded) unexpected("half-close: no end");
}

void vanish(Client& client) {
  if (randomBelow(2) == 0) {
    client.close();
  } else {
    client.reset();
  }
}

awaitable<void> vanishWhileWaiting(asio::io_context& io) {
  Client client(io);
  const std::string room = newRoom("gone");
  roomsToProbe.push_back(room);
  const auto answer5 = co_await ask(client, std::string(protocol::roomRequest) + room);
  if (answer5 != protocol::ok) co_return unexpected("waiting: not ok");
  co_await pause(std::chrono::milliseconds(randomBelow(1500)));
  vanish(client);
}

awaitable<void> vanishMidHandshake(asio::io_context& io) {
  Client client(io);
  if (!co_await client.connect()) co_return unexpected("connect failed");
  const std::string request = frame(std::string(protocol::roomRequest) + newRoom("cut"));
  co_await client.send(std::string_view(request).substr(0, 1 + randomBelow(request.size() - 1)));
  co_await pause(std::chrono::milliseconds(randomBelow(300)));
  vanish(client);
}

awaitable<void> vanishAfterPaired(asio::io_context& io, bool midTransfer) {
  auto pair = co_await makePair(io, newRoom(midTransfer ? "midway" : "paired"));
  if (!pair) co_return;
  Client& leaving = randomBelow(2) == 0 ? *pair->first : *pair->second;
  Client& staying = &leaving == pair->first.get() ? *pair->second : *pair->first;
  if (midTransfer) {
    const std::size_t size = 256 << 10;
    co_await (sendStream(leaving, random64(), size, 16384, 0ms) &&
              receiveStream(staying, randomBelow(size)));
  }
  vanish(leaving);
  if (!co_await staying.waitForEnd()) unexpected("partner gone: no end");
}

awaitable<void> sendNothing(asio::io_context& io) {
  Client client(io);
  if (!co_await client.connect()) co_return unexpected("connect failed");
  // The server ends it at the handshake deadline.
  if (!co_await client.waitForEnd()) unexpected("silent: no end");
}

awaitable<void> garbage(asio::io_context& io) {
  Client client(io);
  if (!co_await client.connect()) co_return unexpected("connect failed");
  static const std::vector<std::string> messages{"GET / HTTP/1.1\r\nHost: relay\r\n\r\n",
                                                 frame("ROOM:x"),
                                                 frame("hello"),
                                                 std::string("\0\0\0\0", 4),
                                                 std::string("\xff\xff\xff\xff", 4),
                                                 frame(protocol::roomRequest)};
  const std::string& message = messages[randomBelow(messages.size())];
  co_await client.send(message);
  if (!co_await client.waitForEnd()) unexpected("garbage: no end");
}

awaitable<void> assign(asio::io_context& io) {
  Client client(io);
  const auto answer6 = co_await ask(client, "assign:" + newRoom("key"));
  if (answer6 != "error:assign not supported") {
    unexpected("assign: wrong answer");
  } else if (!co_await client.waitForEnd()) {
    unexpected("assign: no end");
  }
}

// Longest time the client thread saw no tick of its own: the machine (or
// this process) was not running. Reported, and not counted against the relay.
Clock::duration longestStall{};

// Completes once limit of live time has passed: a second in which the
// process was not running at all (a paused virtual machine, a stopped
// process) counts as one second, not as the length of the pause.
awaitable<void> liveTimeout(std::chrono::seconds limit) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  Clock::duration live{};
  while (live < limit) {
    const auto before = Clock::now();
    tick.expires_after(1s);
    auto [error] = co_await tick.async_wait(asTuple);
    if (error) co_return;  // the scenario ended first
    const auto slept = Clock::now() - before;
    longestStall = std::max(longestStall, slept - 1s);
    live += std::min<Clock::duration>(slept, 2s);
  }
}

// One scenario, chosen at random, under a watchdog that ends it if it hangs.
awaitable<void> scenario(asio::io_context& io) {
  static const std::vector<std::pair<const char*, int>> kinds{{"complete pair", 30},
                                                              {"slow sender", 4},
                                                              {"half-close", 6},
                                                              {"vanish waiting", 10},
                                                              {"vanish handshake", 8},
                                                              {"vanish after paired", 8},
                                                              {"vanish mid-transfer", 8},
                                                              {"send nothing", 4},
                                                              {"garbage", 8},
                                                              {"assign", 6}};
  int total = 0;
  for (const auto& kind : kinds) total += kind.second;
  int roll = static_cast<int>(randomBelow(static_cast<std::uint64_t>(total)));
  std::size_t index = 0;
  while (roll >= kinds[index].second) roll -= kinds[index++].second;
  ++figures.byKind[kinds[index].first];
  ++figures.scenarios;

  auto run = [&]() -> awaitable<void> {
    switch (index) {
      case 0:
        co_await completePair(io, false);
        break;
      case 1:
        co_await completePair(io, true);
        break;
      case 2:
        co_await halfClose(io);
        break;
      case 3:
        co_await vanishWhileWaiting(io);
        break;
      case 4:
        co_await vanishMidHandshake(io);
        break;
      case 5:
        co_await vanishAfterPaired(io, false);
        break;
      case 6:
        co_await vanishAfterPaired(io, true);
        break;
      case 7:
        co_await sendNothing(io);
        break;
      case 8:
        co_await garbage(io);
        break;
      default:
        co_await assign(io);
        break;
    }
  };
  auto outcome = co_await (run() || liveTimeout(60s));
  if (outcome.index() == 1) {
    ++figures.stuck;
    ++figures.stuckBy[kinds[index].first];
  }
}

awaitable<void> worker(asio::io_context& io, Clock::time_point end) {
  while (Clock::now() < end) co_await scenario(io);
}

// After all: a client naming a room that a vanished client once waited in
// must find it gone (its first answer after "ok" is a keep-alive byte, not
// "paired").
awaitable<void> probe(asio::io_context& io, std::string room, std::int64_t& stale) {
  Client client(io);
  const auto answer7 = co_await ask(client, std::string(protocol::roomRequest) + room);
  if (answer7 != protocol::ok) {
    ++stale;
    co_return;
  }
  unsigned char next = 0;
  const bool read = co_await client.readExactly(asio::buffer(&next, 1));
  if (!read || next != 0x01) ++stale;
  client.close();
}

// Time from connect to "ok" of a new client, one at a time.
awaitable<void> timeHandshakes(asio::io_context& io, int samples, std::vector<double>& micros) {
  for (int i = 0; i < samples; ++i) {
    Client client(io);
    const auto start = Clock::now();
    const auto answer8 =
        co_await ask(client, std::string(protocol::roomRequest) + newRoom("timed"));
    if (answer8 != protocol::ok) {
      unexpected("timed handshake: not ok");
      continue;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    client.close();
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

long residentKiB() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void runClients(const std::function<awaitable<void>(asio::io_context&)>& body) {
  asio::io_context io(1);
  asio::co_spawn(io, body(io), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  io.run();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // as relay-server's main
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (arg == "--long") {
      options = Options{1800, 1500, 8000, 5000};
    } else if (arg == "--seconds") {
      options.seconds = value();
    } else if (arg == "--workers") {
      options.workers = value();
    } else if (arg == "--idle") {
      options.idle = value();
    } else if (arg == "--threads") {
      options.threads = static_cast<unsigned>(value());
    } else {
      std::fprintf(
          stderr,
          "usage: relay_soak [--long] [--seconds N] [--workers N] [--idle N] [--threads N]\n");
      return 2;
    }
  }
  // Clients and server share this process: each connection costs two descriptors.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const auto needed = static_cast<rlim_t>(2 * (options.idle + 2 * options.workers) + 200);
  if (limit.rlim_cur < needed) {
    std::fprintf(stderr, "descriptor limit %llu is below the %llu this mix needs\n",
                 static_cast<unsigned long long>(limit.rlim_cur),
                 static_cast<unsigned long long>(needed));
    return 2;
  }

  std::int64_t logLines = 0;
  log::setSink([&logLines](std::string_view) { ++logLines; });
  auto server = NewServer("127.0.0.1:0", ServerConfig{soakTimings(), options.threads});
  if (auto error = server->listen()) {
    std::fprintf(stderr, "listen: %s\n", error.message().c_str());
    return 1;
  }
  port = server->port();
  std::thread serving([&] { server->serve(); });

  // Warm up (every event loop serves once), then take the baseline.
  std::vector<double> quiet;
  runClients([&](asio::io_context& io) { return timeHandshakes(io, 200, quiet); });
  std::this_thread::sleep_for(2s);
  const int baseConnections = relay::test::connectionDescriptorCount();
  const int baseDescriptors = relay::test::openDescriptorCount();
  const long baseResident = residentKiB();

  // p99 of a new client's handshake on a quiet server.
  quiet.clear();
  runClients([&](asio::io_context& io) { return timeHandshakes(io, options.samples, quiet); });

  // Churn.
  const auto churnStart = Clock::now();
  std::int64_t peakActive = 0;
  std::atomic<bool> churning{true};
  std::thread sampler([&] {
    while (churning) {
      peakActive = std::max(peakActive, server->Stats().first);
      std::this_thread::sleep_for(20ms);
    }
  });
  runClients([&](asio::io_context& io) -> awaitable<void> {
    const auto end = Clock::now() + std::chrono::seconds(options.seconds);
    auto executor = co_await asio::this_coro::executor;
    int running = options.workers;
    asio::steady_timer allDone(io, Clock::time_point::max());
    for (int i = 0; i < options.workers; ++i) {
      asio::co_spawn(executor, worker(io, end), [&](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
        if (--running == 0) allDone.cancel();
      });
    }
    co_await allDone.async_wait(asTuple);
  });
  churning = false;
  sampler.join();
  const double churnSeconds = std::chrono::duration<double>(Clock::now() - churnStart).count();

  // p99 with thousands of idle waiting clients.
  std::vector<double> crowded;
  std::int64_t idleWaiting = 0;
  runClients([&](asio::io_context& io) -> awaitable<void> {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < options.idle; ++i) {
      auto client = std::make_unique<Client>(io);
      const auto answer9 =
          co_await ask(*client, std::string(protocol::roomRequest) + newRoom("idle"));
      if (answer9 == protocol::ok) ++idleWaiting;
      idle.push_back(std::move(client));
    }
    co_await pause(1s);  // let their keep-alive ticks spread out
    co_await timeHandshakes(io, options.samples, crowded);
    for (auto& client : idle) client->close();
  });

  // Everything has ended: the server must have given everything back.
  std::int64_t staleRooms = 0;
  const bool settled = waitUntil(
      [&] {
        return server->Stats().first == 0 &&
               relay::test::connectionDescriptorCount() <= baseConnections;
      },
      30s);
  runClients([&](asio::io_context& io) -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // In batches, so that the probes themselves stay few at a time.
    for (std::size_t start = 0; start < roomsToProbe.size(); start += 500) {
      int running = 0;
      asio::steady_timer batchDone(io, Clock::time_point::max());
      for (std::size_t i = start; i < std::min(roomsToProbe.size(), start + 500); ++i) {
        ++running;
        asio::co_spawn(executor, probe(io, roomsToProbe[i], staleRooms), [&](std::exception_ptr) {
          if (--running == 0) batchDone.cancel();
        });
      }
      co_await batchDone.async_wait(asTuple);
    }
  });
  // The probes' own rooms go when their keep-alive writes fail.
  const bool settledAfterProbes = waitUntil(
      [&] {
        return server->Stats().first == 0 &&
               relay::test::connectionDescriptorCount() <= baseConnections;
      },
      30s);
  const auto [active, totalBytes] = server->Stats();
  const int endConnections = relay::test::connectionDescriptorCount();
  const int endDescriptors = relay::test::openDescriptorCount();
  const long endResident = residentKiB();
  server->shutdown();
  serving.join();

  const double quietP99 = percentile(quiet, 0.99) / 1000;
  const double crowdedP99 = percentile(crowded, 0.99) / 1000;
  const long residentMargin = std::max(32L * 1024, baseResident / 5);
  std::printf(
      "soak: %.0f s of churn with %d scenarios at once (up to %d clients), then %d idle waiting "
      "clients\n",
      churnSeconds, options.workers, 2 * options.workers, options.idle);
  std::printf("scenarios run                %lld\n", static_cast<long long>(figures.scenarios));
  for (const auto& [kind, count] : figures.byKind) {
    std::printf("  %-26s %lld\n", kind.c_str(), static_cast<long long>(count));
  }
  std::int64_t faults = 0;
  for (const auto& [kind, count] : figures.byKind) {
    if (kind != "complete pair" && kind != "assign") faults += count;
  }
  std::printf("faults injected              %lld\n", static_cast<long long>(faults));
  std::printf("pairs completed              %lld\n",
              static_cast<long long>(figures.pairsCompleted));
  std::printf("bytes verified (CRC-32)      %lld\n", static_cast<long long>(figures.bytesVerified));
  std::printf("bytes relayed (totalBytes)   %lld\n", static_cast<long long>(totalBytes));
  std::printf("corruptions                  %lld\n", static_cast<long long>(figures.corruptions));
  std::printf("unexpected answers           %lld\n", static_cast<long long>(figures.unexpected));
  for (const auto& [where, count] : figures.unexpectedBy) {
    std::printf("  %-26s %lld\n", where.c_str(), static_cast<long long>(count));
  }
  std::printf("stuck scenarios              %lld\n", static_cast<long long>(figures.stuck));
  for (const auto& [kind, count] : figures.stuckBy) {
    std::printf("  %-26s %lld\n", kind.c_str(), static_cast<long long>(count));
  }
  std::printf("peak active pairs            %lld\n", static_cast<long long>(peakActive));
  std::printf("longest stall of the clients %.1f s\n",
              std::chrono::duration<double>(longestStall).count());
  std::printf("activeSessions at the end    %lld\n", static_cast<long long>(active));
  std::printf("rooms probed / left behind   %zu / %lld\n", roomsToProbe.size(),
              static_cast<long long>(staleRooms));
  std::printf("sockets+pipes before/after   %d / %d\n", baseConnections, endConnections);
  std::printf("descriptors before/after     %d / %d\n", baseDescriptors, endDescriptors);
  std::printf("RSS before/after (KiB)       %ld / %ld (margin %ld)\n", baseResident, endResident,
              residentMargin);
  std::printf("handshake p99 quiet          %.3f ms (%zu samples)\n", quietP99, quiet.size());
  std::printf("handshake p99 with %lld idle %.3f ms (%zu samples)\n",
              static_cast<long long>(idleWaiting), crowdedP99, crowded.size());
  std::printf("log lines                    %lld\n", static_cast<long long>(logLines));

  bool ok = true;
  auto check = [&ok](bool holds, const char* what) {
    if (!holds) {
      std::printf("FAILED: %s\n", what);
      ok = false;
    }
  };
  check(figures.corruptions == 0, "no corruption");
  check(figures.stuck == 0, "no scenario hung");
  check(figures.unexpected == 0, "every answer as the protocol prescribes");
  check(figures.pairsCompleted > 0 && figures.bytesVerified > 0, "pairs completed");
  check(settled && settledAfterProbes && active == 0, "activeSessions back to 0");
  check(staleRooms == 0, "no waiting room left behind");
  check(endConnections <= baseConnections, "sockets and pipes back to the baseline");
  check(endResident <= baseResident + residentMargin, "resident memory within the margin");
  check(idleWaiting == options.idle, "every idle client waiting");
  std::printf(ok ? "soak: all checks hold\n" : "soak: FAILED\n");
  return ok ? 0 : 1;
}
