// What a live upgrade (handover.hpp) sends the new process, encoded and
// decoded: a head, then messages of records, one record per connection or
// per source address's budget usage. A record is bytes (upgrade/state.hpp's
// encoding) and the descriptors it names, in order; the descriptors travel
// beside the bytes. An old process and the new one may be built from
// different sources, so the encoding changes only with a new version.
//
// The decoders take any bytes: whatever is not a record, or names a
// descriptor that is not what it should be, is an error. They check the
// descriptors (sockets where sockets belong, a pipe holding the bytes its
// record says) but never take them: they stay the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "policy/admission.hpp"
#include "policy/budget.hpp"
#include "relay/handshake_slots.hpp"
#include "relay/pipe.hpp"
#include "relay/waiting_room.hpp"
#include "upgrade/state.hpp"

namespace relay::records {

// The head's first text. Version 2: every connection with its admission
// address, and the budget's usage.
inline constexpr std::string_view version = "relay-state 2";

struct Record {
  std::string bytes;
  std::vector<int> fds;
};

// The first message: how much follows, the budget's usage but for its
// sources, and the listener (its one descriptor).
struct Head {
  std::uint64_t handshakes = 0;
  std::uint64_t rooms = 0;
  std::uint64_t pairs = 0;
  std::uint64_t sources = 0;
  std::uint64_t messages = 0;  // after the head
  std::optional<BudgetUsage::Period> totalPeriod{};
  std::uint64_t total = 0;
  std::optional<BudgetUsage::Period> perSourcePeriod{};
  int listener = -1;
  bool operator==(const Head&) const = default;
};

Record headRecord(const Head& head);
std::pair<Head, Error> readHead(std::string_view bytes, std::span<const int> fds);

// A handshake parked at a read, or a balancer's connection still reading its
// PROXY header: what it has read and written so far.
struct CarriedHandshake {
  int fd = -1;
  bool proxyStage = false;
  std::string remote{};
  AddressKey source{};  // what its ticket counts under
  HandshakeRecord record{};
  bool operator==(const CarriedHandshake&) const = default;
};

Record handshakeRecord(const CarriedHandshake& handshake);
Record roomRecord(const CarriedRoom& room);
Record pairRecord(const CarriedPair& pair);
Record sourceRecord(const AddressKey& source, std::uint64_t used);

// What the messages after the head carry, in the order of their records.
struct Decoded {
  std::vector<CarriedHandshake> handshakes{};
  std::vector<CarriedRoom> rooms{};
  std::vector<CarriedPair> pairs{};
  std::vector<std::pair<AddressKey, std::uint64_t>> sources{};
  bool operator==(const Decoded&) const = default;
};

// Records into messages the channel takes (at most upgrade::maxDescriptors
// descriptors, about upgrade::maxBytes bytes), in the order added; each
// message is its count of records, then each record's bytes as a text.
class Packer {
 public:
  void add(const Record& record);
  std::vector<Record> finish();

 private:
  void flush();

  std::vector<Record> messages_;
  upgrade::StateWriter body_;
  std::vector<int> fds_;
  std::uint64_t count_ = 0;
};

// Adds one message's records to `into`; an error when one of them is not a
// record, or the message holds more or fewer descriptors than they name.
Error readMessage(std::string_view bytes, std::span<const int> fds, Decoded& into);

}  // namespace relay::records
