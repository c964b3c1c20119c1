// The standard process metrics, read from /proc/self on every scrape:
// process_resident_memory_bytes, process_open_fds, process_max_fds,
// process_cpu_seconds_total and process_start_time_seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "metrics/exposition.hpp"

namespace relay::metrics {

struct ProcessStat {
  std::uint64_t cpuTicks = 0;    // user and system time, in clock ticks
  std::uint64_t startTicks = 0;  // start after boot, in clock ticks
  std::uint64_t residentPages = 0;
};

// The figures of a /proc/PID/stat text; nothing when it is not of that form.
std::optional<ProcessStat> parseProcessStat(std::string_view text);

// The boot time (seconds since the epoch) from a /proc/stat text.
std::optional<std::uint64_t> parseBootTime(std::string_view text);

// Writes the five families; a figure that cannot be read is left out.
void collectProcess(Exposition& out);

}  // namespace relay::metrics
