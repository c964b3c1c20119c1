// Notification of signals onto a queue with room for one: a signal that
// arrives while the queue is full is dropped. Registering a signal replaces
// its default action for the whole process, whichever thread it lands on.
#pragma once

#include <string>

namespace relay::daemon {

class SignalQueue {
 public:
  // The process has one queue: signal dispositions are process-wide.
  static SignalQueue& instance();

  // Delivers sig to the queue from now on instead of its default action.
  void notify(int sig);

  // Blocks until a signal is in the queue, takes it and returns it.
  int wait();

 private:
  SignalQueue();
};

// The conventional lower-case name: "interrupt", "terminated", ...
std::string signalName(int sig);

}  // namespace relay::daemon
