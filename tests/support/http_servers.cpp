/*
 * Runs the peers that HTTP client tests talk to, and captures the process state those tests touch.
 * HttpServer accepts in one thread and hands each connection to a worker, which reads one request,
 * records it, calls the current handler and writes the reply. The handler, the recorded requests
 * and the set of open sockets are shared under one mutex, and one condition variable signals both
 * new requests and shutdown. Certificates and the HTTP/2 server come from child processes whose
 * output goes to log files, so a failure can be reported with their own words. Environment
 * variables and the log sink are changed for the whole process and put back by destructors.
 */
#include "support/http_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/log.hpp"

extern char** environ;

namespace relay::testing {
namespace {

// The casts matter: std::tolower is undefined for a negative char, which bytes above 127 can be
// where char is signed.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Strips spaces and tabs at both ends; text made only of them gives an empty string. For " 12\t",
// first is 1 and last is 2, so two characters are kept.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    // Keeps the status line well formed for codes not listed: 503 goes out as "HTTP/1.1 503
    // Status".
    default:
      return "Status";
  }
}

// Binds a socket of the host's family; returns the descriptor and port.
std::pair<int, std::uint16_t> bindLoopback(const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed, so the port stays 0 and the kernel picks a free one; getsockname below reads back
  // which.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, host.c_str(), &addr->sin6_addr);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    length = sizeof(sockaddr_in6);
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &addr->sin_addr);
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // Taken before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("bind " + host + ": " + why);
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  const std::uint16_t port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return {fd, port};
}

// Loops because one call may take only part of the data; false means the peer is gone or the send
// timed out. MSG_NOSIGNAL covers only the plain path: SSL_write can still raise SIGPIPE, so the
// process has to ignore that signal, as the test main does.
bool writeAll(int fd, SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    if (ssl) {
      const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    } else {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return true;
}

// Some bytes, or none at the end of the stream or on an error.
std::string readSome(int fd, SSL* ssl) {
  char buffer[16384];
  if (ssl) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // Only an interrupted call is repeated. A receive timeout ends up as an empty string too, so
  // callers treat a stalled client like a closed connection.
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
}

// Returns the exit code, or -1 if the command could not be started or was ended by a signal. It
// blocks until the child has ended.
int runCommand(const std::vector<std::string>& args, const std::string& logFile) {
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn; posix_spawnp
  // wants char* but does not write through it.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Appends, so several commands can share one log and an error message can show the output of
  // them all.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in order, so stdout already refers to the log when stderr is made a copy of
  // it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsNoCase(key, name)) return value;
  }
  return std::nullopt;
}

// Lets a test notice a repeated header, which header() hides by returning the first match.
std::size_t HttpRequest::headerCount(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& entry : headers) {
    if (equalsNoCase(entry.first, name)) ++count;
  }
  return count;
}

// Acquires the TLS context, the listener and the wake pipe in that order, and starts the accept
// thread last, once every member it reads is set. The destructor does not run for a constructor
// that throws, so the failure branches release things by hand.
HttpServer::HttpServer(std::string host, std::optional<Tls> tls) : host_(std::move(host)) {
  if (tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, tls->certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (tls_) SSL_CTX_free(tls_);
      throw std::runtime_error("cannot load the server certificate");
    }
  }
  auto [fd, port] = bindLoopback(host_);
  listener_ = fd;
  port_ = port;
  if (::listen(listener_, 64) != 0) {
    ::close(listener_);
    if (tls_) SSL_CTX_free(tls_);
    throw std::runtime_error("listen failed");
  }
  // acceptLoop blocks in poll without a timeout; a byte written to this pipe is how the destructor
  // wakes it.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ::close(listener_);
    if (tls_) SSL_CTX_free(tls_);
    throw std::runtime_error("pipe failed");
  }
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  // Until setHandler is called, requests get an empty 200 reply.
  handler_ = [](const HttpRequest&) { return HttpReply{}; };
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. Setting closing_ and shutting down the open sockets under one lock means a
// connection is either shut down here or refused by acceptLoop. Shutdown unblocks workers in a
// read or write, notify_all those in waitUntilClosing. A handler that blocks on something else
// delays the joins, so a test must release it first.
HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  const char byte = 0;
  (void)!::write(wakeWrite_, &byte, 1);
  // After this join nothing adds to workers_, so the list taken below is complete.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Moved out so the joins happen without the lock; serve() takes the mutex before it ends, and
    // joining while holding it would deadlock.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  if (tls_) SSL_CTX_free(tls_);
}

std::string HttpServer::base() const {
  const std::string scheme = tls_ ? "https://" : "http://";
  // A URL needs brackets around an IPv6 address to tell its colons from the one before the port.
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return scheme + host + ":" + std::to_string(port_);
}

void HttpServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  // Applies to requests read from now on; a worker already answering keeps the copy it took.
  handler_ = std::move(handler);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool HttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns whether the count was reached within the limit. Requests recorded before the call
  // count too, so there is no race with a fast client.
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void HttpServer::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so shutdown wins over a connection that is waiting at the same
    // moment.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval limit{15, 0};  // a stuck client must not hold a test forever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Held until the worker is stored, so the destructor sees the socket and its thread together
    // or neither.
    std::lock_guard lock(mutex_);
    if (closing_) {
      ::close(fd);
      return;
    }
    ++connections_;
    open_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Reads up to the blank line, splits the header, then reads the rest of the body by
// Content-Length. False means the client stopped early or sent too much header; such a request is
// neither recorded nor answered.
bool HttpServer::readRequest(int fd, SSL* ssl, HttpRequest& request) {
  std::string data;
  std::size_t headerEnd = std::string::npos;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read of at most 16384 bytes, so the buffer can reach 65536 + 16384 =
    // 81920 bytes before the request is given up.
    if (data.size() > 65536) return false;
    const std::string more = readSome(fd, ssl);
    if (more.empty()) return false;
    data += more;
  }
  std::istringstream head(data.substr(0, headerEnd));
  std::string line;
  std::getline(head, line);
  // getline splits at '\n' and leaves the '\r'. The last header line has none, because the text
  // was cut just before the final "\r\n\r\n".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream requestLine(line);
  requestLine >> request.method >> request.target >> request.version;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  // The last read may have taken in part of the body. With Content-Length 5 and two body bytes
  // already here, the loop below waits for three more. Without that header, the body is just what
  // arrived with the header.
  request.body = data.substr(headerEnd + 4);
  if (const auto length = request.header("Content-Length")) {
    const auto want = static_cast<std::size_t>(std::stoull(*length));
    while (request.body.size() < want) {
      const std::string more = readSome(fd, ssl);
      if (more.empty()) return false;
      request.body += more;
    }
  }
  return true;
}

void HttpServer::waitUntilClosing() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closing_; });
}

// Owns the socket from here to its close. A failed handshake or an unreadable request skips the
// reply but still goes through the cleanup at the end.
void HttpServer::serve(int fd) {
  SSL* ssl = nullptr;
  bool ready = true;
  if (tls_) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    ready = SSL_accept(ssl) == 1;
  }
  HttpRequest request;
  if (ready && readRequest(fd, ssl, request)) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so waitForRequests also returns for a request whose
      // answer is delayed or never sent.
      requests_.push_back(request);
      handler = handler_;
    }
    changed_.notify_all();
    // Called without the lock, on a copy: the handler may block, or call requests() or
    // setHandler() on this server, without stalling other connections or deadlocking.
    const HttpReply reply = handler(request);
    if (reply.neverAnswer) {
      waitUntilClosing();
    } else {
      std::string out;
      if (reply.raw) {
        out = *reply.raw;
      } else {
        out =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        // Added to every built reply, after the handler's own headers; a test that needs a missing
        // or false length has to use raw.
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n" + reply.body;
      }
      // The result is ignored because a client may hang up early on purpose.
      writeAll(fd, ssl, out);
      if (reply.holdOpen) waitUntilClosing();
    }
  }
  if (ssl) {
    SSL_shutdown(ssl);
    // Frees only the TLS state; SSL_set_fd leaves the descriptor to its owner, which closes it
    // below.
    SSL_free(ssl);
  }
  {
    std::lock_guard lock(mutex_);
    // Removed before the close: once closed, the number can be given to another socket, which the
    // destructor would then shut down by mistake.
    open_.erase(fd);
  }
  ::close(fd);
}

// Each step feeds the next: the CA key and certificate, the server key and signing request, then
// the signature. Everything is written to the Pki's own directory.
std::unique_ptr<Pki> makePki() {
  auto pki = std::make_unique<Pki>();
  const auto& dir = pki->dir;
  const std::string log = dir.file("openssl.log");
  pki->caCert = dir.file("ca.crt");
  pki->otherCaCert = dir.file("other-ca.crt");
  pki->serverCert = dir.file("server.crt");
  pki->serverKey = dir.file("server.key");
  {
    // The inner scope closes the stream, so the extensions are on disk before openssl reads them.
    std::ofstream ext(dir.file("server.ext"));
    ext << "subjectAltName=DNS:localhost,DNS:relay-test.invalid,IP:127.0.0.1,IP:::1\n"
           "basicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
  }
  // With -nodes the keys are stored unencrypted, so no command asks for a passphrase; stdin is
  // /dev/null and could not supply one.
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
  auto makeCa = [&](const std::string& name, const std::string& cert) {
    std::vector<std::string> args = {"openssl", "req", "-x509"};
    args.insert(args.end(), ecKey.begin(), ecKey.end());
    args.insert(args.end(),
                {"-keyout", dir.file(name + ".key"), "-out", cert, "-subj", "/CN=" + name, "-days",
                 "2", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
    return runCommand(args, log) == 0;
  };
  std::vector<std::string> request = {"openssl", "req"};
  request.insert(request.end(), ecKey.begin(), ecKey.end());
  request.insert(request.end(), {"-keyout", pki->serverKey, "-out", dir.file("server.csr"), "-subj",
                                 "/CN=localhost"});
  const std::vector<std::string> sign = {"openssl",
                                         "x509",
                                         "-req",
                                         "-in",
                                         dir.file("server.csr"),
                                         "-CA",
                                         pki->caCert,
                                         "-CAkey",
                                         dir.file("relay-test-ca.key"),
                                         "-CAcreateserial",
                                         "-out",
                                         pki->serverCert,
                                         "-days",
                                         "2",
                                         "-extfile",
                                         dir.file("server.ext")};
  // Stops at the first failure. The name given here decides the key's file name, so
  // "relay-test-ca" must match the "relay-test-ca.key" used for signing.
  if (!makeCa("relay-test-ca", pki->caCert) || !makeCa("other-test-ca", pki->otherCaCert) ||
      runCommand(request, log) != 0 || runCommand(sign, log) != 0) {
    throw std::runtime_error("openssl failed: " + readFile(log));
  }
  return pki;
}

std::unique_ptr<Nghttpd> Nghttpd::start(const std::string& docroot, const Pki& pki,
                                        std::string* why) {
  std::unique_ptr<Nghttpd> server(new Nghttpd);
  // The port is free again once closedPort returns, so another process may take it first; nghttpd
  // then exits and the loop below reports it.
  server->port_ = closedPort();
  // Lies in the Pki's directory, so log() needs that directory to still exist.
  server->logFile_ = pki.dir.file("nghttpd-" + std::to_string(server->port_) + ".log");
  const std::vector<std::string> args = {
      "nghttpd",     "-v",          "--address=127.0.0.1",
      "-d",          docroot,       std::to_string(server->port_),
      pki.serverKey, pki.serverCert};
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, server->logFile_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int rc = posix_spawnp(&server->pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0) {
    *why =
        "nghttpd (Debian package nghttp2-server) cannot be run: " + std::string(std::strerror(rc));
    server->pid_ = -1;
    return nullptr;
  }
  // Ready once it accepts a connection; gone if it exits first.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
      // The child has been reaped, and its pid may be reused; -1 keeps the destructor from
      // signalling it.
      server->pid_ = -1;
      *why = "nghttpd exited at start: " + readFile(server->logFile_);
      return nullptr;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *why = "nghttpd did not start listening within 5 s";
  // The unique_ptr is destroyed here, which stops and reaps the child that never came up.
  return nullptr;
}

Nghttpd::~Nghttpd() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string Nghttpd::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string Nghttpd::log() const { return readFile(logFile_); }

std::uint16_t closedPort() {
  auto [fd, port] = bindLoopback("127.0.0.1");
  ::close(fd);
  return port;
}

// bindLoopback throws when the system has no IPv6 or no ::1 address, and that becomes false.
bool ipv6LoopbackAvailable() {
  try {
    auto [fd, port] = bindLoopback("::1");
    ::close(fd);
    return port != 0;
  } catch (const std::exception&) {
    return false;
  }
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so a variable set twice ends with its first saved value: from "a", set to "b"
  // then "c", it goes back to "b" and then to "a".
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  // Copied at once, because the setenv or unsetenv below may invalidate the pointer from getenv.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// Held by shared_ptr from both the capture and the sink, so a sink still running in another thread
// keeps valid state after the LogCapture is gone.
struct LogCapture::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  log::setSink([state = state_](std::string_view line) {
    // "YYYY/MM/DD HH:MM:SS[.uuuuuu] message\n" -> "message"
    const auto dateEnd = line.find(' ');
    const auto timeEnd = line.find(' ', dateEnd + 1);
    std::string message(line.substr(timeEnd + 1));
    if (!message.empty() && message.back() == '\n') message.pop_back();
    {
      std::lock_guard lock(state->mutex);
      state->lines.push_back(std::move(message));
    }
    state->changed.notify_all();
  });
}

// Installs an empty sink, not the one that was set before, so captures do not nest.
LogCapture::~LogCapture() { log::setSink({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool LogCapture::waitForLines(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->lines.size() >= count; });
}

}  // namespace relay::testing
