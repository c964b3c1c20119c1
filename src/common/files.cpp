#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/system/error_code.hpp>
#include <cerrno>

namespace relay {

Error errnoError(std::string_view op, std::string_view path) {
  const boost::system::error_code code(errno, boost::system::system_category());
  return Error::fromCode(code).wrap(std::string(op) + " " + std::string(path) + ": ");
}

std::pair<int, Error> openRegular(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return {-1, errnoError("open", path)};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Reads and writes of the regular file block as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {fd, {}};
  }
  errno = S_ISDIR(st.st_mode) ? EISDIR : errno;
  Error err = S_ISDIR(st.st_mode) ? errnoError("open", path)
                                  : Error("open " + path + ": not a regular file");
  ::close(fd);
  return {-1, err};
}

namespace {

Error writeWhole(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("write", path);
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// What stands at path must be a regular file, as openRegular requires. The
// temporary is named for this process: during a live upgrade two processes
// may write the same file.
Error writeFile(const std::string& path, std::string_view content, mode_t mode) {
  const auto [target, targetError] = openRegular(path, O_WRONLY | O_CREAT, mode);
  if (targetError) return targetError;
  ::close(target);
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
  const auto [fd, openError] = openRegular(temporary, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (openError) return openError;
  // A temporary file left by an earlier run keeps its mode otherwise.
  Error error = ::fchmod(fd, mode) == 0 ? Error() : errnoError("chmod", temporary);
  if (!error) error = writeWhole(fd, content, temporary);
  if (::close(fd) != 0 && !error) error = errnoError("close", temporary);
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = errnoError("rename", path);
  if (error) ::unlink(temporary.c_str());
  return error;
}

std::pair<std::string, Error> readFile(const std::string& path) {
  const auto [fd, openErr] = openRegular(path, O_RDONLY, 0);
  if (openErr) return {"", openErr};
  std::string content;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = errnoError("read", path);
      ::close(fd);
      return {"", err};
    }
    if (n == 0) break;
    content.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return {content, {}};
}

}  // namespace relay
