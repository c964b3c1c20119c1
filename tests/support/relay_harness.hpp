// A relay server on loopback with short timings, its captured log, and a
// blocking test client that speaks frames.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/server.hpp"
#include "runtime/virtual_clock.hpp"
#include "support/log_capture.hpp"

namespace relay::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Timings short enough for tests, long enough not to fire by accident.
Timings shortTimings();
// The production timings on virtual time, which moves only when the test
// advances it: a test of a deadline passes it exactly, and waits for nothing.
Timings onVirtualTime(VirtualClock& time);

class RelayServer {
 public:
  explicit RelayServer(Timings timings = shortTimings(), std::string addr = "127.0.0.1:0",
                       unsigned threads = 2);
  explicit RelayServer(ServerConfig config, std::string addr = "127.0.0.1:0");
  ~RelayServer();
  Server& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

class Client {
 public:
  // from: the local address to connect from, another loopback address than
  // the default for a second source.
  explicit Client(std::uint16_t port, const std::string& host = "127.0.0.1",
                  const std::string& from = "");
  void send(const std::string& bytes);
  void sendFrame(const std::string& payload);
  // The next frame; keep-alive bytes before it are counted in keepAlives.
  std::string readFrame();
  std::string readExactly(std::size_t size);
  // True when the server closed the connection (end of stream) within limit.
  bool closedByServer(std::chrono::milliseconds limit = 5s);
  void close();
  void reset();  // abortive close (RST)
  void shutdownSend();
  tcp::socket& socket() { return socket_; }
  std::string localAddress() const;

  int keepAlives = 0;

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// A room request answered "ok".
std::unique_ptr<Client> joinRoom(std::uint16_t port, const std::string& room);
// A client that waits in room, seen waiting by its first keep-alive byte.
std::unique_ptr<Client> waitingIn(std::uint16_t port, const std::string& room);

// The place of an outcome, an end or a limit in the figures' arrays.
std::size_t at(auto value) { return static_cast<std::size_t>(value); }

std::string frameBytes(const std::string& payload);
std::string randomBytes(std::size_t size, unsigned seed);

}  // namespace relay::test
