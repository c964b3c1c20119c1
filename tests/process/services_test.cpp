// The owner of a running server's services: stops in the reverse order of
// the starts, each service once, and joins what it started on its thread.
#include "process/services.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace relay::process {
namespace {

// What the services did, in order, from any thread.
class Journal {
 public:
  void note(std::string entry) {
    const std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    const std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Notes its release, which is when a real service joins its threads.
struct Released {
  Journal& journal;
  std::string name;
  ~Released() { journal.note("release " + name); }
};

Service recorded(Journal& journal, const std::string& name, bool announces = false) {
  return {.name = name,
          .start = [&journal, name] { journal.note("start " + name); },
          .stop = [&journal, name] { journal.note("stop " + name); },
          .announces = announces,
          .object = std::make_shared<Released>(journal, name)};
}

using Entries = std::vector<std::string>;

TEST(Services, StopAllStopsInReverseOrderOnceThenReleasesInReverse) {
  Journal journal;
  {
    Services services;
    services.start(recorded(journal, "budget"));
    services.start(recorded(journal, "cluster", true));
    services.start(recorded(journal, "metrics"));
    services.stopAll();
    services.stopAll();
  }
  EXPECT_EQ(journal.entries(), (Entries{"start budget", "start cluster", "start metrics",
                                        "stop metrics", "stop cluster", "stop budget",
                                        "release metrics", "release cluster", "release budget"}));
}

TEST(Services, DrainStopsTheAnnouncingOnesAndTheRestLater) {
  Journal journal;
  Services services;
  services.start(recorded(journal, "budget"));
  services.start(recorded(journal, "cluster", true));
  services.start(recorded(journal, "metrics"));
  services.start(recorded(journal, "pool", true));
  services.stopAnnouncing();
  // Too late: the drain has begun, so an announcing service never starts.
  services.start(recorded(journal, "late pool", true));
  services.stopAll();
  EXPECT_EQ(journal.entries(),
            (Entries{"start budget", "start cluster", "start metrics", "start pool", "stop pool",
                     "stop cluster", "stop metrics", "stop budget"}));
}

TEST(Services, NothingStartsAfterStopAll) {
  Journal journal;
  Services services;
  services.stopAll();
  services.start(recorded(journal, "metrics"));
  services.stopAll();
  EXPECT_EQ(journal.entries(), Entries{});
}

// A first registration that blocks runs on the owner's thread, which the
// owner joins before it releases the services.
TEST(Services, BackgroundStartIsJoinedBeforeTheRelease) {
  Journal journal;
  std::promise<void> proceed;
  std::promise<void> entered;
  {
    Services services;
    services.start(recorded(journal, "metrics"));
    Service blocking = recorded(journal, "pool", true);
    blocking.start = [&journal, &proceed, &entered] {
      entered.set_value();
      proceed.get_future().wait();
      journal.note("start pool");
    };
    services.startInBackground(std::move(blocking));
    entered.get_future().wait();
    proceed.set_value();
  }
  EXPECT_EQ(journal.entries(),
            (Entries{"start metrics", "start pool", "release pool", "release metrics"}));
}

}  // namespace
}  // namespace relay::process
