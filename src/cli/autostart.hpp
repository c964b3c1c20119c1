// Hints for starting the relay at boot. Nothing is installed or removed.
#pragma once

#include <string>
#include <string_view>

namespace relay::cli {

std::string autoStartHint(std::string_view exePath, std::string_view addr);

void installAutoStart();
void uninstallAutoStart();

}  // namespace relay::cli
