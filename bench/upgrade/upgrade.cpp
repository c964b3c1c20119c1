// A live upgrade under load: an old server in this process holds ROOMS
// waiting rooms and PAIRS idle pairs, and one pair streams both ways; the
// old server hands everything to a new one over a SOCK_SEQPACKET pair.
// Reports how long handOver took and the longest gap the streaming pair's
// reader saw, over ROUNDS hand-overs in a row (A to B to A' ...).
//
//   relay-bench-upgrade [ROOMS [PAIRS [ROUNDS]]]     defaults: 1000 1000 5
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.hpp"
#include "relay/server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exits without unwinding the stack, so server and streamer threads still running are not joined
// first.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "relay-bench-upgrade: %s\n", what.c_str());
  std::exit(1);
}

// The caller owns the returned descriptor and closes it.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail(std::string("connect: ") + std::strerror(errno));
  }
  // A recv that gets nothing for 10 seconds fails, so readFrame ends the benchmark instead of
  // hanging on a silent server. The limit stays on the socket and holds for Streamer's reads too.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

void sendAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  // send may take only part of the bytes, so the loop goes on from where it stopped.
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) fail(std::string("send: ") + std::strerror(errno));
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

void sendFrame(int fd, const std::string& payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  // The length goes out in four bytes, highest first: a payload of 300 bytes gets the head 0, 0,
  // 1, 44.
  const unsigned char head[4] = {
      static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
      static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  sendAll(fd, head, 4);
  sendAll(fd, payload.data(), payload.size());
}

// The next frame's payload, keep-alive bytes before it skipped.
std::string readFrame(int fd) {
  std::string got;
  unsigned char head[4];
  std::size_t have = 0;
  while (have < 4) {
    // One byte at a time, so that skipped keep-alive bytes never pull in part of what follows the
    // head.
    const ssize_t n = ::recv(fd, head + have, 1, 0);
    if (n <= 0) fail("read frame: connection ended");
    // Only a 1 in the first place is a keep-alive byte; as the top byte of a length it would mean
    // a payload of at least 16 MiB. Since have stays 0, the next byte overwrites it.
    if (have == 0 && head[0] == 1) continue;
    ++have;
  }
  const std::size_t size = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                           (std::size_t{head[2]} << 8) | head[3];
  got.resize(size);
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::recv(fd, got.data() + at, size - at, 0);
    if (n <= 0) fail("read frame: connection ended");
    at += static_cast<std::size_t>(n);
  }
  return got;
}

// Returns once the server has answered ok, with the connection left open so that the client keeps
// waiting in the room. Whatever the server sends next is still unread.
int waitingIn(std::uint16_t port, const std::string& room) {
  const int fd = connectTo(port);
  sendFrame(fd, std::string(relay::protocol::roomRequest) + room);
  if (readFrame(fd) != relay::protocol::ok) fail("room " + room + " not opened");
  return fd;
}

// Both directions of one pair: the writer keeps sending, the reader notes
// the longest time between two reads that got bytes.
class Streamer {
 public:
  Streamer(int from, int to)
      : writer_([this, from] { write(from); }), reader_([this, to] { read(to); }) {}
  // The writer goes first: it sees stop_, then half-closes its socket. The reader never looks at
  // stop_; it leaves when recv reports the end of the stream, an error or the receive limit.
  ~Streamer() {
    stop_ = true;
    writer_.join();
    reader_.join();
  }
  // The longest gap since the last call.
  std::chrono::microseconds takeLongestGap() {
    // Reads and clears in one step, since the reader thread may be storing a gap meanwhile.
    return std::chrono::microseconds(longest_.exchange(0));
  }
  std::uint64_t received() const { return received_; }

 private:
  void write(int fd) {
    // 16 KiB with a pause of 200 microseconds after each send keeps one direction below about 80
    // MiB/s.
    const std::string block(16 * 1024, 'x');
    while (!stop_) {
      if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
      std::this_thread::sleep_for(200us);
    }
    ::shutdown(fd, SHUT_WR);
  }
  void read(int fd) {
    std::vector<char> buffer(64 * 1024);
    // Counting from the thread's start makes the wait for the first bytes a gap as well.
    auto last = Clock::now();
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      const auto now = Clock::now();
      const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
      if (gap > longest_) longest_ = gap;
      last = now;
      received_ += static_cast<std::uint64_t>(n);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> longest_{0};
  std::atomic<std::uint64_t> received_{0};
  // The threads are declared last because they start during construction and use the atomics
  // above, which must be initialized by then.
  std::thread writer_;
  std::thread reader_;
};

struct Running {
  std::unique_ptr<relay::Server> server;
  std::thread thread;
  // The thread keeps this, so a Running must stay at one address while it serves; fresh therefore
  // returns it by pointer, and main moves only the pointer.
  void serve() {
    thread = std::thread([this] { server->serve(); });
  }
};

std::unique_ptr<Running> fresh() {
  auto running = std::make_unique<Running>();
  // Port 0 lets the system pick a free port. The server does not listen yet: main calls listen on
  // the first one, while later ones get their state through takeOver.
  running->server = relay::NewServer("127.0.0.1:0", relay::ServerConfig{});
  return running;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int rooms = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Clients and servers share this process's descriptor limit. With the defaults the clients alone
  // hold 1000 + 2 * 1001 = 3002 sockets, before the servers' ends are counted.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  auto current = fresh();
  if (auto error = current->server->listen()) fail(error.message());
  current->serve();
  const std::uint16_t port = current->server->port();

  std::vector<int> clients;
  for (int i = 0; i < rooms; ++i) clients.push_back(waitingIn(port, "wait" + std::to_string(i)));
  // One pair more than asked for: the last one carries the stream, the others stay idle.
  for (int i = 0; i < pairs + 1; ++i) {
    const std::string room = "pair" + std::to_string(i);
    const int first = waitingIn(port, room);
    const int second = connectTo(port);
    sendFrame(second, std::string(relay::protocol::roomRequest) + room);
    // The order matters: second gets ok and then paired, while first had its ok read by waitingIn
    // and has only paired left.
    if (readFrame(second) != relay::protocol::ok || readFrame(second) != relay::protocol::paired ||
        readFrame(first) != relay::protocol::paired)
      fail("pair " + room + " not paired");
    clients.push_back(first);
    clients.push_back(second);
  }
  const int streamFirst = clients[clients.size() - 2];
  const int streamSecond = clients.back();
  // Both streamers use the same two sockets, each sending on the one the other reads.
  auto there = std::make_unique<Streamer>(streamFirst, streamSecond);
  auto back = std::make_unique<Streamer>(streamSecond, streamFirst);
  std::this_thread::sleep_for(300ms);

  std::printf("hand-over of %d waiting rooms and %d pairs (+1 streaming both ways)\n", rooms,
              pairs);
  for (int round = 1; round <= rounds; ++round) {
    auto next = fresh();
    int channel[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel);
    relay::Error taken;
    // takeOver needs its own thread because handOver, the other end of the channel, occupies this
    // one. The join below must come before taken is read.
    std::thread taker(
        [&] { taken = next->server->takeOver(channel[1], static_cast<std::int64_t>(::getpid())); });
    // Drops the gaps from before the hand-over, so that they don't count in this round.
    there->takeLongestGap();
    back->takeLongestGap();
    const auto start = Clock::now();
    const relay::Error handed = current->server->handOver(channel[0], 30s);
    const auto took = Clock::now() - start;
    taker.join();
    ::close(channel[0]);
    ::close(channel[1]);
    if (handed || taken) fail("hand-over failed: " + handed.message() + taken.message());
    next->serve();
    // A gap is recorded only when bytes arrive again, so the stream gets time to resume before the
    // stall is read.
    std::this_thread::sleep_for(300ms);
    const auto stall = std::max(there->takeLongestGap(), back->takeLongestGap());
    std::printf("round %d: handOver %.1f ms, longest stall of the streaming pair %.1f ms\n", round,
                std::chrono::duration<double, std::milli>(took).count(),
                static_cast<double>(stall.count()) / 1000.0);
    // The old thread must have left serve before the assignment below destroys its Running, as
    // destroying a joinable thread ends the process.
    current->thread.join();
    current = std::move(next);
  }
  const auto figures = current->server->figures();
  std::printf("after: %lld waiting rooms, %lld pairs, %.1f MiB streamed\n",
              static_cast<long long>(figures.roomsWaiting),
              static_cast<long long>(figures.pairsActive),
              static_cast<double>(there->received() + back->received()) / (1024.0 * 1024.0));
  // The streamers end while the server still runs and before their sockets are closed, so no
  // thread is left using a closed descriptor.
  there.reset();
  back.reset();
  current->server->shutdown();
  current->thread.join();
  for (const int fd : clients) ::close(fd);
  return 0;
}
