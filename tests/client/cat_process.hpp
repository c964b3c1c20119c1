// The real relay-cat executable as a child process: its standard input a
// file or a pipe this test writes to, its output and errors in files (or its
// errors on a pseudo-terminal), and relay servers on loopback for it to use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/cluster.hpp"
#include "relay/server.hpp"
#include "support/temp_dir.hpp"

namespace relay::client::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using relay::test::TempDir;

// A relay server on 127.0.0.1 with the test timings, set up before it serves.
class TestRelay {
 public:
  explicit TestRelay(std::string password = {}, std::shared_ptr<Cluster> cluster = nullptr);
  ~TestRelay();
  std::string address() const;

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// A relay that answers with fixed replies: on 127.0.0.1, it takes one
// connection, reads a frame before each reply, writes the trailer's raw bytes
// after the last and closes. For replies the real relay never sends.
class ScriptedRelay {
 public:
  explicit ScriptedRelay(std::vector<std::string> replies, std::string trailer = {});
  ~ScriptedRelay();
  std::string address() const;

 private:
  void serve(const std::vector<std::string>& replies, const std::string& trailer);

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct Input {
  enum Kind { file, pipe } kind = file;
  fs::path path = "/dev/null";  // for file
};

class CatProcess {
 public:
  CatProcess(const std::vector<std::string>& args, const Input& input,
             bool errorOnTerminal = false);
  ~CatProcess();
  CatProcess(const CatProcess&) = delete;
  CatProcess& operator=(const CatProcess&) = delete;

  // Its standard input, when a pipe.
  void write(const std::string& bytes);
  void closeInput();

  std::string out() const;
  std::string err();
  bool waitForOut(std::size_t size, std::chrono::milliseconds limit = 10s) const;
  bool waitForOut(const std::string& needle, std::chrono::milliseconds limit = 10s) const;
  // Exit status, or -1 when it did not exit in time (it is then killed).
  int exitCode(std::chrono::milliseconds limit = 20s);
  void kill(int signal) const;

 private:
  TempDir dir_;  // its output and errors
  pid_t pid_ = -1;
  int inputPipe_ = -1;
  int terminal_ = -1;  // the pseudo-terminal's master side
  std::string terminalText_;
  std::optional<int> status_;
};

}  // namespace relay::client::test
