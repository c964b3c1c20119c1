/*
 * Runs a relay server on a thread of its own and talks to it over blocking loopback sockets. The
 * server listens before its thread starts, so its port is usable once construction ends;
 * destruction stops the loops first and then joins. Clients connect and write through Asio but
 * read from the bare descriptor, where a receive time-out applies. A frame is a four-byte
 * big-endian length and its payload, and a 0x01 byte in front of it is a keep-alive. The room
 * helpers use both to bring a client to a known state.
 */
#include "support/relay_harness.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <stdexcept>

namespace relay::test {

Timings shortTimings() {
  Timings timings;
  timings.handshake = 2s;
  timings.keepAlivePeriod = 50ms;
  timings.keepAliveWrite = 1s;
  timings.roomTTL = 30s;
  timings.forwardRead = 30s;
  timings.forwardWrite = 30s;
  timings.idleLimit = 60s;
  return timings;
}

Timings onVirtualTime(VirtualClock& time) {
  Timings timings;
  timings.clock = time.clock();
  return timings;
}

RelayServer::RelayServer(Timings timings, std::string addr, unsigned threads)
    : RelayServer(ServerConfig{timings, threads}, std::move(addr)) {}

RelayServer::RelayServer(ServerConfig config, std::string addr)
    : server_(NewServer(std::move(addr), std::move(config))) {
  // Forwarding into a socket whose peer has gone raises SIGPIPE; a relay's
  // process ignores it.
  std::signal(SIGPIPE, SIG_IGN);
  // Listening here rather than on the thread turns a failure into an exception for the caller. A
  // client may connect at once: the kernel queues it until serve() accepts.
  if (auto error = server_->listen()) throw std::runtime_error(error.message());
  thread_ = std::thread([this] { server_->serve(); });
}

RelayServer::~RelayServer() {
  // Must come before the join, which waits for serve() to return.
  server_->shutdown();
  thread_.join();
}

Client::Client(std::uint16_t port, const std::string& host, const std::string& from)
    : socket_(io_) {
  const tcp::endpoint server(asio::ip::make_address(host), port);
  // Binding needs an open socket, and port 0 lets the system pick one. Without a source address,
  // connect() opens the socket itself.
  if (!from.empty()) {
    socket_.open(server.protocol());
    socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  }
  socket_.connect(server);
  // No test may hang on a read that never completes.
  timeval limit{10, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void Client::send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

void Client::sendFrame(const std::string& payload) { send(frameBytes(payload)); }

// Plain recv(2), so that the receive time-out bounds every read (Asio's
// blocking reads would wait on past it).
std::string Client::readExactly(std::size_t size) {
  std::string data(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(socket_.native_handle(), data.data() + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0)
      throw std::runtime_error("connection closed after " + std::to_string(got) + " bytes");
    if (n < 0) throw std::runtime_error("read failed: " + std::string(std::strerror(errno)));
    got += static_cast<std::size_t>(n);
  }
  return data;
}

std::string Client::readFrame() {
  std::string first = readExactly(1);
  // A length starting with 0x01 would mean at least 16777216 bytes, so that byte is taken as a
  // keep-alive. The bytes 01 00 00 00 02 6f 6b count one keep-alive and return "ok".
  while (first[0] == '\x01') {
    ++keepAlives;
    first = readExactly(1);
  }
  const std::string rest = readExactly(3);
  const auto header = first + rest;
  std::size_t length = 0;
  for (const char byte : header) length = length << 8 | static_cast<unsigned char>(byte);
  return readExactly(length);
}

bool Client::closedByServer(std::chrono::milliseconds limit) {
  // 1500ms becomes 1 s and 500000 µs. The limit bounds each recv, not the whole loop, and stays on
  // the socket for later reads.
  timeval timeout{static_cast<time_t>(limit.count() / 1000),
                  static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void Client::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Client::reset() {
  boost::system::error_code ignored;
  // Lingering for zero seconds makes the close drop unsent data and send a reset instead of an end
  // of stream.
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

void Client::shutdownSend() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

std::string Client::localAddress() const {
  const auto endpoint = socket_.local_endpoint();
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

std::unique_ptr<Client> joinRoom(std::uint16_t port, const std::string& room) {
  auto client = std::make_unique<Client>(port);
  client->sendFrame("room:" + room);
  EXPECT_EQ(client->readFrame(), "ok");
  return client;
}

std::unique_ptr<Client> waitingIn(std::uint16_t port, const std::string& room) {
  auto client = joinRoom(port, room);
  // The "ok" alone does not show that the room exists yet. The byte read here is not added to
  // keepAlives.
  EXPECT_EQ(client->readExactly(1), "\x01");
  return client;
}

std::string frameBytes(const std::string& payload) {
  const auto size = payload.size();
  // A payload of 258 bytes gets the header 00 00 01 02.
  std::string header{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                     static_cast<char>(size >> 8), static_cast<char>(size)};
  return header + payload;
}

std::string randomBytes(std::size_t size, unsigned seed) {
  // The same seed gives the same bytes, so a failing run can be repeated.
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (auto& byte : data) byte = static_cast<char>(generator());
  return data;
}

}  // namespace relay::test
