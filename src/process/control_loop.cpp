/*
 * The work guard keeps an idle loop running; teardown drops it, stops the context and then joins,
 * if start was ever called.
 */
#include "process/control_loop.hpp"

namespace relay::process {

ControlLoop::~ControlLoop() {
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

void ControlLoop::start() {
  thread_ = std::thread([this] { context_.run(); });
}

}  // namespace relay::process
