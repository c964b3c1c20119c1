// Word to a service manager that supervises the server (systemd's
// Type=notify): lines such as "READY=1" in one datagram to the Unix socket
// named by NOTIFY_SOCKET. Nothing is sent when it is unset.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace relay::process {

// Sends state ("READY=1", "STOPPING=1", "MAINPID=123\nREADY=1") to the socket
// named by NOTIFY_SOCKET: a path, or an abstract name written with a leading
// '@'. No error when NOTIFY_SOCKET is unset or empty.
Error notifyServiceManager(std::string_view state);

}  // namespace relay::process
