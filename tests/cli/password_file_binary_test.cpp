// A private relay on the real binary over loopback: the password file of
// --password-file, refused at start when unfit, asked of every room client,
// and never shown on a command line or in the daemon's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/log_lines.hpp"
#include "support/raw_client.hpp"
#include "support/sandbox.hpp"

namespace relay::cli::test {
namespace {

using namespace relay::test;
namespace fs = std::filesystem;

// Each test puts a secret on disk with writeSecret, starts the relay binary on that path, and then
// either checks the refusal or logs in through authenticated. That helper carries the handshake up
// to the client's answer and leaves the relay's verdict frame unread, so every caller must read it
// next. Where secrecy is checked, the tests search the process output, command line and files for
// this constant.
const std::string password = "correct horse";

std::uint16_t portOf(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// Writes content to path with mode, as an administrator would with echo and chmod.
fs::path writeSecret(const fs::path& path, const std::string& content, mode_t mode = 0600) {
  fs::create_directories(path.parent_path());
  // The mode is set after the write, so the file ends with exactly the bits asked for, whatever
  // the umask was when it was created.
  writeText(path, content);
  ::chmod(path.c_str(), mode);
  return path;
}

// A client that asked for room and answered "auth-required" with answer.
std::unique_ptr<RawClient> authenticated(std::uint16_t port, const std::string& room,
                                         const std::string& answer) {
  // The checks here don't stop the test on failure: the client is returned all the same, and the
  // caller's own read then fails as well.
  auto client = std::make_unique<RawClient>(port);
  EXPECT_TRUE(client->sendFrame("room:" + room));
  EXPECT_EQ(client->readFrame(), "auth-required");
  EXPECT_TRUE(client->sendFrame(answer));
  return client;
}

TEST(PasswordFileBinary, UnfitFilesAreRefusedBeforeAnythingStarts) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file at all
    mode_t mode = 0600;
  };
  // The last two hold a good password, so only their mode can be the reason for the refusal. A
  // file with just a newline counts as empty, since the final newline is not part of the password.
  const std::vector<Case> cases{
      {"missing", std::nullopt},
      {"empty", ""},
      {"only a newline", "\n"},
      {"readable by others", password + "\n", 0644},
      {"readable by the group", password + "\n", 0640},
  };
  for (const auto& command : {"run", "start"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command) + ": " + c.name);
      // A new sandbox for each case keeps one case's file from being found by the next, above all
      // by "missing", where even the directory "secret" does not exist.
      Sandbox box;
      const fs::path file = box.dir() / "secret" / "password";
      if (c.content) writeSecret(file, *c.content, c.mode);
      // Both spellings of the option must be refused alike: the path as an argument of its own,
      // and joined to the name with "=".
      for (const auto& form : {std::vector<std::string>{"--password-file", file.string()},
                               std::vector<std::string>{"--password-file=" + file.string()}}) {
        std::vector<std::string> args{command, "-a", freeAddr(), "--pool", "none"};
        args.insert(args.end(), form.begin(), form.end());
        const auto result = box.run(args);
        EXPECT_EQ(result.status, 2) << result.out;
        // Exactly one newline means that the message is a single line, with no usage text or
        // second error after it.
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
        EXPECT_TRUE(result.out.starts_with("relay-server: invalid value \"" + file.string() +
                                           "\" for --password-file: "))
            << result.out;
        EXPECT_EQ(result.out.find(password), std::string::npos) << result.out;
        // For "start" these checks show that the refusal comes before a daemon leaves any trace.
        EXPECT_FALSE(fs::exists(box.pidFile()));
        EXPECT_FALSE(fs::exists(box.stateFile()));
        EXPECT_FALSE(fs::exists(box.logFile()));
      }
    }
  }
}

TEST(PasswordFileBinary, RoomClientsMustPresentThePassword) {
  Sandbox box;
  const fs::path file = writeSecret(box.dir() / "password", password + "\n");
  const std::string addr = freeAddr();
  Proc relay = box.spawn({"run", "-a", addr, "--pool", "none", "--public-addr", "198.51.100.7:1",
                          "--password-file", file.string()});
  ASSERT_TRUE(relay.waitForOutput(log_lines::listening(addr))) << relay.output();
  // The output is searched once, without waiting, so the relay must print this line before the one
  // that says it is listening.
  EXPECT_NE(relay.output().find("Password: required of every room client (--password-file)\n"),
            std::string::npos);
  const auto port = portOf(addr);

  auto first = authenticated(port, "lobby", "auth:" + password);
  EXPECT_EQ(first->readFrame(), "ok");
  auto second = authenticated(port, "lobby", "auth:" + password);
  EXPECT_EQ(second->readFrame(), "ok");
  EXPECT_EQ(second->readFrame(), "paired");
  EXPECT_EQ(first->readFrame(), "paired");
  // Once paired, the connection carries plain bytes, not frames, hence send and readExactly.
  ASSERT_TRUE(first->send("across"));
  EXPECT_EQ(second->readExactly(6), "across");

  // The file's final newline is no part of the password; nothing else is dropped.
  for (const auto& wrong : std::vector<std::string>{"auth:correct hors", "auth:" + password + "\n",
                                                    password, "auth:", "auth:" + password + "!"}) {
    // Each wrong answer needs its own connection, because the relay closes it after the refusal.
    SCOPED_TRACE(wrong);
    auto client = authenticated(port, "other", wrong);
    EXPECT_EQ(client->readFrame(), "error:auth failed");
    EXPECT_TRUE(client->closedByPeer());
  }
  // Searched after accepted and refused logins alike. Some wrong answers contain the whole
  // password, such as "auth:correct horse!", so logging a refused answer would be noticed too.
  EXPECT_EQ(relay.output().find(password), std::string::npos);
}

// One file of more than one line through both programs: the relay asks for
// the whole of it less the final newline, and relay-cat, reading the same
// file, logs in.
TEST(PasswordFileBinary, RelayCatReadsTheFileAsTheRelayDoes) {
  Sandbox box;
  // The carriage return and the inner newline must both survive: a reader that took only the first
  // line would not match this secret.
  const std::string secret = "first line\r\nsecond line";
  const fs::path file = writeSecret(box.dir() / "password", secret + "\n");
  const std::string addr = freeAddr();
  Proc relay = box.spawn({"run", "-a", addr, "--pool", "none", "--public-addr", "198.51.100.7:1",
                          "--password-file", file.string()});
  ASSERT_TRUE(relay.waitForOutput(log_lines::listening(addr))) << relay.output();
  // The raw client sends the expected bytes itself, so the test would fail even if both programs
  // misread the file in the same way.
  auto first = authenticated(portOf(addr), "both", "auth:" + secret);
  ASSERT_EQ(first->readFrame(), "ok");

  Proc cat(RELAY_CAT_BINARY, {"--password-file", file.string(), addr, "both"},
           box.dir() / "relay-cat.out");
  ASSERT_EQ(first->readFrame(), "paired") << cat.output();
  ASSERT_TRUE(first->send("across"));
  first->close();
  EXPECT_EQ(cat.exitCode(), 0) << cat.output();
  EXPECT_EQ(cat.output(), "across");
}

TEST(PasswordFileBinary, TheDaemonGetsTheAbsolutePathNeverThePassword) {
  Sandbox box;
  writeSecret(box.dir() / "secret" / "password", password + "\n");
  const std::string addr = freeAddr();
  SpawnOptions inBox;
  // The relative path given below resolves only from this directory.
  inBox.cwd = box.dir();
  const auto started = box.run({"start", "-a", addr, "--pool", "none", "--public-addr",
                                "198.51.100.7:1", "--password-file", "secret/password"},
                               inBox);
  ASSERT_EQ(started.status, 0) << started.out;
  ASSERT_TRUE(waitForText(box.logFile(), log_lines::listening(addr))) << readText(box.logFile());
  // The state file is awaited separately from the log line, since its text is searched further
  // down.
  ASSERT_TRUE(eventually([&] { return fs::exists(box.stateFile()); }));

  const pid_t daemon = box.daemonPid();
  ASSERT_GT(daemon, 0);
  std::string cmdline = readText("/proc/" + std::to_string(daemon) + "/cmdline");
  // Arguments in /proc cmdline each end in a NUL. With spaces instead, the search below matches
  // one whole argument even if it is the last, and would also find the password split over two
  // arguments.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  const std::string absolute = (fs::canonical(box.dir()) / "secret" / "password").string();
  EXPECT_NE(cmdline.find(" --password-file=" + absolute + " "), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(password), std::string::npos) << cmdline;
  EXPECT_EQ(started.out.find(password), std::string::npos) << started.out;

  // The daemon, in its own work directory, read the file all the same.
  auto client = authenticated(portOf(addr), "lobby", "auth:" + password);
  EXPECT_EQ(client->readFrame(), "ok");

  EXPECT_EQ(readText(box.stateFile()).find(password), std::string::npos);
  EXPECT_EQ(readText(box.logFile()).find(password), std::string::npos);
  EXPECT_EQ(box.run({"stop"}).status, 0);
}

}  // namespace
}  // namespace relay::cli::test
