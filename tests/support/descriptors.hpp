// Descriptors this process holds, for checking that everything opened is
// closed again.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>

namespace relay::test {

// Calls visit(number, target) for each open descriptor, with the target its
// /proc link names ("socket:[123]", "pipe:[456]", a path). The directory
// stream doing the listing is left out.
template <typename Visit>
void forEachDescriptor(Visit visit) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const std::string own = std::to_string(::dirfd(dir));
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view number = entry->d_name;
    if (number.starts_with('.') || number == own) continue;
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::string(number);
    if (::readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
    visit(number, std::string_view(target));
  }
  ::closedir(dir);
}

// Every descriptor this process holds.
inline int openDescriptorCount() {
  int count = 0;
  forEachDescriptor([&count](std::string_view, std::string_view) { ++count; });
  return count;
}

// Sockets, and pipes whose both ends this process holds. Event loops make
// their own descriptors, and the sanitizers' symbolizer keeps one end of each
// of its pipes; neither counts.
inline int connectionDescriptorCount() {
  int count = 0;
  std::map<std::string, int, std::less<>> pipeEnds;
  forEachDescriptor([&](std::string_view, std::string_view target) {
    if (target.starts_with("socket:")) ++count;
    if (target.starts_with("pipe:")) ++pipeEnds[std::string(target)];
  });
  for (const auto& entry : pipeEnds) count += entry.second > 1 ? entry.second : 0;
  return count;
}

}  // namespace relay::test
