// Network namespaces for tests that start the real program: inside one, only
// a loopback interface exists, so nothing the program tries can leave the
// machine.
#pragma once

#include <optional>
#include <string>

namespace relay::test {

// Moves this process (and every process it starts from now on) into a
// network namespace of its own with its loopback interface up; as root of a
// user namespace of its own when not privileged. Returns why not, when that
// is not permitted.
std::optional<std::string> enterLoopbackOnlyNetwork();

// Whether this process has entered such a namespace.
bool inLoopbackOnlyNetwork();

}  // namespace relay::test
