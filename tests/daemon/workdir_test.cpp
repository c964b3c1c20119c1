/*
 * Pins down the rules for a daemon's pid, state and log files: how their text is parsed, how their
 * paths are formed and how they are written. The parsing and path-string tests compare literal
 * inputs with exact results and touch no file. The working directory test derives its expectation
 * from the running binary, while the file tests work in a fresh directory under /tmp and remove it
 * at the end.
 */
#include "daemon/workdir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

namespace relay::daemon {
namespace {

TEST(PidFile, Parse) {
  struct Case {
    std::string text;
    std::int64_t pid;
  };
  // Zero is the answer for whatever is not one whole decimal number in range: 9223372036854775808,
  // one past the maximum, gives 0 and is not clamped. White space is dropped at the ends only, so
  // "1 2" fails. The split literal keeps "77" from being read as part of the hex escape.
  const Case cases[] = {
      {"4242", 4242},
      {"  4242\n", 4242},
      {"\t4242\r\n", 4242},
      {"\xc2\xa0"
       "77\xe3\x80\x80",
       77},  // Unicode white space around it
      {"-5", -5},
      {"+12", 12},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 0},
      {"", 0},
      {"   \n", 0},
      {"abc", 0},
      {"12abc", 0},
      {"1 2", 0},
      {"+", 0},
      {"-", 0},
      {"+-3", 0},
      {"0x10", 0},
      {"1_000", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePid(c.text), c.pid) << "[" << c.text << "]";
}

TEST(StateFile, Parse) {
  struct Case {
    std::string text;
    DaemonState want;
  };
  // Only the first '=' splits a line, keys match exactly, and the last duplicate wins. Just the
  // newline ends a line, so a carriage return stays in the value.
  const Case cases[] = {
      {"pool=none\npublic-addr=\naddr=:8080\n", {"none", "", ":8080"}},
      {"pool=https://p/?a=b=c\n", {"https://p/?a=b=c", "", ""}},
      {"POOL=x\n pool=y\npool =z\n", {"", "", ""}},
      {"pool=a\npool=b", {"b", "", ""}},
      {"addr=:1\r\npublic-addr=1.2.3.4:5", {"", "1.2.3.4:5", ":1\r"}},
      {"no equals here\n=orphan\naddr=:2", {"", "", ":2"}},
      {"", {"", "", ""}},
  };
  for (const auto& c : cases) {
    const auto got = parseDaemonState(c.text);
    EXPECT_EQ(got.pool, c.want.pool) << c.text;
    EXPECT_EQ(got.publicAddr, c.want.publicAddr) << c.text;
    EXPECT_EQ(got.addr, c.want.addr) << c.text;
  }
}

TEST(Paths, CleanDirJoin) {
  EXPECT_EQ(dirName("/opt/relay/relay-server"), "/opt/relay");
  EXPECT_EQ(dirName("/relay-server"), "/");
  EXPECT_EQ(dirName("relay-server"), ".");
  EXPECT_EQ(dirName("/a/./b/../c/x"), "/a/c");
  EXPECT_EQ(joinPath(".", "relay-server.pid"), "relay-server.pid");
  EXPECT_EQ(joinPath("/", "relay-server.pid"), "/relay-server.pid");
  EXPECT_EQ(joinPath("/opt/relay/", "relay-server.log"), "/opt/relay/relay-server.log");
  // One ".." cancels "a"; the second has nothing left to cancel and stays, whereas at the root it
  // is dropped.
  EXPECT_EQ(cleanPath("a/../../b//"), "../b");
  EXPECT_EQ(cleanPath("/../x"), "/x");
  EXPECT_EQ(cleanPath(""), ".");
}

TEST(Paths, WorkDirIsTheExecutablesDirectory) {
  const auto exe = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(getWorkDir(), exe.parent_path().string());
  EXPECT_EQ(getPidFile(), (exe.parent_path() / "relay-server.pid").string());
  EXPECT_EQ(getStateFile(), (exe.parent_path() / "relay-server.state").string());
  EXPECT_EQ(getLogFile(), (exe.parent_path() / "relay-server.log").string());
}

TEST(Files, WriteTruncatesAndCreates0644) {
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/relay-workdir-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string path = dir + "/f";
  // The umask is process-wide: 022 makes the expected mode independent of the caller's, which is
  // restored after the writes.
  const mode_t old = ::umask(022);
  ASSERT_FALSE(writeFile(path, "123456789"));
  // Shorter than the first text, so without truncation the file would read "424256789".
  ASSERT_FALSE(writeFile(path, "4242"));
  ::umask(old);
  auto [content, err] = readFile(path);
  EXPECT_FALSE(err);
  EXPECT_EQ(content, "4242");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  auto [missing, missingErr] = readFile(dir + "/nothing");
  EXPECT_TRUE(missingErr);
  const Error dirErr = writeFile(dir, "x");
  ASSERT_TRUE(dirErr);
  EXPECT_EQ(dirErr.message(), "open " + dir + ": Is a directory");
  std::filesystem::remove_all(dir);
}

// A file is replaced whole: a reader at any moment finds the old content or
// the new one, never an empty or partial file (a PID file read so, or left
// so by a writer killed part-way, named no server), and no temporary stays.
TEST(Files, AWrittenFileIsNeverSeenEmptyOrPartial) {
  char pattern[] = "/tmp/relay-workdir-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string path = dir + "/relay-server.pid";
  const std::string contents[] = {"1111111", "2222222"};
  ASSERT_FALSE(writeFile(path, contents[0]));
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) EXPECT_FALSE(writeFile(path, contents[i % 2]));
    written = true;
  });
  int torn = 0;
  while (!written) {
    const auto [content, err] = readFile(path);
    // A failed read counts as torn too, since the path must exist throughout.
    if (err || (content != contents[0] && content != contents[1])) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  const auto entries = std::distance(std::filesystem::directory_iterator(dir),
                                     std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace relay::daemon
