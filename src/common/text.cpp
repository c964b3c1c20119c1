/*
 * Compares and folds ASCII text without regard to locale, and turns lists, byte sizes and password
 * file contents into the form callers use.
 */
#include "common/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

namespace relay {
namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameNoCase(char a, char b) { return asciiLower(a) == asciiLower(b); }

}  // namespace

std::string asciiLower(std::string_view text) {
  std::string lower(text.size(), '\0');
  std::transform(text.begin(), text.end(), lower.begin(), [](char c) { return asciiLower(c); });
  return lower;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  // Given both ends, std::equal returns false for texts of different length instead of reading
  // past the shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameNoCase);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string listText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::optional<std::uint64_t> parseByteSize(std::string_view text) {
  constexpr std::string_view suffixes = "KMGT";
  unsigned shift = 0;
  if (!text.empty()) {
    // Clearing bit 0x20 makes 'k' into 'K'; a digit becomes a control character, which matches no
    // suffix.
    const auto upper = static_cast<char>(text.back() & ~0x20);
    if (const auto at = suffixes.find(upper); at != std::string_view::npos) {
      shift = 10 * static_cast<unsigned>(at + 1);
      text.remove_suffix(1);
    }
  }
  const auto count = parseInteger<std::uint64_t>(text);
  // The bound is checked before shifting, since a shift would silently lose high bits. "2M" gives
  // shift 20 and 2097152; "K" alone leaves no digits and is refused.
  if (!count || *count > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
  return *count << shift;
}

std::string passwordOfFile(std::string content) {
  if (content.ends_with('\n')) content.pop_back();
  return content;
}

}  // namespace relay
