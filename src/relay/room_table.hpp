// The rooms whose first client waits for a partner, by name, and whether the
// relay is draining. Every decision about a room request is taken here under
// one lock, by one rule: a draining relay opens and joins no room; a waiting
// room with the name is joined; otherwise a new room opens if its client's
// address may hold one more.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "policy/admission.hpp"
#include "relay/conn.hpp"
#include "runtime/timings.hpp"

namespace relay {

class WaitingRoom;

enum class RoomRefusal {
  draining,         // the relay is stopping
  roomsPerAddress,  // the client's address holds as many waiting rooms as it may
};

// The reply a refused client receives.
std::string_view refusalReply(RoomRefusal refusal);
// The admission limit a refusal counts under; none for a drain.
std::optional<Limit> limitOf(RoomRefusal refusal);

class RoomTable {
 public:
  explicit RoomTable(const Timings& timings) : timings_(timings) {}
  RoomTable(const RoomTable&) = delete;
  RoomTable& operator=(const RoomTable&) = delete;
  ~RoomTable();

  // Before the request is answered "ok": the refusal the request meets now,
  // if any. A room it would open is reserved against its address.
  std::optional<RoomRefusal> check(const std::string& name, Admission::Ticket& ticket);

  // After "ok": exactly one of the three is set. The connection and its
  // ticket move into a room it creates and stay with the caller otherwise.
  struct Entry {
    std::shared_ptr<WaitingRoom> joined;   // taken out of the table, for the caller to join
    std::shared_ptr<WaitingRoom> created;  // in the table, its wait not yet started
    std::optional<RoomRefusal> refused;
  };
  Entry enter(const std::string& name, Conn& conn, Admission::Ticket& ticket,
              const std::string& remote);

  // Before "ok", for a request whose "ok" and "paired" may go out together:
  // the waiting room of that name taken out of the table, as enter() would
  // for a joiner, or none (then nothing changed).
  std::shared_ptr<WaitingRoom> takeWaiting(const std::string& name, Admission::Ticket& ticket);

  // Takes the room out if the table still holds this very one; true when it
  // did.
  bool unlist(const WaitingRoom& room);
  // Starts the drain: no room opens from now on, and every waiting room is
  // handed to the caller.
  std::vector<std::shared_ptr<WaitingRoom>> takeAll();
  // For a live upgrade: every waiting room, left in the table; and a room
  // another process handed over, put in (false when the name is taken).
  std::vector<std::shared_ptr<WaitingRoom>> all() const;
  bool adopt(std::shared_ptr<WaitingRoom> room);
  std::size_t size() const;

 private:
  // The one rule, under mu_: the refusal, or none when the request joins
  // the room of that name or opens it (then reserved against its address).
  std::optional<RoomRefusal> decide(const std::string& name, Admission::Ticket& ticket) const;

  using Rooms = std::unordered_map<std::string, std::shared_ptr<WaitingRoom>>;
  // Under mu_: the room found, out of the table, for its joiner.
  std::shared_ptr<WaitingRoom> take(Rooms::iterator found, Admission::Ticket& ticket);

  const Timings& timings_;
  mutable std::mutex mu_;  // guards rooms_ and draining_
  Rooms rooms_;
  bool draining_ = false;
};

}  // namespace relay
