// Loopback HTTP(S) servers, a throw-away certificate authority and a local
// HTTP/2 server for the tests of the outbound HTTP requests.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace relay::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;
  std::string version;
  Headers headers;
  std::string body;

  // The first header of that name (names compare regardless of case).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string body;
  Headers headers;
  // Sent verbatim instead of a response built from the fields above.
  std::optional<std::string> raw;
  // Read the request, then send nothing until the server ends.
  bool neverAnswer = false;
  // After sending, keep the connection open until the server ends.
  bool holdOpen = false;
};

// An HTTP/1.1 server on a loopback address, one thread per connection, one
// request per connection. With a certificate it speaks TLS.
class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  struct Tls {
    std::string certFile;
    std::string keyFile;
  };

  // Throws std::runtime_error when it cannot listen.
  explicit HttpServer(std::string host = "127.0.0.1", std::optional<Tls> tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:port" or "https://[::1]:port", without a trailing slash.
  std::string base() const;

  // Runs in the connection's thread; it may block to delay the answer.
  void setHandler(Handler handler);

  std::vector<HttpRequest> requests() const;
  std::size_t connections() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void acceptLoop();
  void serve(int fd);
  bool readRequest(int fd, SSL* ssl, HttpRequest& request);
  void waitUntilClosing();

  std::string host_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  SSL_CTX* tls_ = nullptr;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool closing_ = false;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::size_t connections_ = 0;
  std::set<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

using relay::test::TempDir;

// A CA made for one test run, a server certificate it signed for localhost,
// relay-test.invalid, 127.0.0.1 and ::1, and a second, unrelated CA.
struct Pki {
  TempDir dir;
  std::string caCert;
  std::string otherCaCert;
  std::string serverCert;
  std::string serverKey;
};

// Made with the openssl command; throws std::runtime_error on failure.
std::unique_ptr<Pki> makePki();

// nghttpd (an HTTP/2-only server) serving a directory over TLS on 127.0.0.1
// with verbose frame logging.
class Nghttpd {
 public:
  // Null, with the reason in *why, when it cannot be started.
  static std::unique_ptr<Nghttpd> start(const std::string& docroot, const Pki& pki,
                                        std::string* why);
  ~Nghttpd();
  Nghttpd(const Nghttpd&) = delete;
  Nghttpd& operator=(const Nghttpd&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const;
  // The frame log so far.
  std::string log() const;

 private:
  Nghttpd() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string logFile_;
};

// A loopback port on which nothing listens (bound once, then released).
std::uint16_t closedPort();

// True if a socket can be bound to ::1.
bool ipv6LoopbackAvailable();

// Sets (or with nullopt, removes) environment variables and restores them when
// it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Log lines captured through relay::log::setSink, without their time stamp.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  bool waitForLines(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace relay::testing
