#include "daemon/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace relay::daemon {
namespace {

std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

void setSignals(posix_spawnattr_t& attr, ChildSignals signals, short flags) {
  sigset_t none;
  sigset_t reset;
  sigemptyset(&none);
  if (signals == ChildSignals::allDefault) {
    sigfillset(&reset);
    posix_spawnattr_setsigmask(&attr, &none);
    flags |= POSIX_SPAWN_SETSIGMASK;
  } else {
    sigemptyset(&reset);
    sigaddset(&reset, SIGPIPE);
  }
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));
}

// posix_spawn's set-up objects, destroyed with it.
struct Plan {
  Plan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Plan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

std::pair<pid_t, Error> spawnProcess(const SpawnSetup& setup) {
  Plan plan;
  setSignals(plan.attr, setup.signals, setup.newSession ? POSIX_SPAWN_SETSID : 0);
  if (setup.stdinFromDevNull) {
    posix_spawn_file_actions_addopen(&plan.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  for (const auto& [from, to] : setup.descriptors) {
    posix_spawn_file_actions_adddup2(&plan.actions, from, to);
  }
  if (setup.closeFrom >= 0)
    posix_spawn_file_actions_addclosefrom_np(&plan.actions, setup.closeFrom);
  if (!setup.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&plan.actions, setup.workDir.c_str());
  }
  const auto argv = pointersTo(setup.arguments);
  const auto envp = setup.environment ? pointersTo(*setup.environment) : std::vector<char*>{};
  char* const* environment = setup.environment ? envp.data() : environ;
  pid_t child = -1;
  const int rc = setup.searchPath ? ::posix_spawnp(&child, setup.program.c_str(), &plan.actions,
                                                   &plan.attr, argv.data(), environment)
                                  : ::posix_spawn(&child, setup.program.c_str(), &plan.actions,
                                                  &plan.attr, argv.data(), environment);
  if (rc != 0) return {-1, Error::fromCode({rc, boost::system::system_category()})};
  return {child, {}};
}

}  // namespace relay::daemon
