/*
 * Turns one set of relay figures into metric families, in a fixed order. Single figures use the
 * calls that open a family and write its sample together; figures split by outcome, reason, limit
 * or scope open the family first and let perValue add a sample per enum value. The budget families
 * follow only when the figures say a budget is in force.
 */
#include "metrics/relay_metrics.hpp"

namespace relay::metrics {
namespace {

// The array index is cast to the enum, so the enum's values must run from 0 without gaps in the
// array's order. Zero counts are written too, which keeps each series present from the first
// scrape. Enum is named by the caller; N comes from the array.
template <typename Enum, std::size_t N>
void perValue(Exposition& out, std::string_view label, const std::array<std::uint64_t, N>& values) {
  for (std::size_t i = 0; i < N; ++i) {
    out.sample(values[i], {{label, labelOf(static_cast<Enum>(i))}});
  }
}

}  // namespace

void collectRelay(Exposition& out, const RelayFigures& f) {
  out.counter("relay_connections_accepted_total", "Client connections accepted.", f.accepted);
  out.gauge("relay_connections_open", "Client connections open now.", f.connectionsOpen);
  // Opened without a value, as its samples come from perValue; another family opened in between
  // would take them over.
  out.counter("relay_handshakes_total", "Handshakes ended, by outcome.");
  perValue<HandshakeOutcome>(out, "outcome", f.handshakes);
  out.gauge("relay_rooms_waiting", "Rooms whose first client waits for a partner.", f.roomsWaiting);
  out.gauge("relay_pairs_active", "Pairs forwarding now.", f.pairsActive);
  out.counter("relay_pairs_total", "Pairs that began forwarding.", f.pairs);
  out.counter("relay_pairs_ended_total", "Pairs ended, by reason.");
  perValue<PairEnd>(out, "reason", f.pairsEnded);
  out.gauge("relay_sockets_lingering",
            "Sockets of ended pairs waiting for their peer to acknowledge what was relayed to it.",
            f.socketsLingering);
  out.counter("relay_linger_refused_total",
              "Sockets of ended pairs closed at once because too many lingered.", f.lingerRefused);
  out.counter("relay_bytes_relayed_total", "Bytes forwarded in both directions.", f.bytes);
  out.counter("relay_assign_requests_total", "Assignment requests, by outcome.");
  perValue<AssignOutcome>(out, "outcome", f.assigns);
  out.counter("relay_admission_refused_total", "Connections refused by an admission limit.");
  perValue<Limit>(out, "limit", f.refused);
  out.counter("relay_accept_errors_total", "Failed accepts on the relay's listener.",
              f.acceptErrors);
  out.counter("relay_proxy_header_refused_total",
              "Connections from a trusted balancer closed without a valid PROXY header.",
              f.proxyRefused);
  if (f.budgeted) collectBudget(out, f);
}

// Only with a transfer budget; the remaining bytes only with a total one (a
// source's remainder would need a series per address).
void collectBudget(Exposition& out, const RelayFigures& f) {
  // Without a remaining figure both total families are left out, limit included, but the refusals
  // below are still written by scope.
  if (f.budgetRemaining) {
    out.gauge("relay_budget_remaining_bytes",
              "Bytes the total transfer budget still allows in this period.");
    out.sample(*f.budgetRemaining, {{"scope", labelOf(BudgetScope::total)}});
    out.gauge("relay_budget_limit_bytes", "The total transfer budget of a period.");
    out.sample(f.budgetLimit, {{"scope", labelOf(BudgetScope::total)}});
  }
  out.counter("relay_budget_refused_total", "Room requests refused by a spent transfer budget.");
  perValue<BudgetScope>(out, "scope", f.budgetRefused);
}

// The information is in the label: the constant 1 lets a query multiply other series by this one
// to attach the version.
void collectBuildInfo(Exposition& out, std::string_view version) {
  out.gauge("relay_build_info", "The running relay's version; always 1.");
  out.sample(std::int64_t{1}, {{"version", version}});
}

}  // namespace relay::metrics
