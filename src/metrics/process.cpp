/*
 * Reads the process's own figures from /proc and system calls and writes them as metric families.
 * The parsers take text rather than paths and return nothing when a figure is missing or
 * malformed, and collectProcess then skips the families that need it. One reading of
 * /proc/self/stat serves memory, CPU time and start time, so these agree with each other.
 */
#include "metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace relay::metrics {
namespace {

// Reads to the end instead of asking for the size, which /proc files report as 0. A file that
// cannot be opened gives an empty text, which both parsers reject.
std::string readWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs of blanks and newlines count as one separator, so no field is empty. The fields are views
// into text and must not outlive it.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(" \n", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(text.find_first_of(" \n", start), text.size());
    out.push_back(text.substr(start, end - start));
    at = end;
  }
  return out;
}

std::optional<std::uint64_t> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", the entries that are not descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the listing's own descriptor
}

}  // namespace

std::optional<ProcessStat> parseProcessStat(std::string_view text) {
  // The command name in parentheses may hold blanks and parentheses itself:
  // the fields start after the last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto rest = fields(text.substr(close + 1));
  // rest[0] is field 3 (state): utime 14, stime 15, starttime 22, rss 24.
  if (rest.size() < 22) return std::nullopt;
  // The index is the field number less 3: 14 becomes 11, and 24 becomes 21, the highest index used
  // and the reason for requiring 22 fields.
  const auto user = parseInteger<std::uint64_t>(rest[11]);
  const auto system = parseInteger<std::uint64_t>(rest[12]);
  const auto start = parseInteger<std::uint64_t>(rest[19]);
  const auto rss = parseInteger<std::uint64_t>(rest[21]);
  if (!user || !system || !start || !rss) return std::nullopt;
  return ProcessStat{*user + *system, *start, *rss};
}

std::optional<std::uint64_t> parseBootTime(std::string_view text) {
  constexpr std::string_view key = "btime ";
  for (std::size_t at = 0; at < text.size();) {
    // A last line without a newline ends at the text's end; at then passes the size and the loop
    // stops.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const auto line = text.substr(at, end - at);
    if (line.starts_with(key)) return parseInteger<std::uint64_t>(line.substr(key.size()));
    at = end + 1;
  }
  return std::nullopt;
}

void collectProcess(Exposition& out) {
  const auto ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto stat = parseProcessStat(readWhole("/proc/self/stat"));
  if (stat) {
    out.gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
              static_cast<std::int64_t>(stat->residentPages) * ::sysconf(_SC_PAGESIZE));
  }
  if (const auto open = openDescriptors()) {
    out.gauge("process_open_fds", "Number of open file descriptors.",
              static_cast<std::int64_t>(*open));
  }
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.gauge("process_max_fds", "Maximum number of open file descriptors.",
              static_cast<std::int64_t>(limit.rlim_cur));
  }
  if (stat) {
    out.counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.");
    out.sample(static_cast<double>(stat->cpuTicks) / ticksPerSecond);
  }
  const auto boot = parseBootTime(readWhole("/proc/stat"));
  if (stat && boot) {
    out.gauge("process_start_time_seconds",
              "Start time of the process since unix epoch in seconds.");
    // With 100 ticks a second, a boot time of 1000 and 250 start ticks give 1002.5.
    out.sample(static_cast<double>(*boot) + static_cast<double>(stat->startTicks) / ticksPerSecond);
  }
}

}  // namespace relay::metrics
