// "run" and the daemon commands of the real binary: start-up lines, signals,
// work-directory files, pool registration against a loopback HTTP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log_lines.hpp"
#include "process/addresses.hpp"
#include "settings.hpp"
#include "support/files.hpp"
#include "support/private_network.hpp"
#include "support/sandbox.hpp"

namespace relay::cli::test {
namespace {

using namespace relay::test;

namespace fs = std::filesystem;

// From a block reserved for documentation. Passing it to a server also spares that run the
// detection of its public address.
const std::string publicAddr = "198.51.100.7:4000";

// Whether line begins with the log header "YYYY/MM/DD HH:MM:SS.uuuuuu ".
bool hasLogHeader(const std::string& line) {
  // A 'd' stands for any digit, and other characters stand for themselves, the closing space
  // included.
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd.dddddd ";
  // Keeps line[i] in range below: a line shorter than the header cannot carry it.
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// The messages of the log lines in text, each line checked for the header.
std::vector<std::string> messages(const std::string& text) {
  // The length of the shape above: 10 for the date, a space, 15 for the time with its
  // microseconds, and a space.
  constexpr size_t headerSize = 27;
  std::vector<std::string> out;
  size_t start = 0;
  // A line counts once its newline is there. Text after the last newline, perhaps half written
  // while the server still runs, is left out.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (!hasLogHeader(line)) {
      ADD_FAILURE() << "not a log line: " << line;
      // The odd line is kept whole, so later lines hold their positions and a list comparison
      // shows it in place.
      out.push_back(line);
      continue;
    }
    out.push_back(line.substr(headerSize));
  }
  return out;
}

// Built from the interfaces of the machine the test runs on, since the expected lines differ from
// host to host. Two addresses give the heading "Local addresses (LAN, 2):" and two indented lines;
// with none, even the heading is left out.
std::vector<std::string> lanLines(const std::string& addr) {
  std::vector<std::string> lines;
  const auto entries = process::listLocalIPv4(process::announcementPort(addr));
  if (!entries.empty())
    lines.push_back("Local addresses (LAN, " + std::to_string(entries.size()) + "):");
  for (const auto& e : entries) lines.push_back("  " + e);
  return lines;
}

// start's output without the line it adds when the daemon has not listened
// within its short wait, which a loaded machine may well take.
std::string withoutSlowStart(std::string out) {
  const std::string slow = "Server still starting (not listening yet); see the log file\n";
  if (const auto at = out.find(slow); at != std::string::npos) out.erase(at, slow.size());
  return out;
}

std::string listeningLine(const std::string& addr) { return log_lines::listening(addr); }

// A loopback port some other socket listens on, held until it goes.
struct TakenPort {
  // Close-on-exec keeps spawned servers from inheriting the socket; an inherited copy would hold
  // the port after this object is gone.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string addr;
  TakenPort() {
    // The zeroed port asks the kernel for a free one; getsockname below then tells which it chose.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("no loopback port to take");
    }
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~TakenPort() { ::close(fd); }
  // A copy would close the same descriptor a second time.
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
};

// Gives 0 when stat fails. No test expects that mode, so a missing file shows up as a mismatch.
mode_t permissions(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits and keeps the permissions with the set-id and sticky bits.
  return st.st_mode & 07777;
}

// Linux ends each argument in this /proc file with a NUL byte, so splitting there keeps spaces and
// empty arguments intact. After an exec the file shows the arguments of the new program, so
// callers wait for the daemon's listening line first.
std::vector<std::string> cmdline(pid_t pid) {
  const std::string text = readText("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(text.substr(start, end - start));
  }
  return args;
}

// A pool service on loopback: answers every POST with 200 and evictionIn 600,
// and keeps the requests it saw.
class FakePool {
 public:
  // Takes the head without its closing blank line. The line break in front of the name ties the
  // match to the start of a header line, and std::stoul skips the space after the colon:
  // "Content-Length: 42" gives 42. A request without the header counts as having no body.
  static size_t contentLength(const std::string& head) {
    for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
      if (const size_t at = head.find(name); at != std::string::npos) {
        return std::stoul(head.substr(at + std::strlen(name)));
      }
    }
    return 0;
  }

  FakePool() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Started last, when fd_ and url_ have their final values; url_ does not change afterwards, so
    // url() needs no lock. Connections made before the thread reaches accept wait in the listen
    // queue.
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux the shutdown wakes a blocked accept4 with an error, which ends serve() and lets the
  // join return. The descriptor is closed only after that, so its number cannot be reused while
  // the thread may still accept on it.
  ~FakePool() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& url() const { return url_; }
  // Returns a copy made under the lock, so a test can look through it while serve() adds more.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Handles one connection at a time: reads a whole request, records it, answers and closes. The
  // reply does not depend on what was asked.
  void serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The way out of the loop, taken when the destructor shuts the listening socket down.
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      // npos means that the end of the head has not been seen yet. From then on it is the size of
      // the full request: a head of 100 bytes with Content-Length 40 needs 100 + 4 + 40 = 144.
      size_t need = std::string::npos;
      while (need == std::string::npos || request.size() < need) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        // A peer that closes early ends the reading, and what came so far is still recorded and
        // answered.
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
        const size_t end = request.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          need = end + 4 + contentLength(request.substr(0, end));
        }
      }
      {
        // Recorded before the reply goes out, so once a server has logged its registration,
        // requests() already holds the POST.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      const std::string body = R"({"ok":true,"evictionIn":600})";
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      // The result is taken because the C library may warn about an ignored write. A reply that
      // fails to arrive shows in the server's own log lines.
      [[maybe_unused]] const auto w = ::write(conn, reply.data(), reply.size());
      ::close(conn);
    }
  }

  int fd_ = -1;
  std::string url_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

TEST(RunBinary, StartupLinesStateFileAndSignals) {
  // The second part is the word the server logs for the signal.
  const std::pair<int, const char*> cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& [sig, name] : cases) {
    Sandbox box;
    writeText(box.pidFile(), "12345");  // removed with the state file on shutdown
    const std::string addr = freeAddr();
    Proc server = box.spawn({"run", "-a", addr, "--public-addr", publicAddr, "--pool", "none"});
    ASSERT_TRUE(server.waitForOutput(listeningLine(addr))) << server.output();

    // The PID expected is that of the spawned process: "run" serves in the process it was started
    // as and does not fork away.
    std::vector<std::string> want = {
        std::string("Relay server v") + settings::Version + " starting on " + addr,
        "PID: " + std::to_string(server.pid()),
        "Public address: " + publicAddr,
    };
    for (const auto& l : lanLines(addr)) want.push_back(l);
    want.push_back("Pool registration: disabled (--pool none)");
    want.push_back(listeningLine(addr));
    // Compares the whole list, so an extra, missing or swapped start-up line fails, not just a
    // changed one.
    EXPECT_EQ(messages(server.output()), want);

    // The keys come in the file's own order, not in that of the command line, where the address
    // stood first.
    EXPECT_EQ(readText(box.stateFile()),
              "pool=none\npublic-addr=" + publicAddr + "\naddr=" + addr + "\n");
    EXPECT_EQ(permissions(box.stateFile()), 0644u);

    server.signal(sig);
    EXPECT_EQ(server.exitCode(), 0) << name;
    // The output is read again after the exit, when the shutdown line is surely complete.
    const auto lines = messages(server.output());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("Received signal ") + name + ", shutting down...");
    EXPECT_FALSE(fs::exists(box.pidFile()));
    EXPECT_FALSE(fs::exists(box.stateFile()));
  }
}

TEST(RunBinary, DetectionFailsWithoutNetwork) {
  // With a real network the detection could succeed, and the test would send a request to the
  // outside.
  if (!inLoopbackOnlyNetwork()) GTEST_SKIP() << "detection would reach beyond loopback";
  Sandbox box;
  const std::string addr = freeAddr();
  // No public address: detection is tried and fails; without one no registrar
  // starts and, the pool not being "none", no pool line is logged.
  Proc server = box.spawn({"run", "--addr=" + addr, "--pool", "http://127.0.0.1:1"});
  // A longer wait than elsewhere, because the server listens only after the detection has failed.
  ASSERT_TRUE(server.waitForOutput(listeningLine(addr), 20s)) << server.output();
  const auto lines = messages(server.output());
  // Guards the indexes below. The version, the PID, the two detection lines and the listening line
  // make five even on a host without LAN addresses.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "Detecting public IP via Cloudflare...");
  EXPECT_TRUE(lines[3].starts_with("Warning: failed to detect public IP: request failed: "))
      << lines[3];
  // Comparing everything after the warning is what shows that no pool line was logged.
  std::vector<std::string> rest(lines.begin() + 4, lines.end());
  std::vector<std::string> want = lanLines(addr);
  want.push_back(listeningLine(addr));
  EXPECT_EQ(rest, want);
  // The pool is recorded as given although nothing registers with it; the address that was not
  // found stays empty.
  EXPECT_EQ(readText(box.stateFile()),
            "pool=http://127.0.0.1:1\npublic-addr=\naddr=" + addr + "\n");
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(), 0);
}

TEST(RunBinary, RegistersWithThePool) {
  Sandbox box;
  FakePool pool;
  const std::string addr = freeAddr();
  Proc server = box.spawn({"run", "-a", addr, "--public-addr=" + publicAddr, "--pool", pool.url()});
  ASSERT_TRUE(server.waitForOutput(listeningLine(addr))) << server.output();
  const auto lines = messages(server.output());
  const std::string poolLine = "Pool registration: " + publicAddr + " \u2192 " + pool.url();
  const auto at = std::find(lines.begin(), lines.end(), poolLine);
  ASSERT_NE(at, lines.end()) << server.output();
  // Makes at - 1 valid: the registration result is logged just before the pool line, and the
  // listening line just after it.
  ASSERT_NE(at, lines.begin());
  EXPECT_TRUE((at - 1)->starts_with("[pool] ")) << *(at - 1);
  EXPECT_EQ(*(at - 1), "[pool] registered " + publicAddr + " (evictionIn=600s)");
  EXPECT_EQ(*(at + 1), listeningLine(addr));

  const auto requests = pool.requests();
  // Start-up registers once, and does so before it reports listening, so the request is already
  // there without a further wait.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("POST /relays HTTP/1.1\r\n")) << requests[0];
  // The quotes make this match the address as a JSON string.
  EXPECT_NE(requests[0].find("\"" + publicAddr + "\""), std::string::npos) << requests[0];
  EXPECT_EQ(readText(box.stateFile()),
            "pool=" + pool.url() + "\npublic-addr=" + publicAddr + "\naddr=" + addr + "\n");
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(), 0);
}

TEST(RunBinary, ListenAddressInUse) {
  Sandbox box;
  // Held by pointer so that the port can be given back in the middle of the test, once the server
  // has failed on it.
  auto taken = std::make_unique<TakenPort>();
  const std::string addr = taken->addr;

  const auto result = box.run({"run", "-a", addr, "--public-addr", publicAddr});
  taken.reset();
  EXPECT_EQ(result.status, 1);
  const auto lines = messages(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("Server error: listen: ")) << lines.back();
  // The state is written before the listener is tried, and a failed listen does not remove it.
  // Without --pool the file records "none".
  EXPECT_EQ(readText(box.stateFile()),
            "pool=none\npublic-addr=" + publicAddr + "\naddr=" + addr + "\n");
}

// A foreground server beside a running daemon must not take over the
// daemon's files: neither by writing its state nor by removing both at exit.
TEST(RunBinary, LeavesARunningDaemonsFilesAlone) {
  Sandbox box;
  const std::string daemonAddr = freeAddr();
  ASSERT_EQ(box.run({"start", "-a", daemonAddr, "--public-addr", publicAddr}).status, 0);
  const pid_t daemon = box.daemonPid();
  // The state file is written before this line is logged, so the copies taken next are complete.
  ASSERT_TRUE(waitForText(box.logFile(), listeningLine(daemonAddr))) << readText(box.logFile());
  const std::string pidText = readText(box.pidFile());
  const std::string state = readText(box.stateFile());
  const std::string owner = "State file left to the running server (PID: " + pidText + ")";

  // Its listener fails: the fatal path leaves everything as it was.
  const auto busy = box.run({"run", "-a", daemonAddr, "--public-addr", "203.0.113.9:1"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.out.find(owner), std::string::npos) << busy.out;
  EXPECT_EQ(readText(box.stateFile()), state);

  // The second case gets as far as serving and ends on a signal, the path on which a server with
  // no daemon beside it removes both files.
  const std::string addr = freeAddr();
  Proc server = box.spawn({"run", "-a", addr, "--public-addr", "203.0.113.9:1"});
  ASSERT_TRUE(server.waitForOutput(listeningLine(addr))) << server.output();
  EXPECT_NE(server.output().find(owner), std::string::npos) << server.output();
  server.signal(SIGINT);
  EXPECT_EQ(server.exitCode(), 0);
  EXPECT_EQ(readText(box.pidFile()), pidText);
  EXPECT_EQ(readText(box.stateFile()), state);
  EXPECT_TRUE(box.run({"status"}).out.starts_with("Status: RUNNING (PID: " + pidText + ")"));

  ASSERT_EQ(box.run({"stop"}).status, 0);
  // Collects the daemon's exit status, so that its PID no longer names a process when the next
  // server looks.
  waitChild(daemon);
  // With the daemon gone the files are the foreground server's again.
  Proc alone = box.spawn({"run", "-a", addr, "--public-addr", "203.0.113.9:1"});
  ASSERT_TRUE(alone.waitForOutput(listeningLine(addr))) << alone.output();
  EXPECT_EQ(readText(box.stateFile()), "pool=none\npublic-addr=203.0.113.9:1\naddr=" + addr + "\n");
  alone.signal(SIGTERM);
  EXPECT_EQ(alone.exitCode(), 0);
  EXPECT_FALSE(fs::exists(box.stateFile()));
}

TEST(DaemonBinary, StartStatusStopRoundTrip) {
  Sandbox box;
  const std::string addr = freeAddr();
  const std::string logLine = "Log file: " + box.logFile().string() + "\n";

  auto started = box.run({"start", "-a", addr, "--public-addr", publicAddr, "-d"});
  EXPECT_EQ(started.status, 0);
  const pid_t pid = box.daemonPid();
  ASSERT_GT(pid, 0);
  // Apart from the slow-start line the output must match in full, including the absence of any
  // warning.
  EXPECT_EQ(withoutSlowStart(started.out),
            "Starting relay server on " + addr +
                " (daemon)...\nServer started (PID: " + std::to_string(pid) + ")\n" + logLine);
  EXPECT_EQ(readText(box.pidFile()), std::to_string(pid));
  EXPECT_EQ(permissions(box.pidFile()), 0644u);
  EXPECT_EQ(permissions(box.logFile()), 0600u);  // rooms are named in it
  // The forked child has become the new program by the time it logs this; its command line is read
  // only after that.
  ASSERT_TRUE(waitForText(box.logFile(), listeningLine(addr))) << readText(box.logFile());
  // The daemon runs the "run" command. The -d was for "start" alone and is not handed on.
  EXPECT_EQ(cmdline(pid), (std::vector<std::string>{box.exe().string(), "run", "-a", addr,
                                                    "--public-addr", publicAddr}));
  // The daemon works in the directory of its files, whatever directory "start" was called from.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), box.dir());
  EXPECT_EQ(::getsid(pid), pid);  // a session of its own

  const std::string running = "Status: RUNNING (PID: " + std::to_string(pid) +
                              ")\nPID file: " + box.pidFile().string() + "\n" + logLine + "\n";
  auto status = box.run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out,
            running + "Public address: " + publicAddr + "\nPool: disabled (--pool none)\n");

  // The state file as the daemon left it, or as another writer changed it.
  struct StateCase {
    // No content stands for no file at all, which is a different case from a file with empty
    // values.
    std::optional<std::string> content;
    std::string tail;
  };
  // An empty pool reads like "none", and an empty public address as one still to be detected. The
  // second pool has a '=' of its own: its line must be split at the first one, or "/x=1" would be
  // cut. The third case has no file.
  const StateCase states[] = {
      {"pool=\npublic-addr=\naddr=:1\n",
       "Public address: (auto-detect, 见 log)\nPool: disabled (--pool none)\n"},
      {"pool=https://pool.example/x=1\npublic-addr=h:1\n",
       "Public address: h:1\nPool: https://pool.example/x=1\n"},
      {std::nullopt, "(state 文件未找到, daemon 可能是旧版; 配置详情见 log)\n"},
  };
  for (const auto& s : states) {
    if (s.content) {
      writeText(box.stateFile(), *s.content);
    } else {
      fs::remove(box.stateFile());
    }
    // The daemon runs on unchanged through these cases, so the differing ends come from the file
    // as it is at the time of the call.
    EXPECT_EQ(box.run({"status"}).out, running + s.tail);
  }

  // A foreground start is refused like a daemon start. Neither names an address, because the
  // refusal comes before one is needed.
  for (const auto& args : std::vector<std::vector<std::string>>{{"start"}, {"start", "-f"}}) {
    auto again = box.run(args);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "Server is already running (PID: " + std::to_string(pid) + ")\n");
  }

  auto stopped = box.run({"stop"});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out, "Stopping server (PID: " + std::to_string(pid) + ")...\nServer stopped\n");
  // The daemon must have ended by itself with status 0; being killed by a signal would also have
  // stopped it.
  const auto daemonStatus = waitChild(pid);
  ASSERT_TRUE(daemonStatus);
  EXPECT_TRUE(WIFEXITED(*daemonStatus) && WEXITSTATUS(*daemonStatus) == 0);
  EXPECT_FALSE(fs::exists(box.pidFile()));
  EXPECT_FALSE(fs::exists(box.stateFile()));
  EXPECT_TRUE(readText(box.logFile()).find("Received signal terminated, shutting down...\n") !=
              std::string::npos);
  EXPECT_EQ(box.run({"status"}).out, "Status: STOPPED (no PID file)\n");
}

// Long options are checked before anything starts, and a daemon gets the
// given ones after the basic arguments.
TEST(DaemonBinary, LongOptionsAreCheckedAndHandedOn) {
  Sandbox box;
  const std::string addr = freeAddr();
  for (const std::string command : {"run", "start", "restart"}) {
    const auto refused = box.run({command, "-a", addr, "--drain", "soon"});
    EXPECT_EQ(refused.status, 2) << command;
    // The message is the whole output: no "Starting" or "Stopping" line may come before it, so
    // "restart" too checks before it acts.
    EXPECT_EQ(refused.out,
              "relay-server: invalid value \"soon\" for --drain: expected a whole number of "
              "seconds, at most 86400\n")
        << command;
    EXPECT_FALSE(fs::exists(box.pidFile())) << command;
    EXPECT_FALSE(fs::exists(box.stateFile())) << command;
  }

  ASSERT_EQ(box.run({"start", "--drain", "7", "-a", addr, "--max-connections=100"}).status, 0);
  const pid_t pid = box.daemonPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitForText(box.logFile(), listeningLine(addr))) << readText(box.logFile());
  // The order given is not kept: --drain came first and stands last here, behind the address and
  // --max-connections, and its separate value is now joined with '='.
  EXPECT_EQ(cmdline(pid), (std::vector<std::string>{box.exe().string(), "run", "-a", addr,
                                                    "--max-connections=100", "--drain=7"}));
  EXPECT_EQ(box.run({"stop"}).status, 0);
}

// A valued option of ours in last place is a missing value: refused before
// anything starts. A basic one falls back to its default, named on standard
// error.
TEST(DaemonBinary, OptionsWithoutTheirValueAreRefusedOrNamed) {
  Sandbox box;
  const std::string addr = freeAddr();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The option without a value stands last in each case, so args.back() names it in a failure. The
  // valid options before it do not rescue the command.
  const Case cases[] = {
      {{"run", "-a", addr, "--metrics"},
       "relay-server: missing value for --metrics: expected HOST:PORT\n"},
      {{"start", "-a", addr, "--public-addr", publicAddr, "--drain"},
       "relay-server: missing value for --drain: expected SECONDS\n"},
      {{"restart", "--budget=1G/day", "-a", addr, "--budget-per-ip"},
       "relay-server: missing value for --budget-per-ip: expected BYTES/PERIOD\n"},
  };
  for (const auto& c : cases) {
    const auto refused = box.run(c.args);
    EXPECT_EQ(refused.status, 2) << c.args.back();
    EXPECT_EQ(refused.out, c.out);
    EXPECT_FALSE(fs::exists(box.pidFile()));
    EXPECT_FALSE(fs::exists(box.stateFile()));
  }
  // Here the option is only reported and the command goes on. The captured output holds standard
  // error too, so both lines are compared.
  EXPECT_EQ(box.run({"status", "--public-addr"}).out,
            "relay-server: option '--public-addr' without a value ignored\n"
            "Status: STOPPED (no PID file)\n");
}

// A daemon whose listener fails ends "start" and "restart" with its reason
// and status 1, and leaves no PID file behind. The wait ends with the
// daemon's exit, which this build waits a minute for.
TEST(DaemonBinary, StartIntoAListenAddressThatFailsReportsIt) {
  Sandbox box(RELAY_QUICK_STOP_BINARY);
  const TakenPort taken;
  const std::string& busyAddr = taken.addr;
  // Begins with the line break that ends the log file line, so logLine + failed requires the two
  // to be neighbours.
  const std::string failed = "\nServer exited during start-up: Server error: listen: ";
  const std::string logLine = "\nLog file: " + box.logFile().string();

  // The second address fails for another reason than a taken port: 99999 is above 65535, the
  // highest port number.
  for (const std::string& addr : {busyAddr, std::string("127.0.0.1:99999")}) {
    const auto result = box.run({"start", "-a", addr, "--public-addr", publicAddr});
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_TRUE(result.out.starts_with("Starting relay server on " + addr +
                                       " (daemon)...\nServer started (PID: "))
        << result.out;
    EXPECT_NE(result.out.find(logLine + failed), std::string::npos) << result.out;
    // Starting, started, log file and the reason make four lines, so a "still starting" line would
    // fail here.
    EXPECT_EQ(std::ranges::count(result.out, '\n'), 4) << result.out;
    EXPECT_EQ(box.run({"status"}).out, "Status: STOPPED (no PID file)\n");
  }

  // A restart into the busy address stops the running server and says the
  // new one failed.
  const std::string addr = freeAddr();
  ASSERT_EQ(box.run({"start", "-a", addr, "--public-addr", publicAddr}).status, 0);
  const pid_t pid = box.daemonPid();
  ASSERT_TRUE(waitForText(box.logFile(), listeningLine(addr)));
  const auto restarted = box.run({"restart", "-a", busyAddr, "--public-addr", publicAddr});
  EXPECT_EQ(restarted.status, 1);
  // This build's stop may kill a server slow to end; either way it is stopped.
  EXPECT_TRUE(restarted.out.starts_with("Stopping server (PID: " + std::to_string(pid) + ")...\n"))
      << restarted.out;
  // The reason ends the output, so "restart" reports the failed start last and adds no line of
  // success.
  EXPECT_TRUE(restarted.out.ends_with(logLine + failed + "Address already in use\n"))
      << restarted.out;
  // The old server's PID file is gone and the failed one left none.
  EXPECT_EQ(box.daemonPid(), 0);
  waitChild(pid);
}

TEST(DaemonBinary, RestartWithNothingRunningPassesThePool) {
  Sandbox box;
  FakePool pool;
  const std::string addr = freeAddr();
  // Having nothing to stop is reported but is no error: "restart" goes on and starts a server.
  auto restarted =
      box.run({"restart", "-a", addr, "--pool=" + pool.url(), "--public-addr", publicAddr});
  EXPECT_EQ(restarted.status, 0);
  const pid_t pid = box.daemonPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(withoutSlowStart(restarted.out),
            "Server is not running (no PID file)\nStarting relay server on " + addr +
                " (daemon)...\nServer started (PID: " + std::to_string(pid) +
                ")\nLog file: " + box.logFile().string() + "\n");
  // Only a listening daemon has surely replaced the forked image.
  ASSERT_TRUE(waitForText(box.logFile(), listeningLine(addr)));
  // The single "--pool=" argument is handed on as two, unlike --drain, which is joined.
  EXPECT_EQ(cmdline(pid), (std::vector<std::string>{box.exe().string(), "run", "-a", addr, "--pool",
                                                    pool.url(), "--public-addr", publicAddr}));
  // The registration precedes the listening line, so the POST has been recorded by now.
  EXPECT_EQ(pool.requests().size(), 1u);

  // A restart of a running daemon stops it and starts a new one.
  auto again = box.run({"restart", "-a", addr, "--public-addr", publicAddr});
  EXPECT_EQ(again.status, 0);
  const pid_t next = box.daemonPid();
  EXPECT_NE(next, pid);
  EXPECT_TRUE(again.out.starts_with("Stopping server (PID: " + std::to_string(pid) +
                                    ")...\nServer stopped\nStarting relay server on " + addr +
                                    " (daemon)...\nServer started (PID: " + std::to_string(next) +
                                    ")\n"))
      << again.out;
  waitChild(pid);
  // Both servers log to the same file, where the first one's listening line already stands and
  // would match at once. The new PID is found only in the lines of the second.
  ASSERT_TRUE(waitForText(box.logFile(), "PID: " + std::to_string(next)));
  EXPECT_EQ(box.run({"stop"}).status, 0);
  waitChild(next);
}

TEST(DaemonBinary, StaleProcessIds) {
  // An exited process, a number that can name no process, and a live process
  // of another program: each is a stale PID, and nobody is signalled.
  const pid_t exited = [] {
    Sandbox probe;
    Proc p = probe.spawn({"-v"});
    // Waits for the process to end, so that its number no longer names a running one.
    p.exitCode();
    return p.pid();
  }();
  Sandbox keeper;
  // Sleeps long enough to outlive the checks, and its end before then would point to a signal.
  Proc stranger(fs::path("/bin/sleep"), {"30"}, keeper.dir() / "out" / "sleep.txt");
  const std::string exitedText = std::to_string(exited);
  const std::string strangerText = std::to_string(stranger.pid());
  // File content and the number shown for it. The space and newline around -42 do not reach the
  // message. Passed to kill, -42 would address the whole process group 42, so such a number must
  // be turned away before any signal is sent.
  const std::pair<std::string, std::string> cases[] = {
      {exitedText, exitedText},
      {" -42\n", "-42"},
      {strangerText, strangerText},
  };
  for (const auto& [content, shown] : cases) {
    for (const auto& [command, message] : std::vector<std::pair<std::string, std::string>>{
             {"status", "Status: STOPPED (stale PID: " + shown + ")\n"},
             {"stop", "Server is not running (stale PID: " + shown + ")\n"}}) {
      // A new directory for each command, because the one before has removed both files.
      Sandbox box;
      writeText(box.pidFile(), content);
      writeText(box.stateFile(), "pool=none\n");
      const auto result = box.run({command});
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, message);
      EXPECT_FALSE(fs::exists(box.pidFile())) << command << " " << content;
      EXPECT_FALSE(fs::exists(box.stateFile())) << command << " " << content;
    }
  }
  // Waiting for zero time only looks: a true result would mean that the process has ended.
  EXPECT_FALSE(stranger.wait(0ms)) << "the unrelated process was signalled";

  // "start" over a stranger's PID starts a daemon.
  Sandbox box;
  writeText(box.pidFile(), strangerText);
  const std::string addr = freeAddr();
  auto started = box.run({"start", "-a", addr, "--public-addr", publicAddr});
  EXPECT_EQ(started.status, 0) << started.out;
  const pid_t pid = box.daemonPid();
  ASSERT_GT(pid, 0);
  // The daemon's own PID must have replaced the stranger's in the file.
  EXPECT_NE(pid, stranger.pid());
  ASSERT_TRUE(waitForText(box.logFile(), listeningLine(addr)));
  EXPECT_EQ(box.run({"stop"}).status, 0);
  waitChild(pid);
  EXPECT_FALSE(stranger.wait(0ms));
}

// Other programs may share the work directory (/usr/local/bin): a live one
// named in the PID file is a stale PID as well, and is never signalled.
TEST(DaemonBinary, AnotherProgramInTheWorkDirectoryIsAStalePid) {
  Sandbox box;
  const fs::path neighbour = box.dir() / "neighbour";
  // The copy runs from the work directory itself, so the directory of a process is not enough to
  // call it the server.
  fs::copy_file("/bin/sleep", neighbour);
  Proc stranger(neighbour, {"30"}, box.dir() / "out" / "neighbour.txt");
  const std::string shown = std::to_string(stranger.pid());
  writeText(box.pidFile(), shown);
  const auto stopped = box.run({"stop"});
  EXPECT_EQ(stopped.out, "Server is not running (stale PID: " + shown + ")\n");
  EXPECT_FALSE(stranger.wait(0ms)) << "the unrelated process was signalled";
}

// A copy of the executable under another name in the same work directory
// shares the server's files: it sees the server running and never removes
// them, then stops it as its own.
TEST(DaemonBinary, ACopyInTheWorkDirectoryKnowsTheServer) {
  Sandbox box;
  const fs::path copy = box.dir() / "relay-server.real";
  fs::copy_file(box.exe(), copy);
  const std::string addr = freeAddr();
  ASSERT_EQ(box.run({"start", "-a", addr, "--public-addr", publicAddr}).status, 0);
  const pid_t pid = box.daemonPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitForText(box.logFile(), listeningLine(addr))) << readText(box.logFile());

  // Spawned directly, because box.run starts the sandbox's own executable and not the copy.
  Proc status(copy, {"status"}, box.dir() / "out" / "copy-status.txt");
  EXPECT_EQ(status.exitCode(), 0);
  EXPECT_TRUE(status.output().starts_with("Status: RUNNING (PID: " + std::to_string(pid) + ")\n"))
      << status.output();
  // For a stale PID "status" deletes both files, so their presence shows that the copy took the
  // daemon for the server.
  EXPECT_TRUE(fs::exists(box.pidFile()));
  EXPECT_TRUE(fs::exists(box.stateFile()));

  Proc stop(copy, {"stop"}, box.dir() / "out" / "copy-stop.txt");
  EXPECT_EQ(stop.exitCode(), 0);
  EXPECT_EQ(stop.output(),
            "Stopping server (PID: " + std::to_string(pid) + ")...\nServer stopped\n");
  waitChild(pid);
}

TEST(DaemonBinary, StopKillsAServerThatDoesNotRespond) {
  Sandbox box(RELAY_QUICK_STOP_BINARY);
  const std::string addr = freeAddr();
  ASSERT_EQ(box.run({"start", "-a", addr, "--public-addr", publicAddr}).status, 0);
  const pid_t pid = box.daemonPid();
  ASSERT_TRUE(waitForText(box.logFile(), listeningLine(addr)));
  // A stopped process keeps SIGTERM pending: it cannot answer it.
  ::kill(pid, SIGSTOP);
  auto stopped = box.run({"stop"});
  EXPECT_EQ(stopped.status, 0);
  // SIGTERM goes out first, and SIGKILL follows only when the wait has passed without an exit.
  EXPECT_EQ(stopped.out, "Stopping server (PID: " + std::to_string(pid) +
                             ")...\nServer not responding, sending SIGKILL...\nServer killed\n");
  const auto status = waitChild(pid);
  ASSERT_TRUE(status);
  // SIGKILL ends even a stopped process, and the wait status names it as the cause.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  // A killed server has no chance to clean up, so it is "stop" that removed the files.
  EXPECT_FALSE(fs::exists(box.pidFile()));
  EXPECT_FALSE(fs::exists(box.stateFile()));
}

TEST(DaemonBinary, ForegroundStartWritesNoPidFile) {
  Sandbox box;
  const std::string addr = freeAddr();
  Proc server = box.spawn({"start", "--foreground", "-a", addr, "--public-addr", publicAddr});
  ASSERT_TRUE(server.waitForOutput(listeningLine(addr))) << server.output();
  const std::string out = server.output();
  // This line comes without a log header and stands before the log lines, so the raw text is
  // checked here and not messages().
  EXPECT_TRUE(out.starts_with("Starting relay server on " + addr + " (foreground)...\n")) << out;
  EXPECT_FALSE(fs::exists(box.pidFile()));
  // "status" goes by the PID file, so it does not see a server running in the foreground.
  EXPECT_EQ(box.run({"status"}).out, "Status: STOPPED (no PID file)\n");
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(), 0);
}

// A log file that exists keeps its mode; one that "start" creates is the
// owner's alone.
TEST(DaemonBinary, LogFileModes) {
  // No first mode means that "start" has to create the file.
  const std::pair<std::optional<mode_t>, mode_t> cases[] = {{std::nullopt, 0600}, {0644, 0644}};
  for (const auto& [existing, want] : cases) {
    Sandbox box;
    if (existing) {
      writeText(box.logFile(), "earlier\n");
      // Set explicitly, because the mode of a newly written file depends on the umask of the test
      // run.
      fs::permissions(box.logFile(), static_cast<fs::perms>(*existing));
    }
    const std::string addr = freeAddr();
    ASSERT_EQ(box.run({"start", "-a", addr, "--public-addr", publicAddr}).status, 0);
    const pid_t pid = box.daemonPid();
    ASSERT_TRUE(waitForText(box.logFile(), listeningLine(addr))) << readText(box.logFile());
    EXPECT_EQ(permissions(box.logFile()), want);
    EXPECT_EQ(box.run({"stop"}).status, 0);
    waitChild(pid);
  }
}

// Signals blocked in whatever started the server do not keep it from ending
// on SIGTERM, as a daemon or in the foreground.
TEST(DaemonBinary, BlockedSignalsOfTheStarterAreNotInherited) {
  Sandbox box(RELAY_QUICK_STOP_BINARY);
  SpawnOptions blocking;
  // A blocked signal stays blocked across fork and exec, so the server has to unblock these itself
  // or SIGTERM would stay pending.
  blocking.blocked = {SIGTERM, SIGINT};
  const std::string addr = freeAddr();
  ASSERT_EQ(box.run({"start", "-a", addr, "--public-addr", publicAddr}, blocking).status, 0);
  const pid_t pid = box.daemonPid();
  ASSERT_TRUE(waitForText(box.logFile(), listeningLine(addr))) << readText(box.logFile());
  const auto stopped = box.run({"stop"});
  // Were SIGTERM still blocked, the output would have the "not responding" and "killed" lines
  // instead of "Server stopped".
  EXPECT_EQ(stopped.out, "Stopping server (PID: " + std::to_string(pid) + ")...\nServer stopped\n");
  const auto status = waitChild(pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  // The daemon was started through "start"; here the server itself receives the blocked mask
  // directly from the test.
  Proc server = box.spawn({"run", "-a", addr, "--public-addr", publicAddr}, blocking);
  ASSERT_TRUE(server.waitForOutput(listeningLine(addr))) << server.output();
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(), 0);
}

TEST(DaemonBinary, StartFailures) {
  Sandbox box;
  // A directory in place of the log file makes the open fail even for root, whom permission bits
  // would not hold back.
  fs::create_directory(box.logFile());
  const auto result = box.run({"start", "-a", ":1"});
  EXPECT_EQ(result.status, 1);
  // The log is opened before anything is started, so there is no "Server started" line and no PID
  // file.
  EXPECT_EQ(result.out, "Starting relay server on :1 (daemon)...\nError opening log file: open " +
                            box.logFile().string() + ": Is a directory\n");
  EXPECT_FALSE(fs::exists(box.pidFile()));
}

TEST(DaemonBinary, StartWarnsWhenThePidFileCannotBeWritten) {
  Sandbox box;
  fs::create_directory(box.pidFile());
  const std::string addr = freeAddr();
  const auto result = box.run({"start", "-a", addr, "--public-addr", publicAddr});
  // A PID file that cannot be written is only a warning; the command still counts as a success.
  EXPECT_EQ(result.status, 0);
  const std::string started = "Server started (PID: ";
  const size_t at = result.out.find(started);
  ASSERT_NE(at, std::string::npos) << result.out;
  // With no PID file to read, the number comes from the output; std::stol stops at the closing
  // bracket. For the same reason the daemon is signalled directly below and not through "stop".
  const pid_t pid = static_cast<pid_t>(std::stol(result.out.substr(at + started.size())));
  EXPECT_EQ(result.out, "Starting relay server on " + addr +
                            " (daemon)...\nWarning: failed to write PID file: open " +
                            box.pidFile().string() + ": Is a directory\n" + started +
                            std::to_string(pid) + ")\nLog file: " + box.logFile().string() + "\n");
  // The daemon runs all the same.
  EXPECT_TRUE(waitForText(box.logFile(), listeningLine(addr)));
  ::kill(pid, SIGTERM);
  // The daemon still ends in order on SIGTERM, with a directory where its PID file would be.
  const auto status = waitChild(pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(DaemonBinary, FilesLiveBesideTheExecutable) {
  Sandbox box;
  const fs::path elsewhere = box.dir() / "elsewhere";
  fs::create_directory(elsewhere);
  // The link has another name and directory than the executable, so the path the command is called
  // by must be resolved before the work directory is taken from it.
  fs::create_symlink(box.exe(), elsewhere / "relay-link");
  const std::string addr = freeAddr();
  SpawnOptions options;
  // The current directory is the wrong one as well, so files placed by it would turn up here.
  options.cwd = elsewhere;
  Proc start(elsewhere / "relay-link", {"start", "-a", addr, "--public-addr", publicAddr},
             box.dir() / "out" / "start.txt", options);
  EXPECT_EQ(start.exitCode(), 0);
  // Looks in the sandbox directory, beside the real executable.
  const pid_t pid = box.daemonPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitForText(box.logFile(), listeningLine(addr)));
  EXPECT_TRUE(fs::exists(box.stateFile()));
  EXPECT_FALSE(fs::exists(elsewhere / "relay-server.pid"));
  // "stop" called through the link must find the same PID file that "start" wrote.
  Proc stop(elsewhere / "relay-link", {"stop"}, box.dir() / "out" / "stop.txt", options);
  EXPECT_EQ(stop.exitCode(), 0);
  EXPECT_EQ(stop.output(),
            "Stopping server (PID: " + std::to_string(pid) + ")...\nServer stopped\n");
  waitChild(pid);
}

}  // namespace
}  // namespace relay::cli::test
