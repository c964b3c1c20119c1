#include "policy/password_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.hpp"
#include "common/text.hpp"
#include "protocol/protocol.hpp"

namespace relay {
namespace {

// Everything up to limit + 1 bytes: enough to tell a content too long.
std::pair<std::string, Error> readAtMost(int fd, std::size_t limit) {
  std::string content;
  char buffer[1024];
  while (content.size() <= limit) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {{}, Error(fmt::format("cannot read it ({})", std::strerror(errno)))};
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return {std::move(content), {}};
}

Error checkFileKind(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return Error(fmt::format("cannot read it ({})", std::strerror(errno)));
  }
  if (!S_ISREG(info.st_mode)) return Error("expected a regular file");
  if ((info.st_mode & 077) != 0) {
    return Error(fmt::format(
        "its group or others may read it (mode {:04o}); let only its owner read it (chmod 600)",
        info.st_mode & 07777));
  }
  return {};
}

std::pair<std::string, Error> readOpened(int fd) {
  if (Error err = checkFileKind(fd)) return {{}, err};
  // Two bytes over: a final newline and one more byte tell the password too long.
  auto [content, err] = readAtMost(fd, maxPasswordBytes + 1);
  if (err) return {{}, err};
  content = passwordOfFile(std::move(content));
  if (content.empty()) return {{}, Error("expected the password in the file; it holds none")};
  if (content.size() > maxPasswordBytes) {
    return {{}, Error(fmt::format("expected a password of at most {} bytes", maxPasswordBytes))};
  }
  return {std::move(content), {}};
}

}  // namespace

std::pair<std::string, Error> readPasswordFile(const std::string& path) {
  // Non-blocking, so that a FIFO in its place cannot hold start-up up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {{}, Error(fmt::format("cannot open it ({})", std::strerror(errno)))};
  auto result = readOpened(fd);
  ::close(fd);
  return result;
}

}  // namespace relay
