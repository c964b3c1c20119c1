/*
 * Sends the state as one datagram to the socket NOTIFY_SOCKET names, with a descriptor opened and
 * closed within the call, so nothing is kept between calls.
 */
#include "process/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/workdir.hpp"

namespace relay::process {

Error notifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return {};
  const std::string_view path = name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path needs room for its terminating zero: with the 108 bytes of Linux, 107 characters pass
  // and 108 are refused. Reading path[0] is valid because an empty name returned above.
  if (path.size() >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) {
    return Error("NOTIFY_SOCKET: not a socket path or abstract name: " + std::string(path));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // An abstract name has no terminating zero: its length says where it ends.
  socklen_t length = sizeof address;
  if (path[0] == '@') {
    address.sun_path[0] = '\0';
    // For "@relay" this is the offset of sun_path plus 6; the full size would make the trailing
    // zeros part of the name.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError("socket", path);
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  // Built before the close, which may overwrite errno.
  Error error = sent < 0 ? errnoError("send to", path) : Error();
  ::close(fd);
  return error;
}

}  // namespace relay::process
