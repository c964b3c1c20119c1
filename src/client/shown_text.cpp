/*
 * Escapes text in two passes: log::escape deals with bytes that are not printable UTF-8, then
 * shownText walks what is left one code point at a time and writes out the invisible format
 * controls.
 */
#include "client/shown_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "common/log.hpp"

namespace relay::client {
namespace {

bool isFormatControl(char32_t c) {
  return c == 0x00ad || c == 0x061c || c == 0x180e || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0xfeff ||
         (c >= 0xfff9 && c <= 0xfffb);
}

std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  return 2;
}

// The code point of a well-formed sequence (log::escape leaves only those).
char32_t decode(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  const unsigned leadBits = sequence.size() == 1 ? 0x7fU : 0x7fU >> sequence.size();
  char32_t c = lead & leadBits;
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    c = c << 6 | (static_cast<unsigned char>(sequence[i]) & 0x3fU);
  }
  return c;
}

}  // namespace

std::string shownText(std::string_view text) {
  const std::string escaped = log::escape(text);
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size();) {
    // The limit keeps the view inside the string whatever the lead byte promises.
    const std::size_t length =
        std::min(sequenceLength(static_cast<unsigned char>(escaped[i])), escaped.size() - i);
    const std::string_view sequence(escaped.data() + i, length);
    const char32_t c = decode(sequence);
    if (isFormatControl(c)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
    } else {
      out.append(sequence);
    }
    i += length;
  }
  return out;
}

}  // namespace relay::client
