#include "kernel_forwarding.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <vector>

#include "forward.skel.h"

namespace relay {
namespace {

// The states of a socket's slot, shared with the program.
constexpr std::uint64_t slotOpening = 0;
constexpr std::uint64_t slotArmed = 1;

// One value of the program's slot array, as the kernel lays it out.
struct Slot {
  std::uint64_t bytes;
  std::uint64_t state;
};

Error systemError(std::string what, int code = errno) {
  return Error("kernel forwarding: " + std::move(what),
               boost::system::error_code(code, boost::system::system_category()));
}

// libbpf explains a failed load on stderr; here a failure is an answer (the
// relay forwards in user space), not something to print.
int quiet(libbpf_print_level, const char*, va_list) { return 0; }

Error notYet(std::string why) {
  return Error("kernel forwarding: " + std::move(why),
               make_error_code(boost::system::errc::resource_unavailable_try_again));
}

std::pair<tcp_info, Error> tcpInfo(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
    return {info, systemError("TCP state")};
  return {info, {}};
}

// A TCP counter plus or minus a queue length, read until the counter stands
// still across the queue's read, so that the result is exact.
std::pair<std::uint64_t, Error> counterWithQueue(int fd, __u64 tcp_info::*counter,
                                                 unsigned long request, bool minus) {
  for (;;) {
    auto [before, error] = tcpInfo(fd);
    int queued = 0;
    if (!error && ::ioctl(fd, request, &queued) != 0) error = systemError("queue length");
    auto [after, again] = tcpInfo(fd);
    if (error || again) return {0, error ? error : again};
    if (before.*counter != after.*counter) continue;
    const auto length = static_cast<std::uint64_t>(queued);
    return {minus ? before.*counter - length : before.*counter + length, {}};
  }
}

// Bytes ever put into a socket's send queue.
std::pair<std::uint64_t, Error> writtenTotal(int fd) {
  return counterWithQueue(fd, &tcp_info::tcpi_bytes_acked, SIOCOUTQ, false);
}

// Bytes ever taken from a socket's receive queue.
std::pair<std::uint64_t, Error> consumedTotal(int fd) {
  return counterWithQueue(fd, &tcp_info::tcpi_bytes_received, SIOCINQ, true);
}

std::pair<std::uint64_t, Error> cookieOf(int fd) {
  std::uint64_t cookie = 0;
  socklen_t size = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &size) != 0)
    return {0, systemError("socket cookie")};
  return {cookie, {}};
}

// Writes all of data, waiting for room until the deadline.
Error writeAll(int fd, const char* data, std::size_t size,
               std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN) return systemError("hand-over write");
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return systemError("hand-over write", ETIMEDOUT);
    pollfd waiting{fd, POLLOUT, 0};
    ::poll(&waiting, 1, static_cast<int>(left.count()));
  }
  return {};
}

}  // namespace

struct KernelForwarding::Loaded {
  KernelForwardingSetup setup;
  forward_bpf* program = nullptr;
  int sockets = -1;
  int slotsByCookie = -1;
  Slot* slots = nullptr;
  std::size_t slotsSize = 0;
  std::vector<std::uint64_t> cookies;  // by slot
  std::vector<int> descriptors;        // by slot
  // Per slot, from before it entered the map: bytes its socket had handed to
  // the relay, and bytes the relay had put into its send queue.
  std::vector<std::uint64_t> receivedBefore, writtenBefore;
  std::vector<PairId> free;

  ~Loaded() {
    if (slots) ::munmap(slots, slotsSize);
    if (program) {
      if (sockets >= 0)
        ::bpf_prog_detach2(bpf_program__fd(program->progs.forward), sockets, BPF_SK_SKB_VERDICT);
      forward_bpf__destroy(program);
    }
  }

  std::atomic_ref<std::uint64_t> bytes(std::uint32_t slot) const {
    return std::atomic_ref(slots[slot].bytes);
  }
  std::atomic_ref<std::uint64_t> state(std::uint32_t slot) const {
    return std::atomic_ref(slots[slot].state);
  }

  Error insert(std::uint32_t slot, int fd);
  void erase(std::uint32_t slot);
  Error arm(std::uint32_t slot);
  Error moveWaiting(std::uint32_t slot, std::chrono::steady_clock::time_point deadline);
};

Error KernelForwarding::Loaded::insert(std::uint32_t slot, int fd) {
  auto [cookie, error] = cookieOf(fd);
  if (error) return error;
  auto [consumed, unread] = consumedTotal(fd);
  auto [written, unwritten] = writtenTotal(fd);
  if (unread || unwritten) return unread ? unread : unwritten;
  receivedBefore[slot] = consumed;
  writtenBefore[slot] = written;
  cookies[slot] = cookie;
  descriptors[slot] = fd;
  bytes(slot).store(0);
  state(slot).store(slotOpening);
  if (::bpf_map_update_elem(slotsByCookie, &cookie, &slot, BPF_ANY) != 0)
    return systemError("slot of a socket");
  // The map takes a 64-bit descriptor: its values are eight bytes wide.
  const std::uint64_t descriptor = static_cast<std::uint64_t>(fd);
  if (::bpf_map_update_elem(sockets, &slot, &descriptor, BPF_ANY) != 0)
    return systemError("socket into the map");
  return {};
}

void KernelForwarding::Loaded::erase(std::uint32_t slot) {
  ::bpf_map_delete_elem(sockets, &slot);
  ::bpf_map_delete_elem(slotsByCookie, &cookies[slot]);
  cookies[slot] = 0;
  descriptors[slot] = -1;
}

// Moves what waits in a socket to its partner. While the socket is not armed
// the program leaves every segment with it, so these reads see all of them,
// in order.
Error KernelForwarding::Loaded::moveWaiting(std::uint32_t slot,
                                            std::chrono::steady_clock::time_point deadline) {
  const int from = descriptors[slot], to = descriptors[slot ^ 1];
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t got = ::recv(from, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return {};
      return systemError("hand-over read");
    }
    if (auto error = writeAll(to, buffer.data(), static_cast<std::size_t>(got), deadline))
      return error;
    bytes(slot).fetch_add(static_cast<std::uint64_t>(got));
  }
}

// Bytes that arrived before a socket entered the map (or while it was held)
// are still with it, and more may arrive while they are moved. A round resets
// the socket to opening, moves everything waiting, and arms it only if all it
// ever received has gone to its partner and the program has seen no segment
// since the reset (it marks the socket as it leaves one with it). The program
// runs under the socket's lock, as a read does, so every segment is either
// read in the round or seen by the arm.
// A held socket may have bytes in the kernel's queue towards its partner: its
// held bytes wait until those are out, or they would overtake them.
Error KernelForwarding::Loaded::arm(std::uint32_t slot) {
  if (state(slot).load() == slotArmed) return {};
  const std::uint32_t partner = slot ^ 1;
  auto [written, unwritten] = writtenTotal(descriptors[partner]);
  if (unwritten) return unwritten;
  if (written - writtenBefore[partner] < bytes(slot).load())
    return notYet("the partner's queue is still draining");
  const auto deadline = std::chrono::steady_clock::now() + setup.handOverWrite;
  for (unsigned round = 0; round < setup.handOverRounds; ++round) {
    state(slot).store(slotOpening);
    if (auto error = moveWaiting(slot, deadline)) return error;
    auto [info, error] = tcpInfo(descriptors[slot]);
    if (error) return error;
    if (info.tcpi_bytes_received - receivedBefore[slot] != bytes(slot).load()) continue;
    std::uint64_t expected = slotOpening;
    if (state(slot).compare_exchange_strong(expected, slotArmed)) return {};
  }
  return notYet("bytes kept arriving while the socket was handed over");
}

std::pair<std::unique_ptr<KernelForwarding>, Error> KernelForwarding::load(
    const KernelForwardingSetup& setup) {
  libbpf_set_print(quiet);
  auto loaded = std::make_unique<Loaded>();
  loaded->setup = setup;
  loaded->program = forward_bpf__open();
  if (!loaded->program) return {nullptr, systemError("open the program")};
  const std::uint32_t slotCount = 2 * setup.maxPairs;
  auto& maps = loaded->program->maps;
  for (bpf_map* map : {maps.sockets, maps.slots_by_cookie, maps.slots}) {
    if (int failed = bpf_map__set_max_entries(map, slotCount))
      return {nullptr, systemError("map size", -failed)};
  }
  if (int failed = forward_bpf__load(loaded->program))
    return {nullptr, systemError("load the program", -failed)};
  loaded->sockets = bpf_map__fd(maps.sockets);
  loaded->slotsByCookie = bpf_map__fd(maps.slots_by_cookie);
  if (::bpf_prog_attach(bpf_program__fd(loaded->program->progs.forward), loaded->sockets,
                        BPF_SK_SKB_VERDICT, 0) != 0) {
    auto error = systemError("attach the program");
    loaded->sockets = -1;
    return {nullptr, error};
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  loaded->slotsSize = (slotCount * sizeof(Slot) + page - 1) / page * page;
  void* mapped = ::mmap(nullptr, loaded->slotsSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                        bpf_map__fd(maps.slots), 0);
  if (mapped == MAP_FAILED) return {nullptr, systemError("map the counters")};
  loaded->slots = static_cast<Slot*>(mapped);
  loaded->cookies.resize(slotCount);
  loaded->descriptors.resize(slotCount, -1);
  loaded->receivedBefore.resize(slotCount);
  loaded->writtenBefore.resize(slotCount);
  for (PairId pair = setup.maxPairs; pair > 0; --pair) loaded->free.push_back(pair - 1);
  return {std::unique_ptr<KernelForwarding>(new KernelForwarding(std::move(loaded))), Error()};
}

KernelForwarding::KernelForwarding(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
KernelForwarding::~KernelForwarding() = default;

std::pair<KernelForwarding::PairId, Error> KernelForwarding::add(int first, int second) {
  auto& l = *loaded_;
  if (l.free.empty()) return {noPair, Error("kernel forwarding: every pair slot is in use")};
  const PairId pair = l.free.back();
  const std::uint32_t slot = 2 * pair;
  auto undo = [&](Error error) -> std::pair<PairId, Error> {
    remove(pair);
    return {noPair, std::move(error)};
  };
  l.free.pop_back();
  if (auto error = l.insert(slot, first)) return undo(error);
  if (auto error = l.insert(slot + 1, second)) return undo(error);
  if (auto error = l.arm(slot)) return {pair, error};
  if (auto error = l.arm(slot + 1)) return {pair, error};
  return {pair, {}};
}

Error KernelForwarding::resume(PairId pair) {
  if (auto error = loaded_->arm(2 * pair)) return error;
  return loaded_->arm(2 * pair + 1);
}

KernelForwarding::Counts KernelForwarding::counts(PairId pair) const {
  return {loaded_->bytes(2 * pair).load(), loaded_->bytes(2 * pair + 1).load()};
}

void KernelForwarding::remove(PairId pair) {
  auto& l = *loaded_;
  l.erase(2 * pair);
  l.erase(2 * pair + 1);
  l.free.push_back(pair);
}

std::size_t KernelForwarding::pairs() const {
  return loaded_->setup.maxPairs - loaded_->free.size();
}

}  // namespace relay
