// Live upgrade of the real binary: "upgrade" and SIGUSR2 hand a serving relay
// to a new process without cutting a pair; a new process that cannot start
// leaves the old one serving; sd_notify lines reach a service manager's socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log_lines.hpp"
#include "support/files.hpp"
#include "support/raw_client.hpp"
#include "support/sandbox.hpp"

extern char** environ;

namespace relay::cli::test {
namespace {

using namespace relay::test;
namespace fs = std::filesystem;

std::string listeningLine(const std::string& addr) { return log_lines::listening(addr); }

std::uint16_t portOf(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// The PID the old process names in its log once a new one has taken over.
std::optional<pid_t> successorIn(const std::string& log) {
  static const std::regex line("Upgrade: PID ([0-9]+) has taken over; exiting");
  std::smatch match;
  if (!std::regex_search(log, match, line)) return std::nullopt;
  return static_cast<pid_t>(std::stol(match[1]));
}

int descriptorCount(pid_t pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// Puts a file with content and mode in place of path, as a package manager
// replaces an executable: a new file renamed over the old one.
void replaceFile(const fs::path& path, const std::string& content, fs::perms mode) {
  const fs::path fresh = path.string() + ".new";
  writeText(fresh, content);
  fs::permissions(fresh, mode);
  fs::rename(fresh, path);
}

// The environment of this process and one more entry.
std::vector<std::string> environmentWith(const std::string& entry) {
  std::vector<std::string> list;
  for (char** e = environ; *e != nullptr; ++e) list.emplace_back(*e);
  list.push_back(entry);
  return list;
}

// A pair in room, the second client sent once log() shows the room made.
RawPair pairUp(std::uint16_t port, const std::string& room,
               const std::function<std::string()>& log) {
  RawPair pair{std::make_unique<RawClient>(port), std::make_unique<RawClient>()};
  pair.first->sendFrame("room:" + room);
  EXPECT_EQ(pair.first->readFrame(), "ok");
  EXPECT_TRUE(
      eventually([&] { return log().find(log_lines::createdRoom(room)) != std::string::npos; }));
  pair.second->connect(port);
  pair.second->sendFrame("room:" + room);
  EXPECT_EQ(pair.second->readFrame(), "ok");
  EXPECT_EQ(pair.second->readFrame(), "paired");
  EXPECT_EQ(pair.first->readFrame(), "paired");
  return pair;
}

// A pair whose first client streams bytes to the second until stopped; the
// second checks every byte arrives, in order.
class Stream {
 public:
  explicit Stream(RawPair pair) : pair_(std::move(pair)) {
    sender_ = std::thread([this] {
      for (std::size_t i = 0; !stop_; ++i) {
        if (!pair_.first->send(chunk(i))) return;
        sent_ = i + 1;
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Stream() { finish(); }

  // Stops sending; true when everything sent arrived unchanged.
  bool finish() {
    if (sender_.joinable()) {
      stop_ = true;
      sender_.join();
      for (std::size_t i = 0; i < sent_; ++i) {
        const auto want = chunk(i);
        if (pair_.second->readExactly(want.size()) != want) return false;
      }
      chunks_ = sent_;
    }
    return true;
  }
  std::size_t chunks() const { return chunks_; }

  // The other direction, after the stream.
  bool echoBack(const std::string& text) {
    return pair_.second->send(text) && pair_.first->readExactly(text.size()) == text;
  }

 private:
  static std::string chunk(std::size_t i) { return "chunk " + std::to_string(i) + ";"; }

  RawPair pair_;
  std::thread sender_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::size_t chunks_ = 0;
};

TEST(Upgrade, WithoutServerSaysSoAndFails) {
  Sandbox box;
  auto result = box.run({"upgrade"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Server is not running (no PID file)\n");

  // A PID that names no process any more.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  writeText(box.pidFile(), std::to_string(gone));
  result = box.run({"upgrade"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Server is not running (stale PID: " + std::to_string(gone) + ")\n");
}

// A daemon with a waiting room and a streaming pair is upgraded to a
// replaced executable: the pair's bytes all arrive, the room is joined
// after, and the PID file names the new process.
TEST(Upgrade, DaemonHandsOverRoomsAndPairs) {
  Sandbox box;
  const std::string addr = freeAddr();
  ASSERT_EQ(box.run({"start", "-a", addr}).status, 0);
  const pid_t oldPid = box.daemonPid();
  ASSERT_TRUE(waitForText(box.logFile(), listeningLine(addr))) << readText(box.logFile());

  RawClient waiting(portOf(addr));
  waiting.sendFrame("room:later");
  ASSERT_EQ(waiting.readFrame(), "ok");
  ASSERT_EQ(waiting.readExactly(1), "\x01");
  const auto log = [&box] { return readText(box.logFile()); };
  Stream stream(pairUp(portOf(addr), "streaming", log));
  std::this_thread::sleep_for(100ms);

  replaceFile(box.exe(), readText(box.exe()),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const auto result = box.run({"upgrade"});
  const pid_t newPid = box.daemonPid();
  EXPECT_EQ(result.status, 0) << result.out << readText(box.logFile());
  EXPECT_NE(newPid, oldPid);
  EXPECT_EQ(result.out, "Upgrading relay server (PID: " + std::to_string(oldPid) +
                            ")...\nServer upgraded (PID: " + std::to_string(newPid) + ")\n");
  EXPECT_EQ(successorIn(readText(box.logFile())), newPid);
  const auto oldStatus = waitChild(oldPid, 15s);
  ASSERT_TRUE(oldStatus);
  EXPECT_TRUE(WIFEXITED(*oldStatus) && WEXITSTATUS(*oldStatus) == 0);

  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(stream.finish());
  EXPECT_GT(stream.chunks(), 0u);
  EXPECT_TRUE(stream.echoBack("and back after the upgrade"));

  RawClient joining(portOf(addr));
  joining.sendFrame("room:later");
  EXPECT_EQ(joining.readFrame(), "ok");
  EXPECT_EQ(joining.readFrame(), "paired");
  EXPECT_EQ(waiting.readFrame(), "paired");
  EXPECT_TRUE(joining.send("hello") && waiting.readExactly(5) == "hello");

  const auto status = box.run({"status"});
  EXPECT_NE(status.out.find("Status: RUNNING (PID: " + std::to_string(newPid) + ")"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(box.run({"stop"}).out,
            "Stopping server (PID: " + std::to_string(newPid) + ")...\nServer stopped\n");
}

// SIGUSR2 to "run" upgrades it as well, to whatever its path now runs; a
// second one during the upgrade is ignored. A service manager hears READY=1, the new process's
// MAINPID from both processes, and STOPPING=1 when it stops. "run" has no PID file, and the new
// process writes none.
TEST(Upgrade, SignalUpgradesRunAndTellsTheServiceManager) {
  Sandbox box;
  const fs::path socketPath = box.dir() / "notify";
  const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(manager, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto heard = [manager]() -> std::string {
    const timeval limit{15, 0};
    ::setsockopt(manager, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[512];
    const ssize_t n = ::recv(manager, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  };

  const std::string addr = freeAddr();
  SpawnOptions options;
  options.env = environmentWith("NOTIFY_SOCKET=" + socketPath.string());
  Proc server = box.spawn({"run", "-a", addr, "--public-addr", "198.51.100.7:4000"}, options);
  EXPECT_EQ(heard(), "READY=1");
  ASSERT_TRUE(server.waitForOutput(listeningLine(addr))) << server.output();
  Stream stream(pairUp(portOf(addr), "streaming", [&server] { return server.output(); }));

  // The new executable takes a second to start, so that the second request
  // surely comes during the upgrade.
  const fs::path real = box.dir() / "relay-server.real";
  fs::copy_file(box.exe(), real);
  replaceFile(box.exe(), "#!/bin/sh\nsleep 1\nexec '" + real.string() + "' \"$@\"\n",
              fs::perms::owner_all);
  server.signal(SIGUSR2);
  ASSERT_TRUE(
      eventually([&] { return server.output().find("Upgrade: starting") != std::string::npos; }));
  server.signal(SIGUSR2);
  EXPECT_EQ(server.exitCode(15s), 0) << server.output();
  const auto newPid = successorIn(server.output());
  ASSERT_TRUE(newPid) << server.output();
  EXPECT_EQ(heard(), "MAINPID=" + std::to_string(*newPid) + "\nREADY=1");
  // The old process names its successor too, for a manager that hears only it.
  EXPECT_EQ(heard(), "MAINPID=" + std::to_string(*newPid));
  EXPECT_NE(server.output().find("Upgrade: already under way; SIGUSR2 ignored"), std::string::npos)
      << server.output();
  EXPECT_FALSE(fs::exists(box.pidFile()));

  EXPECT_TRUE(stream.finish());
  EXPECT_TRUE(stream.echoBack("back"));
  ::kill(*newPid, SIGTERM);
  EXPECT_EQ(heard(), "STOPPING=1");
  const auto status = waitChild(*newPid);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  ::close(manager);
}

// When the new process cannot start or ends before it takes over, the old
// one goes on serving as if nothing had happened: its pairs flow, new pairs
// form, its PID file stands, and it holds no descriptor more than before.
TEST(Upgrade, FailureLeavesTheOldProcessServing) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nothing: the executable is gone
    fs::perms mode;
    std::string reason;  // how "Upgrade failed: " goes on
  };
  const auto executable = fs::perms::owner_all;
  const Case cases[] = {
      {"script that exits 1", "#!/bin/sh\nexit 1\n", executable, "the new process (PID: "},
      {"missing executable", std::nullopt, executable, "start "},
      {"file not executable", "not a program\n", fs::perms::owner_read, "start "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    // "upgrade" runs as another name of the same file, which stays.
    const fs::path command = box.dir() / "relay-server-command";
    fs::create_hard_link(box.exe(), command);
    const std::string addr = freeAddr();
    ASSERT_EQ(box.run({"start", "-a", addr}).status, 0);
    const pid_t oldPid = box.daemonPid();
    ASSERT_TRUE(waitForText(box.logFile(), listeningLine(addr))) << readText(box.logFile());
    const auto log = [&box] { return readText(box.logFile()); };
    // Counted with no pair open: a pair's splice pipes come and go.
    const int descriptors = descriptorCount(oldPid);
    auto stream = std::make_unique<Stream>(pairUp(portOf(addr), "streaming", log));

    if (c.content) {
      replaceFile(box.exe(), *c.content, c.mode);
    } else {
      fs::remove(box.exe());
    }
    Proc upgrade(command, {"upgrade"}, box.dir() / "out" / "upgrade.txt");
    EXPECT_EQ(upgrade.exitCode(20s), 1);
    const std::string out = upgrade.output();
    const std::string first = "Upgrading relay server (PID: " + std::to_string(oldPid) + ")...\n";
    EXPECT_TRUE(out.starts_with(first + "Upgrade failed: " + c.reason)) << out;
    EXPECT_TRUE(out.ends_with("\n") && std::ranges::count(out, '\n') == 2) << out;
    if (c.content && c.mode == executable) {
      EXPECT_NE(out.find(") exited with status 1\n"), std::string::npos) << out;
    }
    EXPECT_NE(readText(box.logFile()).find("Upgrade failed: " + c.reason), std::string::npos);

    EXPECT_EQ(box.daemonPid(), oldPid);
    EXPECT_EQ(::kill(oldPid, 0), 0);
    EXPECT_TRUE(stream->finish());
    EXPECT_TRUE(stream->echoBack("still here"));
    stream.reset();
    {
      const RawPair fresh = pairUp(portOf(addr), "after", log);
      EXPECT_TRUE(fresh.first->send("x") && fresh.second->readExactly(1) == "x");
    }
    // Once the ended pairs have let go of theirs.
    EXPECT_TRUE(eventually([&] { return descriptorCount(oldPid) == descriptors; }))
        << descriptorCount(oldPid) << " descriptors, " << descriptors << " before";

    ::kill(oldPid, SIGTERM);
    EXPECT_TRUE(waitChild(oldPid));
  }
}

// Only a channel the process holds makes it a new process of an upgrade: a
// stray variable changes nothing, and "start -f" still refuses a second server.
TEST(Upgrade, StrayChannelVariableIsIgnored) {
  Sandbox box;
  ASSERT_EQ(box.run({"start", "-a", freeAddr()}).status, 0);
  SpawnOptions options;
  options.env = environmentWith("RELAY_UPGRADE_FD=0");
  const auto result = box.run({"start", "-f", "-a", freeAddr()}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            "Server is already running (PID: " + std::to_string(box.daemonPid()) + ")\n");
  EXPECT_EQ(box.run({"stop"}).status, 0);
}

// The usage of a transfer budget carries over: the old process writes it
// before the new one reads it, so the cap counts the bytes of both.
TEST(Upgrade, BudgetUsageCarriesOver) {
  constexpr std::size_t cap = 100 * 1024;
  constexpr std::size_t spent = 60 * 1024;
  Sandbox box;
  const std::string addr = freeAddr();
  Proc server =
      box.spawn({"run", "-a", addr, "--public-addr", "198.51.100.7:4000", "--budget", "100K/day"});
  ASSERT_TRUE(server.waitForOutput(listeningLine(addr))) << server.output();
  // The output is the new process's too, once the old one has ended.
  const auto output = [&server] { return server.output(); };
  {
    const RawPair before = pairUp(portOf(addr), "before", output);
    ASSERT_TRUE(before.first->send(std::string(spent, 'a')));
    ASSERT_EQ(before.second->readExactly(spent), std::string(spent, 'a'));
  }
  ASSERT_TRUE(server.waitForOutput(log_lines::relayDone("before") + "sent=61440"));

  server.signal(SIGUSR2);
  EXPECT_EQ(server.exitCode(15s), 0) << server.output();
  const auto newPid = successorIn(server.output());
  ASSERT_TRUE(newPid) << server.output();

  const RawPair after = pairUp(portOf(addr), "after", output);
  auto sending =
      std::async(std::launch::async, [&] { after.first->send(std::string(spent, 'b')); });
  EXPECT_EQ(after.second->readExactly(cap - spent), std::string(cap - spent, 'b'));
  EXPECT_TRUE(after.second->closedByPeer());
  sending.wait();
  ::kill(*newPid, SIGTERM);
  EXPECT_TRUE(waitChild(*newPid));
}

// "upgrade" hears the outcome even where no file can be written (a full
// disk; here the result file's name is taken by a directory), and two at
// once both hear it: the second asks while the new executable, held at a
// gate, has not yet started.
TEST(Upgrade, EveryCommandHearsTheOutcome) {
  struct Case {
    const char* what;
    bool fileWritable;
    int commands;
  };
  const Case cases[] = {{"no result file can be written", false, 1},
                        {"two commands at once", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    const std::string addr = freeAddr();
    ASSERT_EQ(box.run({"start", "-a", addr}).status, 0);
    const pid_t oldPid = box.daemonPid();
    ASSERT_TRUE(waitForText(box.logFile(), listeningLine(addr))) << readText(box.logFile());
    if (!c.fileWritable) fs::create_directory(box.dir() / "relay-server.upgrade");

    // The commands run the same file under another name, without the gate.
    const fs::path real = box.dir() / "relay-server.real";
    const fs::path gate = box.dir() / "gate";
    fs::create_hard_link(box.exe(), real);
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    replaceFile(
        box.exe(),
        "#!/bin/sh\nread go < '" + gate.string() + "'\nexec '" + real.string() + "' \"$@\"\n",
        fs::perms::owner_all);
    std::vector<std::unique_ptr<Proc>> commands;
    for (int i = 0; i < c.commands; ++i) {
      const auto output = box.dir() / "out" / ("upgrade" + std::to_string(i) + ".txt");
      commands.push_back(std::make_unique<Proc>(real, std::vector<std::string>{"upgrade"}, output));
      const char* heard = i == 0 ? "Upgrade: starting" : "Upgrade: already under way";
      ASSERT_TRUE(waitForText(box.logFile(), heard)) << readText(box.logFile());
    }
    writeText(gate, "go\n");

    for (auto& command : commands) {
      EXPECT_EQ(command->exitCode(20s), 0) << command->output() << readText(box.logFile());
    }
    const auto newPid = successorIn(readText(box.logFile()));
    ASSERT_TRUE(newPid) << readText(box.logFile());
    for (auto& command : commands) {
      EXPECT_EQ(command->output(), "Upgrading relay server (PID: " + std::to_string(oldPid) +
                                       ")...\nServer upgraded (PID: " + std::to_string(*newPid) +
                                       ")\n");
    }
    // The new process is ours to reap once the old one has exited.
    EXPECT_TRUE(waitChild(oldPid, 15s));
    ::kill(*newPid, SIGTERM);
    EXPECT_TRUE(waitChild(*newPid));
  }
}

// A service manager's socket that the test fills and does not read: a
// process that notifies it waits there until the test reads.
class StalledServiceManager {
 public:
  explicit StalledServiceManager(const fs::path& path) {
    address_.sun_family = AF_UNIX;
    std::strncpy(address_.sun_path, path.c_str(), sizeof address_.sun_path - 1);
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
  }
  ~StalledServiceManager() {
    ::close(socket_);
    ::close(filler_);
  }

  // The first notification, then the queue filled up.
  std::string readyThenStall() {
    const timeval limit{15, 0};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[512];
    const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
    while (::sendto(filler_, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address_),
                    sizeof address_) == 1) {
    }
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

  void drain() {
    char buffer[512];
    while (::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }

 private:
  int socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int filler_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address_{};
};

// The new process's PID: the "PID: N" line of its start that is not the old one's.
std::optional<pid_t> newProcessIn(const std::string& log, pid_t oldPid) {
  static const std::regex line("PID: ([0-9]+)\n");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    const auto pid = static_cast<pid_t>(std::stol((*it)[1]));
    if (pid != oldPid) return pid;
  }
  return std::nullopt;
}

// A new process that ends after it took the connections, before it says it
// serves (here held in its notification to a service manager that does not
// read, and killed there): the old process accepts again on the listener it
// kept, names itself in the PID file again, and "upgrade" says what happened.
TEST(Upgrade, NewProcessEndingAfterTheHandOverLeavesTheOldOneAccepting) {
  Sandbox box;
  StalledServiceManager manager(box.dir() / "notify");
  SpawnOptions options;
  options.env = environmentWith("NOTIFY_SOCKET=" + (box.dir() / "notify").string());
  const std::string addr = freeAddr();
  ASSERT_EQ(box.run({"start", "-a", addr}, options).status, 0);
  const pid_t oldPid = box.daemonPid();
  EXPECT_EQ(manager.readyThenStall(), "READY=1");
  RawClient waiting(portOf(addr));
  waiting.sendFrame("room:lost");
  ASSERT_EQ(waiting.readFrame(), "ok");

  Proc upgrade(box.exe(), {"upgrade"}, box.dir() / "out" / "upgrade.txt");
  ASSERT_TRUE(waitForText(box.logFile(), "Upgrade: took over from PID " + std::to_string(oldPid)))
      << readText(box.logFile());
  const auto newPid = newProcessIn(readText(box.logFile()), oldPid);
  ASSERT_TRUE(newPid) << readText(box.logFile());
  ::kill(*newPid, SIGKILL);
  // Room for the old process's word to the service manager.
  manager.drain();

  EXPECT_EQ(upgrade.exitCode(20s), 1) << readText(box.logFile());
  EXPECT_EQ(upgrade.output(),
            "Upgrading relay server (PID: " + std::to_string(oldPid) +
                ")...\nUpgrade failed: the new process (PID: " + std::to_string(*newPid) +
                ") was killed by signal 9 after taking the connections over; "
                "they are lost\n");
  EXPECT_TRUE(waiting.closedByPeer());
  EXPECT_EQ(box.daemonPid(), oldPid);
  EXPECT_EQ(::kill(oldPid, 0), 0);
  const auto log = [&box] { return readText(box.logFile()); };
  const RawPair fresh = pairUp(portOf(addr), "after", log);
  EXPECT_TRUE(fresh.first->send("x") && fresh.second->readExactly(1) == "x");
  EXPECT_EQ(box.run({"stop"}).status, 0);
}

// Under a service manager that listens to no notification, the old
// process's exit would end the service: the upgrade is refused, and the
// server serves on.
TEST(Upgrade, RefusedUnderAServiceManagerWithoutNotifications) {
  Sandbox box;
  SpawnOptions options;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("NOTIFY_SOCKET=")) options.env.emplace_back(*e);
  }
  options.env.emplace_back("INVOCATION_ID=0123456789abcdef0123456789abcdef");
  const std::string addr = freeAddr();
  ASSERT_EQ(box.run({"start", "-a", addr}, options).status, 0);
  const pid_t oldPid = box.daemonPid();
  ASSERT_TRUE(waitForText(box.logFile(), listeningLine(addr))) << readText(box.logFile());

  const auto result = box.run({"upgrade"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            "Upgrading relay server (PID: " + std::to_string(oldPid) +
                ")...\nUpgrade failed: the service manager would stop the service, the new "
                "process with it, when this process exits (INVOCATION_ID is set, NOTIFY_SOCKET "
                "is not); run it under the package's unit (Type=notify, NotifyAccess=all) or use "
                "systemctl restart\n");
  EXPECT_EQ(readText(box.logFile()).find("Upgrade: starting"), std::string::npos);
  EXPECT_EQ(box.daemonPid(), oldPid);
  const auto log = [&box] { return readText(box.logFile()); };
  const RawPair pair = pairUp(portOf(addr), "still", log);
  EXPECT_TRUE(pair.first->send("x") && pair.second->readExactly(1) == "x");
  EXPECT_EQ(box.run({"stop"}).status, 0);
}

// The service manager's socket may have an abstract name, written with '@'.
TEST(Upgrade, NotifiesAnAbstractSocket) {
  Sandbox box;
  const std::string name = "relay-notify-test-" + std::to_string(::getpid());
  const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(manager, reinterpret_cast<sockaddr*>(&address), length), 0);
  const timeval limit{10, 0};
  ::setsockopt(manager, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const auto heard = [manager] {
    char buffer[512];
    const ssize_t n = ::recv(manager, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  };

  SpawnOptions options;
  options.env = environmentWith("NOTIFY_SOCKET=@" + name);
  const std::string addr = freeAddr();
  Proc server =
      box.spawn({"run", "-a", addr, "--public-addr", "198.51.100.7:4000", "--drain", "5"}, options);
  EXPECT_EQ(heard(), "READY=1");
  server.signal(SIGTERM);
  EXPECT_EQ(heard(), "STOPPING=1");
  EXPECT_EQ(server.exitCode(), 0);
  ::close(manager);
}

}  // namespace
}  // namespace relay::cli::test
