// relay-cat: netcat through a room of a relay.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "client/args.hpp"
#include "client/copy.hpp"
#include "client/progress.hpp"
#include "client/session.hpp"
#include "client/shown_text.hpp"
#include "client/timings.hpp"
#include "common/text.hpp"
#include "protocol/protocol.hpp"
#include "relay/frame.hpp"
#include "settings.hpp"

namespace relay::client {
namespace {

// Builds the whole line first so that it goes out in one write; a failed write is ignored, as
// there is nowhere left to report it.
void printError(std::string_view message) {
  const std::string line = "relay-cat: " + std::string(message) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The password as the relay reads its own file: the whole file less one
// final newline, so that any file the relay takes can log in. Read no
// further than a frame can carry, "auth:" in front, and a newline more.
std::optional<std::string> readPassword(const std::string& path) {
  constexpr std::size_t longest = maxFramePayload - protocol::authRequest.size();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Two bytes more than the longest password: one for a final newline, one to notice a longer
  // file. A file cut off here keeps at least longest + 1 bytes without its newline, so it is
  // refused below and never shortened.
  std::string content(longest + 2, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(in.gcount()));
  std::string password = passwordOfFile(std::move(content));
  if (password.empty() || password.size() > longest) return std::nullopt;
  return password;
}

// A password others on this machine can read is no secret.
void warnIfShared(const std::string& path) {
  struct stat status {};
  // Mode 0640 & 0044 leaves 0040 and warns; 0600 leaves 0 and stays silent, as does a failing
  // stat.
  if (::stat(path.c_str(), &status) != 0 || (status.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  printError("warning: password file '" + shownText(path) +
             "' is readable by group or others (chmod 600 it)");
}

// Fills the members by position; host, port and room are all strings, so two of them swapped would
// still compile.
SessionRequest requestFrom(const Options& options, std::optional<std::string> password) {
  return SessionRequest{options.host,
                        options.port,
                        options.room,
                        std::move(password),
                        options.assign,
                        options.timeout,
                        options.passwordForAssigned};
}

// Returns the exit status: 0 after a clean ending, 1 when the session fails, 2 when the password
// file cannot be used.
int run(const Options& options) {
  const Timings timings;
  std::optional<std::string> password = options.password;
  if (options.passwordFile) {
    password = readPassword(*options.passwordFile);
    if (!password) {
      printError("cannot read the password from '" + shownText(*options.passwordFile) + "'");
      return 2;
    }
    warnIfShared(*options.passwordFile);
  }
  const bool inputIsTerminal = ::isatty(STDIN_FILENO), outputIsTerminal = ::isatty(STDOUT_FILENO);
  // Declared before the display, which keeps a reference to it and whose thread may read it until
  // the display's destructor has joined.
  Transfer transfer;
  ProgressDisplay display(
      chooseDisplay(options.quiet, ::isatty(STDERR_FILENO), inputIsTerminal, outputIsTerminal),
      transfer, STDERR_FILENO, timings.progressPeriod);

  // Must outlive the socket below, which is bound to it.
  asio::io_context io;
  auto [socket, error] = openSessionBlocking(
      io, requestFrom(options, std::move(password)), timings,
      [&](std::string_view assignment) { display.waiting(options.room, assignment); });
  if (error) {
    printError(error.message());
    return 1;
  }
  display.paired();
  // Asio leaves a socket non-blocking after asynchronous operations. Releasing it keeps the
  // socket's destructor from closing the descriptor, and the flag is taken off before the copying
  // starts.
  const int fd = socket->release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  CopyHooks hooks;
  // The redrawn line runs when just one of input and output is a terminal, so it can share the
  // screen with session data or typing.
  if (outputIsTerminal) hooks.beforeOutput = [&display] { display.stepAside(); };
  if (inputIsTerminal) hooks.afterInput = [&display] { display.stepAside(); };
  const Outcome outcome = copySession(fd, STDIN_FILENO, STDOUT_FILENO, transfer, std::move(hooks));
  // Comes before the error below, so that the redrawn line is gone and cannot run into the
  // complaint.
  display.finish();
  if (outcome.ending == Ending::clean) return 0;
  printError(describe(outcome));
  return 1;
}

}  // namespace
}  // namespace relay::client

int main(int argc, char** argv) {
  using namespace relay::client;
  // Writes to a closed pipe or socket fail with EPIPE and are reported.
  std::signal(SIGPIPE, SIG_IGN);
  const auto parsed = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (parsed.version) {
    std::printf("relay-cat %s\n", relay::settings::Version);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "relay-cat: %s\n%s\n", parsed.error.c_str(),
                 std::string(helpHint).c_str());
    return 2;
  }
  return run(parsed.options);
}
