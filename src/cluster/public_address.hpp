// Detection of the host's public IPv4 address through Cloudflare's trace
// endpoint, whose plain-text answer holds a line "ip=<address>".
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace relay {

// Limit of the whole exchange, redirects, connecting and the body included.
inline constexpr std::chrono::milliseconds publicIPTimeLimit{5000};

// Asks settings::PublicIPTraceURL over IPv4 only, without any proxy, trusting
// the system's roots. Returns the bare address (no port), a dotted IPv4
// address, or an error.
std::pair<std::string, Error> DetectPublicIP();

// The same exchange against any trace URL. caFile names the roots to trust
// (empty: the system's); resolve pins name lookups ("host:port:addr[,addr]").
// For tests; the program uses DetectPublicIP.
std::pair<std::string, Error> detectPublicIPFrom(const std::string& url, const std::string& caFile,
                                                 std::chrono::milliseconds timeLimit,
                                                 const std::vector<std::string>& resolve = {});

}  // namespace relay
