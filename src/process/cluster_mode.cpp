/*
 * Checks this relay's own entry first, then makes one Cluster that the server and the returned
 * upkeep share, and fills the options that tell the upkeep its peers and its own address.
 */
#include "process/cluster_mode.hpp"

#include "cluster/peers.hpp"
#include "cluster/public_address.hpp"
#include "common/log.hpp"
#include "process/addresses.hpp"
#include "relay/cluster.hpp"

namespace relay::process {

std::shared_ptr<ClusterUpkeep> attachClusterMode(Server& server, std::string_view addr,
                                                 const std::string& publicAddr,
                                                 const cli::Settings& settings) {
  const auto& peers = settings.peers;
  if (!peers) return nullptr;
  if (publicAddr.empty()) {
    log::fatal(
        "[cluster] cluster mode needs this relay's public address: give --public-addr host:port");
  }
  auto [selfAddr, selfError] = entryText(publicAddr);
  if (selfError) {
    log::fatal(
        fmt::format("[cluster] cluster mode needs a public address of the form host:port: {}",
                    selfError.message()));
  }

  ClusterOptions options;
  options.source = *peers;
  options.selfAddr = selfAddr;
  options.selfPort = announcementPort(addr);
  // Tests the setting, not publicAddr, which is non-empty by now even when it was detected. An
  // address given by the user is thus not replaced by detection. The lambda copies the port
  // because it outlives this function's options.
  if (settings.publicAddr.empty()) {
    options.detectSelfAddr = [port = options.selfPort]() -> std::pair<std::string, Error> {
      auto [ip, error] = DetectPublicIP();
      if (error) return {"", error};
      return {publicAddrFromDetected(ip, port), {}};
    };
  }
  auto cluster = std::make_shared<Cluster>();
  server.setCluster(cluster);
  return std::make_shared<ClusterUpkeep>(cluster, std::move(options));
}

}  // namespace relay::process
