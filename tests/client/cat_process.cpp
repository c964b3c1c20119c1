/*
 * Launches the relay-cat binary with posix_spawn, wires its standard streams to files, a pipe or a
 * pseudo-terminal, and gives tests bounded ways to wait for its output and exit. Both relay
 * classes bind a loopback port chosen by the kernel in their constructor, then serve on a thread
 * of their own that the destructor stops and joins. A client can therefore connect as soon as a
 * relay is constructed. Output files can be reread at will, but terminal text and the exit status
 * can be taken from the kernel only once, so CatProcess keeps both.
 */
#include "cat_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "support/files.hpp"
#include "support/relay_harness.hpp"

#ifndef RELAY_CAT_BINARY
#error "RELAY_CAT_BINARY must name the relay-cat executable"
#endif

extern char** environ;

namespace relay::client::test {
namespace {

// The condition is tested before the deadline, so it runs at least once even with a zero limit,
// and a change during the last sleep still counts.
template <typename Done>
bool poll(std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A stream may hand over fewer bytes than asked for, hence the loop. End of stream and errors both
// give false; a size of zero succeeds without reading.
bool readFully(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool skipFrame(int fd) {
  std::array<unsigned char, 4> header{};
  if (!readFully(fd, reinterpret_cast<char*>(header.data()), header.size())) return false;
  // The length is big-endian: header bytes 0, 0, 1, 2 mean 1 << 8 | 2 = 258 payload bytes.
  // Widening first keeps the shift by 24 out of int's sign bit.
  std::string payload(std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                          std::size_t{header[2]} << 8 | std::size_t{header[3]},
                      '\0');
  return readFully(fd, payload.data(), payload.size());
}

void writeFrame(int fd, const std::string& payload) {
  const auto size = payload.size();
  // Each cast keeps the low eight bits: a 300-byte payload gets the header 0, 0, 1, 44.
  std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                    static_cast<char>(size >> 8), static_cast<char>(size)};
  frame += payload;
  (void)!::write(fd, frame.data(), frame.size());
}

}  // namespace

ScriptedRelay::ScriptedRelay(std::vector<std::string> replies, std::string trailer) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is still zero, so bind picks a free one and getsockname then writes it
  // back into address.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("scripted relay: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this, replies = std::move(replies), trailer = std::move(trailer)] {
    serve(replies, trailer);
  });
}

// Shutting down the listener wakes a thread blocked in accept4, and closing waits for the join so
// the descriptor number cannot be reused under it. A connection already accepted is not woken, so
// the client should be gone before this runs.
ScriptedRelay::~ScriptedRelay() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string ScriptedRelay::address() const { return "127.0.0.1:" + std::to_string(port_); }

void ScriptedRelay::serve(const std::vector<std::string>& replies, const std::string& trailer) {
  // Accepted sockets do not inherit close-on-exec from the listener, so it is requested again.
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  for (const auto& reply : replies) {
    if (!skipFrame(client)) break;
    writeFrame(client, reply);
  }
  (void)!::write(client, trailer.data(), trailer.size());
  ::close(client);
}

TestRelay::TestRelay(std::string password, std::shared_ptr<Cluster> cluster)
    : server_(NewServer("127.0.0.1:0", ServerConfig{relay::test::shortTimings(), 2})) {
  ::signal(SIGPIPE, SIG_IGN);  // as a relay's process does
  server_->setPassword(std::move(password));
  server_->setCluster(std::move(cluster));
  // Listening here, not on the thread, fixes the port before address() is called and lets early
  // connections queue until serve() runs.
  if (auto error = server_->listen()) throw std::runtime_error(error.message());
  thread_ = std::thread([this] { server_->serve(); });
}

TestRelay::~TestRelay() {
  server_->shutdown();
  thread_.join();
}

std::string TestRelay::address() const { return "127.0.0.1:" + std::to_string(server_->port()); }

CatProcess::CatProcess(const std::vector<std::string>& args, const Input& input,
                       bool errorOnTerminal) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeRead = -1, terminalSide = -1;
  if (input.kind == Input::pipe) {
    int ends[2];
    // Without close-on-exec, a CatProcess started later would inherit this write end, and
    // closeInput() would no longer end the first one's input. The dup2 copy in the child does not
    // carry the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pipeRead = ends[0];
    inputPipe_ = ends[1];
    posix_spawn_file_actions_adddup2(&actions, pipeRead, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.path.c_str(), O_RDONLY, 0);
  }
  const auto out = (dir_.path() / "out").string(), err = (dir_.path() / "err").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (errorOnTerminal) {
    // openpty takes no flags, so they are set afterwards. The master is non-blocking so that err()
    // can drain it while the child still runs.
    if (::openpty(&terminal_, &terminalSide, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminalSide, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal_, F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_adddup2(&actions, terminalSide, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<std::string> argv{RELAY_CAT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // Pointers are taken only once argv is complete, since growing it could move the strings.
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const int failed =
      ::posix_spawn(&pid_, RELAY_CAT_BINARY, &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's read end closed, writing to a child that has exited fails instead of filling
  // the pipe and blocking.
  if (pipeRead >= 0) ::close(pipeRead);
  if (terminalSide >= 0) ::close(terminalSide);
  if (failed != 0) throw std::runtime_error("posix_spawn failed");
}

CatProcess::~CatProcess() {
  // A set status means the child was already reaped and its pid may belong to another process, so
  // it must not be signalled.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeInput();
  if (terminal_ >= 0) ::close(terminal_);
}

// Needs pipe input that is still open; otherwise the descriptor is -1 and this throws. It blocks
// while the pipe is full.
void CatProcess::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(inputPipe_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("write to relay-cat's input failed");
    done += static_cast<std::size_t>(n);
  }
}

void CatProcess::closeInput() {
  if (inputPipe_ >= 0) ::close(inputPipe_);
  inputPipe_ = -1;
}

std::string CatProcess::out() const { return relay::test::readText(dir_.path() / "out"); }

std::string CatProcess::err() {
  if (terminal_ < 0) return relay::test::readText(dir_.path() / "err");
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(terminal_, buffer, sizeof buffer);
    // Stops when nothing is waiting or the child's side is closed. Reading consumes the text, so
    // it accumulates and each call returns all of it so far.
    if (n <= 0) break;
    terminalText_.append(buffer, static_cast<std::size_t>(n));
  }
  return terminalText_;
}

bool CatProcess::waitForOut(std::size_t size, std::chrono::milliseconds limit) const {
  return poll(limit, [&] { return fs::file_size(dir_.path() / "out") >= size; });
}

bool CatProcess::waitForOut(const std::string& needle, std::chrono::milliseconds limit) const {
  return poll(limit, [&] { return out().find(needle) != std::string::npos; });
}

int CatProcess::exitCode(std::chrono::milliseconds limit) {
  if (!status_) {
    int status = 0;
    // waitpid gives 0 while the child runs and its pid once, reaping it.
    if (!poll(limit, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      status_ = -1;
      return -1;
    }
    // Death by signal follows the shell's convention: SIGKILL, 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return *status_;
}

void CatProcess::kill(int signal) const { ::kill(pid_, signal); }

}  // namespace relay::client::test
