// Text from a relay, made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace relay::client {

// Control bytes, invalid UTF-8 and backslashes as "\xNN"; Unicode format
// controls that reorder or hide text (bidi overrides and isolates, marks,
// zero-width characters) as "\uNNNN". Printable text stays as it is.
std::string shownText(std::string_view text);

}  // namespace relay::client
