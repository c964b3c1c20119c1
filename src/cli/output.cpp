#include "cli/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace relay::cli {

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or full output is not worth failing a command over
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void out(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void err(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace relay::cli
