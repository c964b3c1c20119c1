// Cluster mode (--peers): the upkeep of the healthy list from which the
// server answers assignment requests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/options.hpp"
#include "cluster/upkeep.hpp"
#include "relay/server.hpp"

namespace relay::process {

// Nothing without --peers. Otherwise attaches a cluster to server and makes
// its upkeep, for the caller to start, with publicAddr as this relay's
// entry; a detected address (no --public-addr) is detected again now and
// then. Without a public address of the form host:port the process ends
// through the fatal path: other relays and clients would have nothing to
// reach this one by.
std::shared_ptr<ClusterUpkeep> attachClusterMode(Server& server, std::string_view addr,
                                                 const std::string& publicAddr,
                                                 const cli::Settings& settings);

}  // namespace relay::process
