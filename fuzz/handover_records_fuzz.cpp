// The live upgrade's state decoders over arbitrary bytes, with real sockets
// and pipes for descriptors. Whatever decodes is encoded again: it must
// decode to the same, naming as many descriptors, in messages the channel
// carries.
//
// Input layout:
//   byte 0      bit 0: the bytes are the state's head (else a message of
//               records); bits 1-3: how many descriptors come with them
//               (0-7), a pipe counting as one
//   byte 1      bit i: the i-th is a pipe, as its read end and its write end
//               (holding i + 1 bytes), rather than a socket
//   the rest    the head's or the message's bytes
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "relay/handover_records.hpp"
#include "upgrade/channel.hpp"

namespace {

using namespace relay::records;

constexpr unsigned maxItems = 7;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "handover_records_fuzz: %s\n", what);
  std::abort();
}

void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

// Open for the whole run: the decoders only look at them.
struct Descriptors {
  Descriptors() {
    for (unsigned i = 0; i < maxItems; ++i) {
      int ends[2] = {-1, -1};
      check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
      sockets[i] = ends[0];
      check(::pipe2(ends, O_CLOEXEC) == 0, "pipe");
      const std::string filler(i + 1, 'p');
      check(::write(ends[1], filler.data(), filler.size()) == static_cast<ssize_t>(filler.size()),
            "filling a pipe");
      pipes[i] = {ends[0], ends[1]};
    }
  }
  std::array<int, maxItems> sockets{};
  std::array<std::array<int, 2>, maxItems> pipes{};
};

void checkHead(std::string_view bytes, const std::vector<int>& fds) {
  const auto [head, error] = readHead(bytes, fds);
  if (error) return;
  const Record again = headRecord(head);
  check(again.fds == fds, "a head's descriptors differ when encoded again");
  const auto [twice, twiceError] = readHead(again.bytes, again.fds);
  check(!twiceError, "a head encoded again is refused");
  check(twice == head, "a head encoded again decodes otherwise");
}

void checkMessage(std::string_view bytes, const std::vector<int>& fds) {
  Decoded decoded;
  if (readMessage(bytes, fds, decoded)) return;
  Packer packer;
  std::size_t named = 0;
  const auto add = [&](const Record& record) {
    named += record.fds.size();
    packer.add(record);
  };
  for (const auto& handshake : decoded.handshakes) add(handshakeRecord(handshake));
  for (const auto& room : decoded.rooms) add(roomRecord(room));
  for (const auto& pair : decoded.pairs) add(pairRecord(pair));
  for (const auto& [source, used] : decoded.sources) add(sourceRecord(source, used));
  check(named == fds.size(), "records encoded again name other descriptors");
  Decoded twice;
  for (const Record& message : packer.finish()) {
    check(message.fds.size() <= relay::upgrade::maxDescriptors, "a message with too many fds");
    check(message.bytes.size() <= relay::upgrade::maxBytes, "a message too long");
    check(!readMessage(message.bytes, message.fds, twice), "records encoded again are refused");
  }
  check(twice == decoded, "records encoded again decode otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Descriptors descriptors;
  if (size < 2) return 0;
  const bool head = (data[0] & 1) != 0;
  const unsigned items = (data[0] >> 1) & 7U;
  std::vector<int> fds;
  for (unsigned i = 0; i < items; ++i) {
    if (((data[1] >> i) & 1) != 0) {
      fds.insert(fds.end(), descriptors.pipes[i].begin(), descriptors.pipes[i].end());
    } else {
      fds.push_back(descriptors.sockets[i]);
    }
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  if (head) {
    checkHead(bytes, fds);
  } else {
    checkMessage(bytes, fds);
  }
  return 0;
}
