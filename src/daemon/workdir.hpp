// The work directory (the directory of the executable) and its three files:
// the PID file, the state file and the log file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/files.hpp"

namespace relay::daemon {

inline constexpr std::string_view pidFileName = "relay-server.pid";
inline constexpr std::string_view stateFileName = "relay-server.state";
inline constexpr std::string_view logFileName = "relay-server.log";

// The running executable's absolute path with links resolved. A file replaced
// since the process started still gives its path (without " (deleted)").
std::pair<std::string, Error> executablePath();

// Lexical path helpers of the usual kind: clean removes ".", "..", repeated
// and trailing slashes; dirName and joinPath clean their result.
std::string cleanPath(std::string_view path);
std::string dirName(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);

// Computed afresh on every call; "." when the executable's path is unknown.
std::string getWorkDir();
std::string getPidFile();
std::string getStateFile();
std::string getLogFile();

// The PID file's number (white space around it allowed); 0 for no file or no number.
std::int64_t readPid();
std::int64_t parsePid(std::string_view text);
Error writePid(std::int64_t pid);

struct DaemonState {
  std::string pool;
  std::string publicAddr;
  std::string addr;
};

Error writeDaemonState(std::string_view pool, std::string_view publicAddr, std::string_view addr);
std::pair<DaemonState, Error> readDaemonState();
DaemonState parseDaemonState(std::string_view text);

// Removes the PID file, then the state file; failures are ignored.
void removePid();

}  // namespace relay::daemon
