// Forwarding inside the kernel, measured against the relay's user-space pair
// and left out of it (bench/NOTES.md): a BPF sockmap program hands every
// segment a paired socket receives to its partner's send path, so the
// forwarding process is not woken per message. Available only where the
// process may load BPF programs; everywhere else load() fails. Loading takes
// root, or CAP_BPF, CAP_NET_ADMIN and CAP_PERFMON (the program reads the
// partner socket's send buffer). One instance serves one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/error.hpp"

namespace relay {

using namespace std::chrono_literals;

struct KernelForwardingSetup {
  std::uint32_t maxPairs = 65536;
  // A pair is handed over with the bytes that already wait in its sockets:
  // this bounds the wait to write them on.
  std::chrono::milliseconds handOverWrite = 5s;
  // Rounds of reading those bytes before a pair under a steady stream is
  // given up (and stays with user space).
  unsigned handOverRounds = 64;
};

class KernelForwarding {
 public:
  using PairId = std::uint32_t;

  // Bytes each socket of a pair has received and that went to its partner.
  struct Counts {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
  };

  // Loads and attaches the program; an error (not permitted, no sockmap in
  // this kernel, a program the verifier refuses) means forwarding stays in
  // user space.
  static std::pair<std::unique_ptr<KernelForwarding>, Error> load(
      const KernelForwardingSetup& setup);
  ~KernelForwarding();
  KernelForwarding(const KernelForwarding&) = delete;
  KernelForwarding& operator=(const KernelForwarding&) = delete;

  static constexpr PairId noPair = UINT32_MAX;

  // Hands two connected TCP sockets to the kernel: from now on each one's
  // incoming bytes go out on the other, in order, after the bytes that were
  // already waiting in it (those are written here first). The caller keeps
  // both descriptors and still sees the ends of the stream (POLLRDHUP); the
  // kernel forwards bytes, not closes.
  // The id is noPair when the sockets could not enter the kernel's map;
  // otherwise the pair is the caller's to remove at its end, also after an
  // error. An error coded resource_unavailable_try_again means a direction is
  // not armed yet (a steady stream kept the hand-over from completing): its
  // bytes wait in its socket, and resume arms it later. Any other error (a
  // partner gone) ends the pair.
  std::pair<PairId, Error> add(int first, int second);

  // For resume, counts and remove, pair is an id add returned (not noPair)
  // and not yet removed.

  // A socket that turns readable while its pair is in the kernel's hands has
  // been held back because its partner's send buffer was full; its own receive
  // buffer fills and closes its TCP window, so the sender is slowed, not
  // buffered without end. Once the partner is writable, resume hands the held
  // bytes over and arms the socket again; resource_unavailable_try_again: the
  // kernel still queues bytes towards the partner, try again shortly.
  Error resume(PairId pair);

  Counts counts(PairId pair) const;

  // Takes both sockets out of the kernel's map, which drops its hold on them
  // (bytes the kernel still queued for them are dropped too: call it at the
  // pair's end). The descriptors stay the caller's to close.
  void remove(PairId pair);

  std::size_t pairs() const;

 private:
  struct Loaded;
  explicit KernelForwarding(std::unique_ptr<Loaded> loaded);
  std::unique_ptr<Loaded> loaded_;
};

}  // namespace relay
