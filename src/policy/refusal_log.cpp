#include "policy/refusal_log.hpp"

#include "common/log.hpp"

namespace relay {

using namespace std::chrono_literals;

RefusalLog::RefusalLog(asio::any_io_executor executor, std::size_t kinds, Describe describe,
                       std::size_t perAddress, RelayClock clock)
    : executor_(std::move(executor)),
      clock_(clock),
      describe_(describe),
      kinds_(kinds),
      perAddress_(perAddress),
      addresses_(perAddress == 0 ? 0 : kinds) {
  for (auto& state : kinds_) state.flush = std::make_unique<Timer>(executor_, clock_);
}

void RefusalLog::refused(std::size_t kind, const AddressKey& address) {
  asio::dispatch(executor_, [this, kind, address] { record(kind, address); });
}

void RefusalLog::record(std::size_t kind, const AddressKey& address) {
  PerKind* own = ownState(kind, address);
  PerKind& state = own != nullptr ? *own : kinds_.at(kind);
  ++state.pending;
  state.last = address;
  const auto now = clock_.now();
  if (!state.lastLine || now - *state.lastLine >= 1s) {
    writeLine(kind, state, now);
    // An address's state lives out its quiet second, then goes.
    if (own != nullptr) flushAt(kind, state, address);
    return;
  }
  // The first in this quiet second: report it at the second's end (an
  // address's timer is already set).
  if (own == nullptr && state.pending == 1) flushAt(kind, state, std::nullopt);
}

RefusalLog::PerKind* RefusalLog::ownState(std::size_t kind, const AddressKey& address) {
  if (perAddress_ == 0) return nullptr;
  PerAddress& table = addresses_.at(kind);
  if (const auto found = table.find(address); found != table.end()) return &found->second;
  if (table.size() >= perAddress_) return nullptr;
  PerKind& state = table[address];
  state.flush = std::make_unique<Timer>(executor_, clock_);
  return &state;
}

void RefusalLog::flushAt(std::size_t kind, PerKind& state, std::optional<AddressKey> own) {
  state.flush->expires_at(*state.lastLine + 1s);
  state.flush->async_wait([this, kind, own](error_code error) {
    if (!error) onFlush(kind, own);
  });
}

void RefusalLog::onFlush(std::size_t kind, std::optional<AddressKey> own) {
  if (!own) {
    if (kinds_[kind].pending > 0) writeLine(kind, kinds_[kind], clock_.now());
    return;
  }
  PerAddress& table = addresses_[kind];
  const auto found = table.find(*own);
  const auto now = clock_.now();
  // A handler already queued when a line re-armed the timer: the new wait ends the second.
  if (found == table.end() || now - *found->second.lastLine < 1s) return;
  if (found->second.pending == 0) {
    table.erase(found);  // its handler has left the timer: nothing waits on it
    return;
  }
  writeLine(kind, found->second, now);
  flushAt(kind, found->second, own);
}

void RefusalLog::writeLine(std::size_t kind, PerKind& state, Clock::time_point now) {
  log::write(describe_(kind, state.pending, state.last));
  state.pending = 0;
  state.lastLine = now;
}

}  // namespace relay
