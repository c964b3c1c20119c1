// A log output whose reader stalls (a full pipe) does not hold up the relay:
// lines beyond what the log holds are dropped and counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "support/raw_client.hpp"
#include "support/relay_harness.hpp"

namespace relay::test {
namespace {

// The log's output for one test: a pipe nobody reads until drain().
class StalledLogPipe {
 public:
  StalledLogPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    log::setOutput(fds_[1]);
  }
  ~StalledLogPipe() { drain(); }
  StalledLogPipe(const StalledLogPipe&) = delete;
  StalledLogPipe& operator=(const StalledLogPipe&) = delete;

  // Starts reading, logs closing once the stall is over, and returns all
  // that was written.
  std::string drain(const std::string& closing = "") {
    if (fds_[0] < 0) return "";
    std::string text;
    std::thread reader([this, &text] {
      char buffer[65536];
      ssize_t got;
      while ((got = ::read(fds_[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
      }
    });
    flushed_ = log::flush(10s);
    if (!closing.empty()) log::write(closing);
    flushed_ = log::flush(10s) && flushed_;
    log::setOutput(STDOUT_FILENO);
    ::close(fds_[1]);
    reader.join();
    ::close(fds_[0]);
    fds_[0] = fds_[1] = -1;
    return text;
  }
  bool flushed() const { return flushed_; }

 private:
  int fds_[2] = {-1, -1};
  bool flushed_ = false;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(StalledLogTest, HandshakesAndRelayingGoOnWhileTheLogReaderStalls) {
  StalledLogPipe pipe;
  RelayServer relay;
  constexpr int fillerLines = 8000;  // far more than the pipe and the queue hold
  std::atomic<bool> logged{false};
  std::thread filler([&logged] {
    for (int i = 0; i < fillerLines; ++i) log::printf("filler {:05} {}", i, std::string(200, 'f'));
    logged = true;
  });
  EXPECT_TRUE(eventually([&logged] { return logged.load(); }, 5s));

  for (int i = 0; i < 20; ++i) {  // each one a line that cannot be written now
    RawClient bad(relay.port());
    bad.sendFrame("bad");
    EXPECT_EQ(bad.readFrame(2s), "error:invalid message");
  }
  auto pair = makeRawPair(relay.port(), "stalled");
  EXPECT_TRUE(pair.first->send("through"));
  EXPECT_EQ(pair.second->readExactly(7, 2s), "through");

  const auto lines = splitLines(pipe.drain("after the stall"));
  filler.join();
  EXPECT_TRUE(pipe.flushed());

  // Whole lines, in order, the loss announced right before the first line
  // that got through again.
  const std::regex format(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d(\.\d{6})? .*)");
  const std::regex dropped(R"(.* \[log\] dropped (\d+) lines)");
  int lastFiller = -1;
  std::uint64_t droppedLines = 0;
  for (const auto& line : lines) {
    ASSERT_TRUE(std::regex_match(line, format)) << line;
    std::smatch match;
    if (std::regex_match(line, match, dropped)) droppedLines += std::stoull(match[1]);
    if (const auto at = line.find(" filler "); at != std::string::npos) {
      const int number = std::stoi(line.substr(at + 8, 5));
      EXPECT_GT(number, lastFiller);
      lastFiller = number;
    }
  }
  ASSERT_GE(lines.size(), 2U);
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], dropped)) << lines[lines.size() - 2];
  EXPECT_TRUE(lines.back().ends_with(" after the stall"));
  EXPECT_GE(droppedLines, 1U);
}

}  // namespace
}  // namespace relay::test
