// Where the relays of a cluster come from (the --peers value), the text of an
// entry as clients are sent it, and the one order every relay keeps its
// healthy list in.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace relay {

// Either a DNS name (SRV records _relay._tcp.NAME when there are any, else
// its A and AAAA records with this relay's listen port) or a fixed list.
struct PeerSource {
  std::string name;                  // empty for a fixed list
  std::vector<std::string> entries;  // the fixed list, each as entryText made it
};

// A value holding a ':' or a ',' is a comma-separated list of host:port
// entries (blanks around an entry are dropped); anything else is a DNS name.
std::pair<PeerSource, Error> parsePeers(std::string_view value);

// The entry for host and port in the one spelling every relay uses:
// addresses in their shortest form (IPv6 in square brackets), names in lower
// case without a final dot, the port as a plain number 1 to 65535. Fails for
// anything that is not an address or a DNS name.
std::pair<std::string, Error> entryText(std::string_view host, std::string_view port);
// The same for "host:port".
std::pair<std::string, Error> entryText(std::string_view hostport);

// True for a DNS name made of labels of letters, digits, '-' and '_'.
bool isDnsName(std::string_view name);

// The healthy list: entries sorted by their bytes, each once, so that relays
// that see the same relays hold the same list.
std::vector<std::string> canonicalList(std::vector<std::string> entries);

}  // namespace relay
