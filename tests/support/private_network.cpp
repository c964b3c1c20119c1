/*
 * Puts the calling process into new mount and network namespaces, brings the loopback interface up
 * there and records the success in a flag that later queries read. When the direct attempt is
 * refused, it tries again inside a new user namespace.
 */
#include "support/private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/files.hpp"

namespace relay::test {
namespace {
bool entered = false;
}  // namespace

std::optional<std::string> enterLoopbackOnlyNetwork() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    // Read before the second unshare: in a new user namespace with no mapping yet, these calls
    // would return the overflow ids.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
      return std::string("unshare: ") + std::strerror(errno);
    }
    // Without privileges, the kernel accepts a gid_map only after setgroups has been denied.
    writeText("/proc/self/setgroups", "deny");
    writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0 &&
                  (loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP),
                   ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0);
  ::close(fd);
  if (!up) return std::string("bring up lo: ") + std::strerror(errno);
  entered = true;
  return std::nullopt;
}

bool inLoopbackOnlyNetwork() { return entered; }

}  // namespace relay::test
