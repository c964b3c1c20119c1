// The relay's own families (relay_*), written from one sum of its counters.
#pragma once

#include <string_view>

#include "metrics/exposition.hpp"
#include "relay/counters.hpp"

namespace relay::metrics {

void collectRelay(Exposition& out, const RelayFigures& figures);

// relay_budget_remaining_bytes and relay_budget_refused_total, which
// collectRelay writes when the figures are budgeted.
void collectBudget(Exposition& out, const RelayFigures& figures);

// relay_build_info{version="..."} 1
void collectBuildInfo(Exposition& out, std::string_view version);

}  // namespace relay::metrics
