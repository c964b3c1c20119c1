// The password of a private relay, read from the file --password-file names.
// The file holds the password alone; only its owner may read it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace relay {

// The longest password a client can present: "auth:" and the password fill
// one frame.
inline constexpr std::size_t maxPasswordBytes = 4091;

// The file's whole content less one final "\n" (as echo writes it). An error
// that says what is wrong, never showing the content, when the file cannot be
// read, is not a regular file, may be read by its group or others, holds no
// password or one too long for a frame.
std::pair<std::string, Error> readPasswordFile(const std::string& path);

}  // namespace relay
