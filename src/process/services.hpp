// The background services of a running server (budget store, metrics
// endpoint, cluster upkeep, pool registration), each with one shape: a
// start, and a stop that asks it to end. The owner stops them in the reverse
// order of their start and, when it goes, releases them in that order too,
// so that each one's destructor joins its threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relay::process {

struct Service {
  std::string name;
  std::function<void()> start;
  // Asks the service to end and returns without waiting for a task under
  // way; its threads are joined when its object is released.
  std::function<void()> stop;
  // Tells the world that this relay takes work (pool registration, cluster
  // upkeep): stopped as soon as a drain begins.
  bool announces = false;
  // Keeps the service's object alive until the owner releases it.
  std::shared_ptr<void> object;
};

class Services {
 public:
  Services() = default;
  // Joins a start still running on the owner's thread, then releases the
  // services, last started first.
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Starts service here and now.
  void start(Service service);
  // The same on a thread of the owner's, for a start that blocks (a first
  // registration with the pool). One at a time.
  void startInBackground(Service service);

  // Stops the announcing services, last started first.
  void stopAnnouncing();
  // Stops every service, last started first. Each service is stopped once,
  // whatever the calls; one whose start comes after its stop never starts.
  void stopAll();

 private:
  void stopWhere(bool announcingOnly);

  std::mutex mutex_;
  struct Entry {
    Service service;
    bool stopped = false;
  };
  std::vector<std::unique_ptr<Entry>> entries_;  // guarded by mutex_
  bool allStopped_ = false;                      // guarded by mutex_
  bool announcingStopped_ = false;               // guarded by mutex_
  std::thread starter_;
};

}  // namespace relay::process
