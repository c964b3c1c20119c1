// Whole files read and written safely: no symbolic link followed, no FIFO
// blocked on, nothing but a regular file acted on.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace relay {

// Opens path with flags, refusing to follow a symbolic link, to block on a
// FIFO or to act on anything but a regular file. Returns the descriptor, or
// -1 and the error.
std::pair<int, Error> openRegular(const std::string& path, int flags, mode_t mode);

// Whole-file helpers over openRegular. A written file is replaced at once
// (a temporary renamed over it), so that no reader, and no writer killed
// part-way, ever finds it empty or half written.
Error writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
std::pair<std::string, Error> readFile(const std::string& path);

// The error of the failed system call just made (errno), as "op path: text".
Error errnoError(std::string_view op, std::string_view path);

}  // namespace relay
