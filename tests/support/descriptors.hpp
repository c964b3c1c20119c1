// Descriptors that connections and pairs hold in this process, for checking
// that everything opened is closed again.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>

namespace relay::test {

// Sockets, and pipes whose both ends this process holds. Event loops make
// their own descriptors, and the sanitizers' symbolizer keeps one end of each
// of its pipes; neither counts.
inline int connectionDescriptorCount() {
  int count = 0;
  std::map<std::string, int> pipeEnds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[256] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
      const std::string_view kind(target);
      if (kind.starts_with("socket:")) ++count;
      if (kind.starts_with("pipe:")) ++pipeEnds[target];
    }
    ::closedir(dir);
  }
  for (const auto& entry : pipeEnds) count += entry.second > 1 ? entry.second : 0;
  return count;
}

}  // namespace relay::test
