// The budget file: its text both ways, atomic owner-only writes, and what a
// damaged file or one of a past period gives.
#include "policy/budget_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace relay::test {
namespace {

using namespace std::chrono;

// IPv6 addresses are reduced to their /64, so two addresses within one such network give equal
// keys. make_address throws on text that is no address.
AddressKey key(const char* text) { return addressKey(asio::ip::make_address(text)); }

// The two scopes have different periods on purpose: on 15 March the day is over while the month
// still runs, which lets a test tell them apart. The total needs more than 32 bits, so a narrowed
// counter would show in the round trip.
BudgetUsage sampleUsage() {
  BudgetUsage usage;
  usage.totalPeriod = BudgetUsage::Period{BudgetPeriod::day, sys_days(year(2025) / 3 / 14)};
  usage.total = 123456789012;
  usage.perSourcePeriod = BudgetUsage::Period{BudgetPeriod::month, sys_days(year(2025) / 3 / 1)};
  usage.sources = {{key("203.0.113.9"), 4096}, {key("2001:db8:1:2::7"), 512}};
  return usage;
}

TEST(BudgetFileTest, WrittenOwnerOnlyAndReadBackWhole) {
  TempDir dir;
  const std::string path = dir.file(budgetFileName);
  // A temporary file an earlier process of the same PID left behind.
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
  // The directory helper takes a bare file name, hence the cut after the last slash. The leftover
  // must neither make the write fail nor still be there afterwards.
  dir.write(temporary.substr(temporary.rfind('/') + 1), "left by a crash");
  ASSERT_FALSE(writeBudgetFile(path, sampleUsage()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_FALSE(std::filesystem::exists(temporary));

  const BudgetUsage read = readBudgetFile(path);
  const BudgetUsage want = sampleUsage();
  EXPECT_EQ(read.totalPeriod, want.totalPeriod);
  EXPECT_EQ(read.total, want.total);
  EXPECT_EQ(read.perSourcePeriod, want.perSourcePeriod);
  ASSERT_EQ(read.sources.size(), 2U);
  // Sources are looked up one by one because their order after reading isn't part of the contract;
  // with the size check above, this still proves the two sets equal.
  for (const auto& source : want.sources) {
    EXPECT_NE(std::find(read.sources.begin(), read.sources.end(), source), read.sources.end())
        << source.first.text();
  }
  EXPECT_FALSE(readBudgetFile(dir.file("missing")).totalPeriod);
}

TEST(BudgetFileTest, DamagedFileIsLoggedOnceAndCountsAsEmpty) {
  // The first three are no JSON object. The others parse, but each has one bad value: an unknown
  // period, 30 February, a negative count, a source that is no address, and sources given as an
  // array.
  const char* damaged[] = {
      "",
      "not json",
      "[1,2]",
      R"({"total":{"period":"week","start":"2025-03-14","used":1}})",
      R"({"total":{"period":"day","start":"2025-02-30","used":1}})",
      R"({"total":{"period":"day","start":"2025-03-14","used":-1}})",
      R"({"perIp":{"period":"day","start":"2025-03-14","sources":{"host":5}}})",
      R"({"perIp":{"period":"day","start":"2025-03-14","sources":[]}})",
  };
  TempDir dir;
  for (const char* text : damaged) {
    // A new capture for each text, so that the count of one line below covers this read alone.
    LogCapture log;
    const auto path = dir.write(budgetFileName, text).string();
    const BudgetUsage usage = readBudgetFile(path);
    EXPECT_FALSE(usage.totalPeriod) << text;
    EXPECT_FALSE(usage.perSourcePeriod) << text;
    ASSERT_EQ(log.lines().size(), 1U) << text;
    EXPECT_NE(
        log.lines()[0].find("Warning: budget file " + path + " is corrupt, usage starts at zero: "),
        std::string::npos)
        << log.lines()[0];
  }
}

TEST(BudgetFileTest, PastPeriodGivesNothingCurrentOneCarriesOverANewCap) {
  TempDir dir;
  const std::string path = dir.file(budgetFileName);
  // The clock is read once and used for both the file's day and the budget's clock, so a midnight
  // during the test can't put them in different periods.
  const auto now = system_clock::now();
  const sys_days today = floor<days>(now);
  BudgetUsage usage;
  usage.totalPeriod = BudgetUsage::Period{BudgetPeriod::day, today};
  usage.total = 700;
  ASSERT_FALSE(writeBudgetFile(path, usage));

  // Builds a new budget whose clock stands still at the given time and restores the file into it.
  // Of 700 bytes used, a cap of 1000 leaves 300 and one of 5000 leaves 4300; a day later the usage
  // has lapsed and the full 1000 is there.
  const auto restored = [&](std::uint64_t cap, system_clock::time_point at) {
    BudgetLimits limits;
    limits.total = {cap, BudgetPeriod::day};
    Budget budget(limits, [at] { return at; });
    budget.restore(readBudgetFile(path));
    return budget.totalRemaining();
  };
  EXPECT_EQ(restored(1000, now), 300U);
  EXPECT_EQ(restored(5000, now), 4300U);
  EXPECT_EQ(restored(1000, now + days(1)), 1000U);
}

// A run's usage gains the file's scopes it lacks while their period holds
// today, and keeps its own: sampleUsage's day and month, seen on three days.
TEST(BudgetFileTest, ScopesTheRunLacksAreKeptForTheirPeriod) {
  const BudgetUsage file = sampleUsage();
  BudgetUsage perSourceOnly;
  // A daily period against the file's monthly one: the run's own scope must win even where the
  // file's is still current.
  perSourceOnly.perSourcePeriod =
      BudgetUsage::Period{BudgetPeriod::day, sys_days(year(2025) / 3 / 14)};
  perSourceOnly.sources = {{key("198.51.100.1"), 7}};
  struct Case {
    sys_days today;
    bool totalKept;
  };
  // The file's total belongs to 14 March alone, so it is kept on that day and reads 0 with no
  // period on the next.
  const Case cases[] = {{sys_days(year(2025) / 3 / 14), true},
                        {sys_days(year(2025) / 3 / 15), false}};
  for (const auto& c : cases) {
    const BudgetUsage merged = withOtherScopes(perSourceOnly, file, c.today);
    EXPECT_EQ(merged.totalPeriod.has_value(), c.totalKept);
    EXPECT_EQ(merged.total, c.totalKept ? file.total : 0);
    EXPECT_EQ(merged.perSourcePeriod, perSourceOnly.perSourcePeriod);
    EXPECT_EQ(merged.sources, perSourceOnly.sources);
  }
  // Nothing of the run's own: the month's sources are kept through the month.
  const BudgetUsage fromNothing = withOtherScopes({}, file, sys_days(year(2025) / 3 / 31));
  // On the 31st the daily total has long lapsed, while the period that began on 1 March still
  // holds its last day.
  EXPECT_FALSE(fromNothing.totalPeriod);
  EXPECT_EQ(fromNothing.perSourcePeriod, file.perSourcePeriod);
  EXPECT_EQ(fromNothing.sources, file.sources);
}

}  // namespace
}  // namespace relay::test
