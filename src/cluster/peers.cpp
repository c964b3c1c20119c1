/*
 * Reads a --peers value as either one DNS name or a list, and gives each list entry a single
 * spelling, so that equal entries are equal strings. parsePeers picks the form, sends each item
 * through entryText and finishes with canonicalList. Nothing is looked up here and no state is
 * kept; a failure comes back as the Error of the pair.
 */
#include "cluster/peers.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/hostport.hpp"
#include "common/text.hpp"

namespace relay {
namespace {

std::string_view trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // With nothing but blanks first is npos, and substr would throw on it.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The address in its shortest form, or nothing when host is no address of
// that family.
std::string addressText(int family, std::string_view host) {
  // inet_pton needs a terminated string, which a view into a longer list is not.
  const std::string text(host);
  unsigned char binary[16];
  char out[INET6_ADDRSTRLEN];
  if (::inet_pton(family, text.c_str(), binary) != 1) return {};
  if (::inet_ntop(family, binary, out, sizeof out) == nullptr) return {};
  return out;
}

}  // namespace

bool isDnsName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t labelSize = 0;
  for (const char c : name) {
    if (c == '.') {
      if (labelSize == 0) return false;
      labelSize = 0;
    } else if (!isLabelChar(c) || ++labelSize > 63) {
      return false;
    }
  }
  // Catches an empty last label: "a.." loses one dot above and still ends in another.
  return labelSize > 0;
}

std::pair<std::string, Error> entryText(std::string_view host, std::string_view port) {
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first non-digit, so "80x" leaves end short of the port's end. "70000"
  // parses but is out of range, and "080" passes and is written back as 80.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 ||
      number > 65535) {
    return {"", Error(fmt::format("bad port \"{}\"", port))};
  }
  // Addresses go first because a dotted IPv4 address would also pass isDnsName.
  if (const auto v6 = addressText(AF_INET6, host); !v6.empty()) {
    return {joinHostPort(v6, number), {}};
  }
  if (const auto v4 = addressText(AF_INET, host); !v4.empty()) {
    return {joinHostPort(v4, number), {}};
  }
  if (!isDnsName(host)) return {"", Error(fmt::format("bad host \"{}\"", host))};
  if (host.ends_with('.')) host.remove_suffix(1);
  return {joinHostPort(asciiLower(host), number), {}};
}

std::pair<std::string, Error> entryText(std::string_view hostport) {
  const auto split = splitHostPort(hostport);
  if (!split) return {"", Error(fmt::format("\"{}\" is not host:port", hostport))};
  // A bare IPv6 address must be bracketed, and brackets only hold one.
  const bool bracketed = hostport.starts_with('[');
  if (bracketed != (split->host.find(':') != std::string::npos)) {
    return {"", Error(fmt::format("\"{}\" is not host:port", hostport))};
  }
  return entryText(split->host, split->port);
}

std::pair<PeerSource, Error> parsePeers(std::string_view value) {
  PeerSource source;
  if (value.find_first_of(":,") == std::string_view::npos) {
    if (!isDnsName(value)) return {{}, Error("not a DNS name or a list of host:port")};
    source.name = std::string(value);
    return {source, {}};
  }
  while (true) {
    const auto comma = value.find(',');
    const auto item = trimBlanks(value.substr(0, comma));
    // A trailing comma fails here too: "a:1," leaves an empty value for one more pass.
    if (item.empty()) return {{}, Error("empty entry in the list")};
    auto [entry, error] = entryText(item);
    if (error) return {{}, error};
    source.entries.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // Duplicates show only after entryText: "A:80,a:080" ends as the single entry "a:80".
  source.entries = canonicalList(std::move(source.entries));
  return {source, {}};
}

std::vector<std::string> canonicalList(std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end());
  // unique drops only equal neighbours, hence the sort before it.
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

}  // namespace relay
