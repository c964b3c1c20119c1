/*
 * Keeps the waiting rooms in one map by name and settles each room request against it. A request
 * may be checked first and entered later; both steps go through decide(), because the map or the
 * drain flag can change between them. Each public method locks the mutex itself, while decide()
 * and take() rely on their caller's lock, since the mutex is not recursive.
 */
#include "relay/room_table.hpp"

#include "relay/waiting_room.hpp"

namespace relay {

std::string_view refusalReply(RoomRefusal refusal) {
  // A draining relay answers as a full one does.
  return refusalReply(refusal == RoomRefusal::draining ? Limit::connections
                                                       : Limit::roomsPerAddress);
}

std::optional<Limit> limitOf(RoomRefusal refusal) {
  if (refusal == RoomRefusal::draining) return std::nullopt;
  return Limit::roomsPerAddress;
}

// Rooms still waiting end with the table; their sockets and tickets go back.
RoomTable::~RoomTable() {
  std::lock_guard lock(mu_);
  rooms_.clear();
}

// The order matters: a draining relay refuses before anything is reserved, and a name already in
// the map skips the reservation, as joining opens no room.
std::optional<RoomRefusal> RoomTable::decide(const std::string& name,
                                             Admission::Ticket& ticket) const {
  if (draining_) return RoomRefusal::draining;
  if (!rooms_.contains(name) && !ticket.reserveRoom()) return RoomRefusal::roomsPerAddress;
  return std::nullopt;
}

std::optional<RoomRefusal> RoomTable::check(const std::string& name, Admission::Ticket& ticket) {
  std::lock_guard lock(mu_);
  return decide(name, ticket);
}

RoomTable::Entry RoomTable::enter(const std::string& name, Conn& conn, Admission::Ticket& ticket,
                                  const std::string& remote) {
  Entry entry;
  std::lock_guard lock(mu_);
  if (auto refusal = decide(name, ticket)) {
    entry.refused = refusal;
  } else if (auto found = rooms_.find(name); found != rooms_.end()) {
    entry.joined = take(found, ticket);
  } else {
    // The connection and ticket are moved from only on this branch, so a refused or joining caller
    // can still use both.
    entry.created = std::make_shared<WaitingRoom>(std::move(conn), std::move(ticket), remote, name,
                                                  timings_, *this);
    rooms_.emplace(name, entry.created);
  }
  return entry;
}

std::shared_ptr<WaitingRoom> RoomTable::takeWaiting(const std::string& name,
                                                    Admission::Ticket& ticket) {
  std::lock_guard lock(mu_);
  const auto found = rooms_.find(name);
  if (draining_ || found == rooms_.end()) return nullptr;
  return take(found, ticket);
}

std::shared_ptr<WaitingRoom> RoomTable::take(Rooms::iterator found, Admission::Ticket& ticket) {
  // Moved out before the erase, which destroys the map's own pointer.
  auto joined = std::move(found->second);
  rooms_.erase(found);
  // For example, check() reserves for "a", another client then opens "a", and enter() joins it:
  // the reservation is given back here.
  ticket.releaseRoom();  // reserved for a room it joins instead
  return joined;
}

bool RoomTable::unlist(const WaitingRoom& room) {
  std::lock_guard lock(mu_);
  const auto found = rooms_.find(room.room());
  // Compares identity, not just the name: a newer room may have been opened under the same name
  // after this one was taken out.
  if (found == rooms_.end() || found->second.get() != &room) return false;
  rooms_.erase(found);
  return true;
}

std::vector<std::shared_ptr<WaitingRoom>> RoomTable::takeAll() {
  std::vector<std::shared_ptr<WaitingRoom>> taken;
  std::lock_guard lock(mu_);
  draining_ = true;
  for (auto& [name, room] : rooms_) taken.push_back(std::move(room));
  rooms_.clear();
  return taken;
}

std::vector<std::shared_ptr<WaitingRoom>> RoomTable::all() const {
  std::vector<std::shared_ptr<WaitingRoom>> rooms;
  std::lock_guard lock(mu_);
  for (const auto& [name, room] : rooms_) rooms.push_back(room);
  return rooms;
}

bool RoomTable::adopt(std::shared_ptr<WaitingRoom> room) {
  std::lock_guard lock(mu_);
  const std::string name = room->room();
  // If the name is taken, the listed room stays and the pointer passed in is dropped on return.
  return rooms_.emplace(name, std::move(room)).second;
}

std::size_t RoomTable::size() const {
  std::lock_guard lock(mu_);
  return rooms_.size();
}

}  // namespace relay
