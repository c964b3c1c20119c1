// Plain lines for the operator on standard output. Each call is one unbuffered
// write to descriptor 1, so nothing is lost when the process later ends with
// _exit and nothing interleaves wrongly with the log lines of a foreground server.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace relay::cli {

void out(std::string_view text);
// The same on standard error, for refusals of the command line.
void err(std::string_view text);

template <typename... Args>
void outf(fmt::format_string<Args...> format, Args&&... args) {
  out(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace relay::cli
