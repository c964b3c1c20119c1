// The families of a cluster member (relay_cluster_*), from its upkeep's counts.
#pragma once

#include "cluster/upkeep.hpp"
#include "metrics/exposition.hpp"

namespace relay::metrics {

void collectCluster(Exposition& out, const ClusterUpkeep::Counts& counts);

}  // namespace relay::metrics
