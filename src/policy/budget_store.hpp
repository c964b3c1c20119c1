// The store of a transfer budget's usage: its file, which carries the
// period's usage across a restart, read at start and written by save.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "policy/budget.hpp"

namespace relay {

using namespace std::chrono_literals;

inline constexpr std::string_view budgetFileName = "relay-server.budget";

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

// How often a running server writes the usage to its file.
struct BudgetFileTimings {
  std::chrono::milliseconds save = 60s;
};

// A budget and its file: the usage the file held at opening, whose scopes
// the budget lacks are written back with every save.
class BudgetStore {
 public:
  BudgetStore(std::shared_ptr<Budget> budget, std::string path, BudgetUsage file);

  // Writes the usage as it is now; a failure is logged in one line.
  void save() const;

  const std::shared_ptr<Budget>& budget() const { return budget_; }

 private:
  const std::shared_ptr<Budget> budget_;
  const std::string path_;
  const BudgetUsage file_;
};

// A budget of limits with the usage the file at path holds; nothing when
// limits has no budget.
std::unique_ptr<BudgetStore> openBudgetStore(const BudgetLimits& limits, const std::string& path);

}  // namespace relay
