// Admission limits: client connections in all, connections per source
// address (all of them, or those still in their handshake), and waiting
// rooms per source address.
// A source address counts by its IPv4 address (an IPv4-mapped IPv6 address
// as its IPv4) or by its IPv6 /64. The table of addresses holds only those
// with a live connection, and every check is one look-up.
//
// Each admitted connection holds a Ticket, which moves with the connection
// and gives its share back when it is released or destroyed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "policy/address_key.hpp"
#include "runtime/asio.hpp"

namespace relay {

// The admission limits; the metrics label them.
enum class Limit : std::size_t {
  connections,
  handshakesPerAddress,
  roomsPerAddress,
  connectionsPerAddress,
  count
};

struct AdmissionLimits {
  std::uint64_t connections = 0;           // 0: no limit
  std::uint64_t handshakesPerAddress = 0;  // 0: no limit
  std::uint64_t roomsPerAddress = 0;       // 0: no limit
  // Every open connection of an address: handshaking, waiting or paired.
  std::uint64_t connectionsPerAddress = 0;  // 0: no limit
};

// The reply a refused client receives.
std::string_view refusalReply(Limit limit);
// The reason in the refusal log line.
std::string_view refusalReason(Limit limit);
// The refusal log's line for refusals of a limit (a RefusalLog kind).
std::string admissionRefusalLine(std::size_t kind, std::uint64_t refusals, const AddressKey& last);

class Admission {
  struct Usage {
    std::uint64_t connections = 0;
    std::uint64_t handshakes = 0;
    std::uint64_t rooms = 0;
  };
  using KeyHash = AddressKeyHash;

 public:
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    // The connection has reached a room, a pairing or an assignment reply.
    void endHandshake();
    // Counts a waiting room against the address; false when over the limit.
    bool reserveRoom();
    // The connection's room has been taken or removed.
    void releaseRoom();
    bool holdsRoom() const { return holdsRoom_; }
    // The connection is gone: gives back everything it held.
    void release();

    const AddressKey& address() const { return key_; }

   private:
    friend class Admission;
    Admission* owner_ = nullptr;
    AddressKey key_;
    bool tracked_ = false;  // counted in the address table
    bool handshaking_ = false;
    bool holdsRoom_ = false;
  };

  explicit Admission(AdmissionLimits limits) : limits_(limits) {}

  // At accept: a ticket for the connection, or the limit that refuses it.
  struct Verdict {
    Ticket ticket;
    std::optional<Limit> refused;
  };
  Verdict admit(const asio::ip::address& peer);
  // A connection whose client is not known yet (a balancer's, before its
  // header names the client): counted against the connection limit alone.
  Verdict admitUnnamed(const asio::ip::address& peer);
  // Its client once known: the ticket of admitUnnamed counts under client
  // from here on, or the per-address limit that refuses it is returned.
  std::optional<Limit> name(Ticket& ticket, const asio::ip::address& client);
  // A connection another process handed over: counted as admit counts it
  // under the address it was admitted under there (unnamed: under none),
  // with a waiting room if it holds one, but never refused.
  Ticket adopt(const AddressKey& key, bool handshaking, bool holdsRoom);
  Ticket adoptUnnamed(const AddressKey& key);

  // Client connections admitted and not yet released.
  std::int64_t open() const { return open_.load(std::memory_order_relaxed); }
  const AdmissionLimits& limits() const { return limits_; }
  // Addresses in the table (for tests).
  std::size_t addresses() const;

 private:
  bool tracksAddresses() const {
    return limits_.handshakesPerAddress != 0 || limits_.roomsPerAddress != 0 ||
           limits_.connectionsPerAddress != 0;
  }
  // The per-address limit a new connection would go over; under mu_.
  std::optional<Limit> overAddressLimit(const Usage& usage) const;

  const AdmissionLimits limits_;
  std::atomic<std::int64_t> open_{0};
  mutable std::mutex mu_;  // guards table_
  std::unordered_map<AddressKey, Usage, KeyHash> table_;
};

}  // namespace relay
