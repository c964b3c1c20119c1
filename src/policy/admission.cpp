/*
 * Decides whether a connection may enter and keeps the counts behind that decision. A Ticket
 * carries flags for what was counted for it, and its methods undo just what the flags show, so
 * that counts and tickets stay in step across moves and repeated calls. The total is one atomic
 * counter; the usage per address is a table under mu_, filled when a per-address limit is set.
 * Tickets point at their Admission, which must outlive them.
 */
#include "policy/admission.hpp"

#include <fmt/format.h>

#include <cstring>

#include "common/log.hpp"
#include "protocol/protocol.hpp"

namespace relay {

using namespace std::chrono_literals;

std::string_view refusalReply(Limit limit) {
  switch (limit) {
    case Limit::connections:
      return protocol::serverBusy;
    case Limit::handshakesPerAddress:
      return protocol::tooManyConnections;
    case Limit::roomsPerAddress:
      return protocol::tooManyRooms;
    case Limit::connectionsPerAddress:
      return protocol::tooManyConnections;
    case Limit::count:
      break;
  }
  return "";
}

// The reply without its "error:", except where two limits share a reply:
// the log tells them apart.
std::string_view refusalReason(Limit limit) {
  if (limit == Limit::connectionsPerAddress) return "too many open connections from this address";
  // The cut is by length alone, so a reply that gets here must begin with errorPrefix.
  return refusalReply(limit).substr(protocol::errorPrefix.size());
}

Admission::Verdict Admission::admit(const asio::ip::address& peer) {
  Verdict verdict;
  if (limits_.connections != 0 &&
      open_.load(std::memory_order_relaxed) >= static_cast<std::int64_t>(limits_.connections)) {
    verdict.ticket.key_ = addressKey(peer);
    verdict.refused = Limit::connections;
    return verdict;
  }
  Ticket& ticket = verdict.ticket;
  ticket.key_ = addressKey(peer);
  if (tracksAddresses()) {
    std::lock_guard lock(mu_);
    Usage& usage = table_[ticket.key_];
    if (const auto over = overAddressLimit(usage)) {
      if (usage.connections == 0) table_.erase(ticket.key_);
      verdict.refused = over;
      return verdict;
    }
    ++usage.connections;
    ++usage.handshakes;
    ticket.tracked_ = true;
    ticket.handshaking_ = true;
  }
  open_.fetch_add(1, std::memory_order_relaxed);
  // Set last and on admission alone: a refused ticket keeps a null owner, so its release gives
  // nothing back.
  ticket.owner_ = this;
  return verdict;
}

Admission::Verdict Admission::admitUnnamed(const asio::ip::address& peer) {
  Verdict verdict;
  verdict.ticket.key_ = addressKey(peer);
  if (limits_.connections != 0 &&
      open_.load(std::memory_order_relaxed) >= static_cast<std::int64_t>(limits_.connections)) {
    verdict.refused = Limit::connections;
    return verdict;
  }
  open_.fetch_add(1, std::memory_order_relaxed);
  verdict.ticket.owner_ = this;
  return verdict;
}

std::optional<Limit> Admission::name(Ticket& ticket, const asio::ip::address& client) {
  // The key changes before the check, so that a refused ticket already carries the client's
  // address. It stays untracked but keeps its share of open_ until released.
  ticket.key_ = addressKey(client);
  if (!tracksAddresses() || ticket.owner_ == nullptr) return std::nullopt;
  std::lock_guard lock(mu_);
  Usage& usage = table_[ticket.key_];
  if (const auto over = overAddressLimit(usage)) {
    if (usage.connections == 0) table_.erase(ticket.key_);
    return over;
  }
  ++usage.connections;
  ++usage.handshakes;
  ticket.tracked_ = true;
  ticket.handshaking_ = true;
  return std::nullopt;
}

Admission::Ticket Admission::adoptUnnamed(const AddressKey& key) {
  Ticket ticket;
  ticket.key_ = key;
  open_.fetch_add(1, std::memory_order_relaxed);
  ticket.owner_ = this;
  return ticket;
}

// Skips overAddressLimit, so an address can stand above its limit: with 12 connections adopted
// under a limit of 10, new ones are refused until the count falls to 9.
Admission::Ticket Admission::adopt(const AddressKey& key, bool handshaking, bool holdsRoom) {
  Ticket ticket;
  ticket.key_ = key;
  if (tracksAddresses()) {
    std::lock_guard lock(mu_);
    Usage& usage = table_[ticket.key_];
    ++usage.connections;
    ticket.tracked_ = true;
    if (handshaking) ++usage.handshakes;
    ticket.handshaking_ = handshaking;
    if (holdsRoom && limits_.roomsPerAddress != 0) {
      ++usage.rooms;
      ticket.holdsRoom_ = true;
    }
  }
  open_.fetch_add(1, std::memory_order_relaxed);
  ticket.owner_ = this;
  return ticket;
}

std::optional<Limit> Admission::overAddressLimit(const Usage& usage) const {
  // Compared before the newcomer is counted: with a limit of 3, a usage of 2 lets a third in and a
  // usage of 3 refuses the next.
  if (limits_.connectionsPerAddress != 0 && usage.connections >= limits_.connectionsPerAddress) {
    return Limit::connectionsPerAddress;
  }
  if (limits_.handshakesPerAddress != 0 && usage.handshakes >= limits_.handshakesPerAddress) {
    return Limit::handshakesPerAddress;
  }
  return std::nullopt;
}

std::size_t Admission::addresses() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

Admission::Ticket::Ticket(Ticket&& other) noexcept { *this = std::move(other); }

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    // Taking the owner away leaves the other ticket's later release with nothing to do, so a share
    // is given back once.
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = other.key_;
    tracked_ = std::exchange(other.tracked_, false);
    handshaking_ = std::exchange(other.handshaking_, false);
    holdsRoom_ = std::exchange(other.holdsRoom_, false);
  }
  return *this;
}

void Admission::Ticket::endHandshake() {
  if (!handshaking_) return;
  handshaking_ = false;
  std::lock_guard lock(owner_->mu_);
  // A handshaking ticket is tracked, so its entry is still there and this look-up adds none.
  --owner_->table_[key_].handshakes;
}

bool Admission::Ticket::reserveRoom() {
  // A ticket that is not in the table, such as an unnamed one, has no usage to count a room
  // against and passes.
  if (owner_ == nullptr || !tracked_ || owner_->limits_.roomsPerAddress == 0) return true;
  if (holdsRoom_) return true;
  std::lock_guard lock(owner_->mu_);
  Usage& usage = owner_->table_[key_];
  if (usage.rooms >= owner_->limits_.roomsPerAddress) return false;
  ++usage.rooms;
  holdsRoom_ = true;
  return true;
}

void Admission::Ticket::releaseRoom() {
  if (!holdsRoom_) return;
  holdsRoom_ = false;
  std::lock_guard lock(owner_->mu_);
  --owner_->table_[key_].rooms;
}

void Admission::Ticket::release() {
  if (owner_ == nullptr) return;
  if (tracked_) {
    std::lock_guard lock(owner_->mu_);
    auto found = owner_->table_.find(key_);
    if (found != owner_->table_.end()) {
      Usage& usage = found->second;
      if (handshaking_) --usage.handshakes;
      if (holdsRoom_) --usage.rooms;
      // Comes after the other two counts, since erasing the entry destroys usage.
      if (--usage.connections == 0) owner_->table_.erase(found);
    }
  }
  owner_->open_.fetch_sub(1, std::memory_order_relaxed);
  owner_ = nullptr;
  tracked_ = handshaking_ = holdsRoom_ = false;
}

// kind must be the number of a Limit other than count, as it is cast straight back.
std::string admissionRefusalLine(std::size_t kind, std::uint64_t refusals, const AddressKey& last) {
  return fmt::format("[admission] refused {} connections from {}: {}", refusals, last.text(),
                     refusalReason(static_cast<Limit>(kind)));
}

}  // namespace relay
