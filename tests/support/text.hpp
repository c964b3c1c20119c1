// Bytes shown readably in test and fuzzer messages.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace relay::test {

// Printable ASCII as it is, every other byte as \xNN; at most limit bytes,
// with the full size noted when cut.
inline std::string printable(std::string_view bytes, std::size_t limit) {
  std::string out;
  for (const char c : bytes.substr(0, limit)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// count escape bytes (0x1b) as the log shows them.
inline std::string escapeBytes(int count) {
  std::string escaped;
  for (int i = 0; i < count; ++i) escaped += "\\x1b";
  return escaped;
}

}  // namespace relay::test
