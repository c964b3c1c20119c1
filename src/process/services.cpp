/*
 * Keeps services in the order they were added and stops and releases them in reverse. The mutex
 * guards the list and the stop flags, while the start and stop functions run outside it, so a
 * start that blocks does not hold up a stop.
 */
#include "process/services.hpp"

#include <utility>

namespace relay::process {

Services::~Services() {
  // Joined before locking: the starter thread takes the same mutex in start, and would otherwise
  // wait for it forever.
  if (starter_.joinable()) starter_.join();
  std::lock_guard lock(mutex_);
  while (!entries_.empty()) entries_.pop_back();
}

void Services::start(Service service) {
  auto entry = std::make_unique<Entry>(Entry{std::move(service)});
  // Entries are held by pointer, so this reference survives growth of the vector after the lock is
  // released.
  Entry& added = *entry;
  {
    std::lock_guard lock(mutex_);
    // A latecomer is still listed, so its object is released in order, but it is marked stopped
    // and its start is skipped.
    added.stopped = allStopped_ || (announcingStopped_ && added.service.announces);
    entries_.push_back(std::move(entry));
    if (added.stopped) return;
  }
  if (added.service.start) added.service.start();
}

void Services::startInBackground(Service service) {
  // Assigning to a thread that is still joinable would terminate the process.
  if (starter_.joinable()) starter_.join();
  starter_ =
      std::thread([this, service = std::move(service)]() mutable { start(std::move(service)); });
}

void Services::stopAnnouncing() { stopWhere(true); }

void Services::stopAll() { stopWhere(false); }

void Services::stopWhere(bool announcingOnly) {
  std::vector<Entry*> toStop;
  {
    std::lock_guard lock(mutex_);
    announcingStopped_ = true;
    if (!announcingOnly) allStopped_ = true;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      Entry& entry = **it;
      if (entry.stopped || (announcingOnly && !entry.service.announces)) continue;
      // Marked under the lock, so a second caller skips it. For A, B (announcing) and C,
      // stopAnnouncing stops B, and a later stopAll stops C, then A.
      entry.stopped = true;
      toStop.push_back(&entry);
    }
  }
  for (Entry* entry : toStop) {
    if (entry->service.stop) entry->service.stop();
  }
}

}  // namespace relay::process
