// The running server's one control loop: a thread of its own that serves
// the stop signals (SIGINT, SIGTERM), the drain's polling and the upgrade
// requests, so that none of them needs a thread of its own.
#pragma once

#include <thread>

#include "runtime/asio.hpp"

namespace relay::process {

class ControlLoop {
 public:
  ControlLoop() = default;
  // Stops the loop and joins its thread.
  ~ControlLoop();
  ControlLoop(const ControlLoop&) = delete;
  ControlLoop& operator=(const ControlLoop&) = delete;

  asio::io_context& context() { return context_; }
  // Runs what was posted to the context, and what comes, on the loop's thread.
  void start();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(context_);
  std::thread thread_;
};

}  // namespace relay::process
