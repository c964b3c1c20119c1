/*
 * Adds the counters of the event loops up into one set of figures for the metrics, and names the
 * counted kinds with the label text shown there. A RelayFigures starts at zero and takes one add()
 * per loop; adding the same loop twice counts it twice. The counters are read one after another
 * while their loop may go on counting, so the figures are not one consistent snapshot.
 */
#include "relay/counters.hpp"

namespace relay {
namespace {

// N is deduced from both arrays, so a sum and a counter array of different sizes do not compile.
// Index i stands for the same enum value in both.
template <std::size_t N>
void addAll(std::array<std::uint64_t, N>& sum, const std::array<Counter, N>& counters) {
  for (std::size_t i = 0; i < N; ++i) sum[i] += counters[i].read();
}

}  // namespace

std::string_view labelOf(HandshakeOutcome outcome) {
  switch (outcome) {
    case HandshakeOutcome::ok:
      return "ok";
    case HandshakeOutcome::eof:
      return "eof";
    case HandshakeOutcome::readError:
      return "read_error";
    case HandshakeOutcome::invalidMessage:
      return "invalid_message";
    case HandshakeOutcome::emptyRoom:
      return "empty_room_name";
    case HandshakeOutcome::authRequiredWrite:
      return "auth_required_write_error";
    case HandshakeOutcome::authReadError:
      return "auth_read_error";
    case HandshakeOutcome::authFailed:
      return "auth_failed";
    case HandshakeOutcome::okWrite:
      return "ok_write_error";
    case HandshakeOutcome::authLockedOut:
      return "auth_locked_out";
    // The sentinel only sizes the arrays and has no label; it leaves the switch for the empty
    // string.
    case HandshakeOutcome::count:
      break;
  }
  return "";
}

std::string_view labelOf(PairEnd end) {
  switch (end) {
    case PairEnd::closed:
      return "closed";
    case PairEnd::idle:
      return "idle";
    case PairEnd::timeout:
      return "timeout";
    case PairEnd::error:
      return "error";
    case PairEnd::drain:
      return "drain";
    case PairEnd::budget:
      return "budget";
    case PairEnd::count:
      break;
  }
  return "";
}

std::string_view labelOf(AssignOutcome outcome) {
  switch (outcome) {
    case AssignOutcome::assigned:
      return "assigned";
    case AssignOutcome::unsupported:
      return "not_supported";
    case AssignOutcome::error:
      return "error";
    case AssignOutcome::count:
      break;
  }
  return "";
}

// The labels are spelled apart from the enumerators (roomsPerAddress gives "rooms_per_ip"), so
// renaming an enumerator leaves the metrics as they are.
std::string_view labelOf(Limit limit) {
  switch (limit) {
    case Limit::connections:
      return "connections";
    case Limit::handshakesPerAddress:
      return "handshakes_per_ip";
    case Limit::roomsPerAddress:
      return "rooms_per_ip";
    case Limit::connectionsPerAddress:
      return "connections_per_ip";
    case Limit::count:
      break;
  }
  return "";
}

std::string_view labelOf(BudgetScope scope) {
  switch (scope) {
    case BudgetScope::total:
      return "total";
    case BudgetScope::perSource:
      return "per_ip";
    case BudgetScope::count:
      break;
  }
  return "";
}

void RelayFigures::add(const LoopCounters& loop) {
  accepted += loop.accepted.read();
  acceptErrors += loop.acceptErrors.read();
  proxyRefused += loop.proxyRefused.read();
  bytes += loop.bytes.read();
  pairs += loop.pairs.read();
  addAll(handshakes, loop.handshakes);
  addAll(pairsEnded, loop.pairsEnded);
  addAll(assigns, loop.assigns);
  addAll(refused, loop.refused);
  addAll(budgetRefused, loop.budgetRefused);
  // A gauge per loop, not a growing count: 7 started and 5 ended adds 2. lingering() stops at
  // zero, so the signed sum never goes down here.
  socketsLingering += static_cast<std::int64_t>(loop.lingering());
  lingerRefused += loop.lingerRefused.read();
}

}  // namespace relay
