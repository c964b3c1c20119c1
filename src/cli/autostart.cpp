#include "cli/autostart.hpp"

#include <fmt/format.h>

#include "cli/args.hpp"
#include "cli/output.hpp"
#include "daemon/workdir.hpp"

namespace relay::cli {

// The systemd unit uses "run" so that the server stays the process systemd watches; "start" spawns
// a daemon and returns, which suits cron's one-off @reboot line.
std::string autoStartHint(std::string_view exePath, std::string_view addr) {
  return fmt::format(
      "On Linux/macOS, use systemd or crontab for auto-start:\n"
      "\n"
      "  # systemd (recommended)\n"
      "  # Create /etc/systemd/system/relay-server.service\n"
      "  [Unit]\n"
      "  Description=Tovarel Relay Server\n"
      "  After=network.target\n"
      "  [Service]\n"
      "  ExecStart={0} run -a {1}\n"
      "  Restart=always\n"
      "  [Install]\n"
      "  WantedBy=multi-user.target\n"
      "\n"
      "  # crontab\n"
      "  @reboot {0} start -a {1}\n",
      exePath, addr);
}

void installAutoStart() {
  const auto [exe, err] = daemon::executablePath();
  out(autoStartHint(err ? std::string() : exe, getAddr()));
}

void uninstallAutoStart() {
  out("On Linux/macOS, manually remove the systemd service or crontab entry\n");
}

}  // namespace relay::cli
