/*
 * Writes a cluster's peer counts as one gauge family split by a state label, then its failed
 * lookups as a counter; samples must directly follow the family they belong to.
 */
#include "metrics/cluster_metrics.hpp"

#include <cstdint>

namespace relay::metrics {

void collectCluster(Exposition& out, const ClusterUpkeep::Counts& counts) {
  out.gauge("relay_cluster_peers",
            "Relays of the cluster by state; healthy ones, this relay included, are assigned.");
  out.sample(counts.healthy, {{"state", "healthy"}});
  out.sample(counts.unhealthy, {{"state", "unhealthy"}});
  out.counter("relay_cluster_discovery_errors_total", "Peer lookups that failed.",
              static_cast<std::uint64_t>(counts.discoveryErrors));
}

}  // namespace relay::metrics
