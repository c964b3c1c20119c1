// The new process of one upgrade attempt, seen from the old one: started
// with this process's arguments and the channel as descriptor 3, killed and
// reaped unless it took over.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace relay::process {

class NewProcess {
 public:
  explicit NewProcess(pid_t pid) : pid_(pid) {}
  NewProcess(const NewProcess&) = delete;
  NewProcess& operator=(const NewProcess&) = delete;
  ~NewProcess();

  pid_t pid() const { return pid_; }
  void tookOver() { tookOver_ = true; }

  // How it ended, when it has or does within limit (a closed channel comes
  // a moment before the exit status).
  std::optional<std::string> ending(std::chrono::milliseconds limit);

 private:
  pid_t pid_;
  bool ended_ = false;
  bool tookOver_ = false;
};

// Both ends of an upgrade channel, closed with it.
class ChannelPair {
 public:
  ChannelPair() = default;
  ChannelPair(const ChannelPair&) = delete;
  ChannelPair& operator=(const ChannelPair&) = delete;
  ~ChannelPair();

  Error open();
  int ours() const { return ends_[0]; }
  int theirs() const { return ends_[1]; }
  // Once the new process holds its copy: ours alone from now on, so that its
  // end closes when it ends.
  void closeTheirs();

 private:
  int ends_[2] = {-1, -1};
};

// Starts exe with arguments (argument 0 first), this process's standard
// descriptors and environment, and channel as descriptor 3; nothing else is
// inherited.
std::pair<pid_t, Error> startNewProcess(const std::string& exe,
                                        const std::vector<std::string>& arguments, int channel);

}  // namespace relay::process
