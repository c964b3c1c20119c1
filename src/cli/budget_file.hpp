// The transfer budget of --budget and --budget-per-ip, and its file in the
// work directory, which carries the period's usage across a restart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "cli/options.hpp"
#include "common/error.hpp"
#include "relay/budget.hpp"

namespace relay::cli {

using namespace std::chrono_literals;

inline constexpr std::string_view budgetFileName = "relay-server.budget";
std::string getBudgetFile();

// The budgets the options ask for; none when neither is given.
BudgetLimits budgetLimitsFromOptions(const CommandLine& line);

// The file's JSON text, and back. A text that is not such a record gives an
// error that says what is wrong with it.
std::string budgetFileText(const BudgetUsage& usage);
std::pair<BudgetUsage, Error> parseBudgetFile(std::string_view text);

// Written whole under a temporary name, then renamed over the file, readable
// by its owner alone.
Error writeBudgetFile(const std::string& path, const BudgetUsage& usage);
// The usage in the file: none when there is no file; a file that cannot be
// read or parsed is logged in one line and gives none too.
BudgetUsage readBudgetFile(const std::string& path);

// current with the scopes it lacks taken from the file's usage, each while
// its period holds today: a run without one of the budgets keeps what the
// file recorded for it.
BudgetUsage withOtherScopes(BudgetUsage current, const BudgetUsage& file,
                            std::chrono::sys_days today);

struct BudgetFileTimings {
  std::chrono::milliseconds save = 60s;  // how often the usage is written
};

// Keeps a budget's usage in its file: written every period from start, and
// once more by stop.
class BudgetKeeper {
 public:
  BudgetKeeper(std::shared_ptr<Budget> budget, std::string path, BudgetFileTimings timings = {});
  ~BudgetKeeper();
  BudgetKeeper(const BudgetKeeper&) = delete;
  BudgetKeeper& operator=(const BudgetKeeper&) = delete;

  void start();
  // Ends the periodic writes and writes the usage as it is now; any thread,
  // once.
  void stop();
  // Writes the usage as it is now, for a process about to read the file.
  void save() const;
  // The usage the file held at start: its scopes this budget lacks are
  // written back with every save.
  void keepOtherScopes(BudgetUsage file);

  const std::shared_ptr<Budget>& budget() const { return budget_; }

 private:
  void run();

  const std::shared_ptr<Budget> budget_;
  const std::string path_;
  const BudgetFileTimings timings_;
  BudgetUsage file_;  // set before start
  std::mutex mu_;     // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The budget of the options with the usage its file holds, kept there from
// now on; nothing when neither option is given.
std::unique_ptr<BudgetKeeper> startBudget(const CommandLine& line, BudgetFileTimings timings = {});

}  // namespace relay::cli
