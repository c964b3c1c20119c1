#include "daemon/workdir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "common/text.hpp"

namespace relay::daemon {
namespace {

constexpr std::string_view deletedSuffix = " (deleted)";

// Length of the white space (ASCII or Unicode, UTF-8 encoded) at the start of
// text, or 0.
size_t spaceAtStart(std::string_view t) {
  if (t.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(t[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (t.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(t[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // NEL, no-break space
  }
  if (t.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(t[1]);
    const auto b2 = static_cast<unsigned char>(t[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 &&
        (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {  // U+2000..200A, 2028, 2029, 202F
      return 3;
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white space at the end of text, or 0.
size_t spaceAtEnd(std::string_view t) {
  for (size_t len = 1; len <= 3 && len <= t.size(); ++len) {
    if (spaceAtStart(t.substr(t.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trimSpace(std::string_view t) {
  while (const size_t n = spaceAtStart(t)) t.remove_prefix(n);
  while (const size_t n = spaceAtEnd(t)) t.remove_suffix(n);
  return t;
}

}  // namespace

std::pair<std::string, Error> executablePath() {
  std::array<char, PATH_MAX + 1> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return {"", errnoError("readlink", "/proc/self/exe")};
  std::string path(buf.data(), static_cast<size_t>(n));
  if (path.ends_with(deletedSuffix)) path.resize(path.size() - deletedSuffix.size());
  // The kernel's answer is already absolute and free of links; realpath only
  // matters when that file has been replaced by a link since.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  return {path, {}};
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string dirName(std::string_view path) {
  const auto slash = path.rfind('/');
  return cleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

std::string getWorkDir() {
  auto [path, err] = executablePath();
  if (err) return ".";
  return dirName(path);
}

std::string getPidFile() { return joinPath(getWorkDir(), pidFileName); }
std::string getStateFile() { return joinPath(getWorkDir(), stateFileName); }
std::string getLogFile() { return joinPath(getWorkDir(), logFileName); }

std::int64_t parsePid(std::string_view text) {
  text = trimSpace(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // "+-5" and a bare "+" are not numbers
    if (text.empty() || text.front() == '-') return 0;
  }
  return parseInteger<std::int64_t>(text).value_or(0);
}

std::int64_t readPid() {
  auto [content, err] = readFile(getPidFile());
  if (err) return 0;
  return parsePid(content);
}

Error writePid(std::int64_t pid) { return writeFile(getPidFile(), std::to_string(pid)); }

Error writeDaemonState(std::string_view pool, std::string_view publicAddr, std::string_view addr) {
  std::string text;
  text.append("pool=").append(pool).append("\n");
  text.append("public-addr=").append(publicAddr).append("\n");
  text.append("addr=").append(addr).append("\n");
  return writeFile(getStateFile(), text);
}

DaemonState parseDaemonState(std::string_view text) {
  DaemonState state;
  for (;;) {
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      const std::string_view key = line.substr(0, eq);
      const std::string value(line.substr(eq + 1));
      if (key == "pool") {
        state.pool = value;
      } else if (key == "public-addr") {
        state.publicAddr = value;
      } else if (key == "addr") {
        state.addr = value;
      }
    }
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return state;
}

std::pair<DaemonState, Error> readDaemonState() {
  auto [content, err] = readFile(getStateFile());
  if (err) return {DaemonState{}, err};
  return {parseDaemonState(content), {}};
}

void removePid() {
  ::unlink(getPidFile().c_str());
  ::unlink(getStateFile().c_str());
}

}  // namespace relay::daemon
