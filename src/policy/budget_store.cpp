// The file is one JSON object; each budget in use has its member:
//   {"total":{"period":"day","start":"2025-03-14","used":1048576},
//    "perIp":{"period":"month","start":"2025-03-01",
//             "sources":{"203.0.113.9":4096,"2001:db8:1:2::/64":512}}}
#include "policy/budget_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/log.hpp"

namespace relay {
namespace {

using Json = nlohmann::json;

std::string dateText(std::chrono::sys_days day) {
  const std::chrono::year_month_day date(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::optional<std::chrono::sys_days> dateFromText(std::string_view text) {
  const auto number = [&](std::size_t from, std::size_t length) -> std::optional<int> {
    int value = 0;
    const char* begin = text.data() + from;
    const auto [stop, error] = std::from_chars(begin, begin + length, value);
    // A number that stops early, as in "2x", fails instead of passing as 2.
    if (error != std::errc() || stop != begin + length) return std::nullopt;
    return value;
  };
  // Comes before any call of number, which reads raw characters at fixed places without a bounds
  // check.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = number(0, 4);
  const auto month = number(5, 2);
  const auto day = number(8, 2);
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

Json periodJson(const BudgetUsage::Period& period) {
  return Json{{"period", periodName(period.kind)}, {"start", dateText(period.start)}};
}

// Checks the types before taking string references, since get_ref throws on another type. A start
// that is not the first day of its period still parses: a month from 2025-03-14 then matches no
// current period in Budget::restore, and its use is ignored.
std::optional<BudgetUsage::Period> periodFromJson(const Json& scope) {
  const auto kind = scope.find("period");
  const auto start = scope.find("start");
  if (kind == scope.end() || !kind->is_string() || start == scope.end() || !start->is_string()) {
    return std::nullopt;
  }
  const auto named = periodNamed(kind->get_ref<const std::string&>());
  const auto day = dateFromText(start->get_ref<const std::string&>());
  if (!named || !day) return std::nullopt;
  return BudgetUsage::Period{*named, *day};
}

std::optional<std::uint64_t> bytesFromJson(const Json& value) {
  // A negative number, a fraction or an integer beyond 64 bits is not held as unsigned, so it
  // fails here instead of being converted.
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

Error parseTotal(const Json& total, BudgetUsage& usage) {
  const auto period = total.is_object() ? periodFromJson(total) : std::nullopt;
  // contains guards the const look-up, which must not be made for a missing key, and is false for
  // a value that is no object.
  const auto used = total.contains("used") ? bytesFromJson(total["used"]) : std::nullopt;
  if (!period || !used) return Error("member total: expected period, start and used");
  usage.totalPeriod = period;
  usage.total = *used;
  return {};
}

Error parsePerSource(const Json& perIp, BudgetUsage& usage) {
  const auto period = perIp.is_object() ? periodFromJson(perIp) : std::nullopt;
  const auto sources = perIp.is_object() ? perIp.find("sources") : perIp.end();
  if (!period || sources == perIp.end() || !sources->is_object()) {
    return Error("member perIp: expected period, start and sources");
  }
  usage.perSourcePeriod = period;
  for (const auto& [text, value] : sources->items()) {
    const auto key = addressKeyFromText(text);
    const auto used = bytesFromJson(value);
    // One bad source fails the lot; the entries already added vanish because parseBudgetFile then
    // returns an empty usage.
    if (!key || !used) return Error("member perIp: bad source " + log::escape(text));
    usage.sources.emplace_back(*key, *used);
  }
  return {};
}

}  // namespace

// Writes a member for each scope that has a period, even at zero use: an empty sources object
// stands for a budget with nothing used yet.
std::string budgetFileText(const BudgetUsage& usage) {
  Json file = Json::object();
  if (usage.totalPeriod) {
    file["total"] = periodJson(*usage.totalPeriod);
    file["total"]["used"] = usage.total;
  }
  if (usage.perSourcePeriod) {
    Json sources = Json::object();
    for (const auto& [key, used] : usage.sources) sources[key.text()] = used;
    file["perIp"] = periodJson(*usage.perSourcePeriod);
    file["perIp"]["sources"] = std::move(sources);
  }
  return file.dump() + "\n";
}

std::pair<BudgetUsage, Error> parseBudgetFile(std::string_view text) {
  // With exceptions off, bad JSON comes back as a discarded value.
  const Json file = Json::parse(text, nullptr, false);
  if (file.is_discarded() || !file.is_object()) return {{}, Error("not a JSON object")};
  BudgetUsage usage;
  // A missing member is no error: its period stays empty, and restoring skips that scope.
  if (const auto total = file.find("total"); total != file.end()) {
    if (auto error = parseTotal(*total, usage)) return {{}, error};
  }
  if (const auto perIp = file.find("perIp"); perIp != file.end()) {
    if (auto error = parsePerSource(*perIp, usage)) return {{}, error};
  }
  return {usage, {}};
}

Error writeBudgetFile(const std::string& path, const BudgetUsage& usage) {
  // Readable and writable by the owner alone, as the file lists client addresses.
  return writeFile(path, budgetFileText(usage), 0600);
}

BudgetUsage readBudgetFile(const std::string& path) {
  struct stat st {};
  // A missing file is the normal first start and gets no warning. lstat does not follow links, so
  // a link to nowhere counts as present and goes on to readFile.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto [text, readError] = readFile(path);
  if (readError) {
    log::printf("Warning: budget file unreadable, usage starts at zero: {}", readError.message());
    return {};
  }
  auto [usage, parseError] = parseBudgetFile(text);
  if (parseError) {
    log::printf("Warning: budget file {} is corrupt, usage starts at zero: {}", path,
                parseError.message());
    return {};
  }
  return usage;
}

// Carries over the use of a scope that has no budget now, so that switching a budget off and on
// again within a period does not lose it. A month from 2025-03-01 is kept on 2025-03-20 and
// dropped on 2025-04-01.
BudgetUsage withOtherScopes(BudgetUsage current, const BudgetUsage& file,
                            std::chrono::sys_days today) {
  const auto holdsToday = [today](const std::optional<BudgetUsage::Period>& period) {
    return period && periodStart(period->kind, today) == period->start;
  };
  if (!current.totalPeriod && holdsToday(file.totalPeriod)) {
    current.totalPeriod = file.totalPeriod;
    current.total = file.total;
  }
  if (!current.perSourcePeriod && holdsToday(file.perSourcePeriod)) {
    current.perSourcePeriod = file.perSourcePeriod;
    current.sources = file.sources;
  }
  return current;
}

BudgetStore::BudgetStore(std::shared_ptr<Budget> budget, std::string path, BudgetUsage file)
    : budget_(std::move(budget)), path_(std::move(path)), file_(std::move(file)) {}

void BudgetStore::save() const {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  // file_ is what was read at opening and fills in the scopes that budget_ leaves empty. A failed
  // write is logged and not passed on; a later save writes the full usage again.
  if (Error error = writeBudgetFile(path_, withOtherScopes(budget_->usage(), file_, today))) {
    log::printf("Warning: write budget file failed: {}", error.message());
  }
}

std::unique_ptr<BudgetStore> openBudgetStore(const BudgetLimits& limits, const std::string& path) {
  // Without a budget there is no store: callers get null, and the file is neither read nor
  // written.
  if (!limits.any()) return nullptr;
  auto budget = std::make_shared<Budget>(limits);
  BudgetUsage file = readBudgetFile(path);
  budget->restore(file);
  return std::make_unique<BudgetStore>(std::move(budget), path, std::move(file));
}

}  // namespace relay
