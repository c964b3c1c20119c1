#include "relay/handover.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "relay/conn.hpp"
#include "relay/handover_records.hpp"
#include "relay/waiting_room.hpp"
#include "upgrade/channel.hpp"

namespace relay {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using records::Record;

constexpr std::string_view takenAnswer = "taken";
constexpr std::string_view releasedAnswer = "released";
constexpr std::string_view refusedAnswer = "refused: ";
// How often the old process looks whether every handshake has parked.
constexpr auto stillPoll = 2ms;

// What one loop froze: the records to send, and what to thaw or abandon.
struct Frozen {
  std::vector<Record> records;
  std::size_t handshakes = 0;
  std::vector<std::shared_ptr<PairControl>> pairs;
  std::vector<std::shared_ptr<WaitingRoom>> rooms;
};
using FrozenLoops = std::vector<Frozen>;

std::size_t indexOf(const LoopGroup& loops, const Loop& loop) {
  const auto& all = loops.loops();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].get() == &loop) return i;
  }
  return 0;
}

// Step one, on each loop: no more accepting, and every handshake parks at
// its next read; one waiting for its client now is woken to park.
void startFreeze(LoopGroup& loops, Loop& loop) {
  loop.handover.freezing = true;
  loops.pauseAccepting(loop);
  for (HandshakeSlot* slot : loop.handover.handshakes) {
    if (slot->reading && !slot->parked) {
      error_code ignored;
      slot->conn->socket().cancel(ignored);
    }
  }
}

// Waits until no loop can start a connection or take a room: every
// handshake parked, every accept loop ended. Handshakes still writing a
// reply, or joining a room, get there by themselves.
Error awaitStill(LoopGroup& loops, Clock::time_point until) {
  for (;;) {
    auto still = std::make_shared<std::atomic<std::size_t>>(0);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) break;
    const bool answered = loops.onEachLoop(
        [still](Loop& loop) {
          if (loop.handover.still()) still->fetch_add(1);
        },
        left);
    if (answered && still->load() == loops.loops().size()) return {};
    std::this_thread::sleep_for(stillPoll);
  }
  return Error("upgrade: connections still starting");
}

// Step two, on each loop once all are still.
void freezeLoop(const HandoverParts& parts, Loop& loop, Frozen& frozen) {
  for (const HandshakeSlot* slot : loop.handover.handshakes) {
    frozen.records.push_back(records::handshakeRecord({
        .fd = slot->conn->socket().native_handle(),
        .proxyStage = slot->stage == HandshakeSlot::Stage::proxyHeader,
        .remote = *slot->remote,
        .source = slot->source,
        .record = slot->record,
    }));
    ++frozen.handshakes;
  }
  for (auto& pair : loop.pairs.all()) {
    if (auto carried = pair->freeze()) {
      frozen.records.push_back(records::pairRecord(*carried));
      frozen.pairs.push_back(std::move(pair));
    }
  }
  const auto executor = loop.context.get_executor();
  for (auto& room : parts.rooms.all()) {
    if (room->executor() != executor) continue;
    if (auto carried = room->freeze()) {
      frozen.records.push_back(records::roomRecord(*carried));
      frozen.rooms.push_back(std::move(room));
    }
  }
}

void thawLoop(LoopGroup& loops, Loop& loop, Frozen& frozen) {
  loop.handover.freezing = false;
  for (HandshakeSlot* slot : loop.handover.handshakes) {
    if (!slot->parked) continue;
    slot->verdict = HandshakeSlot::Verdict::resume;
    slot->conn->timer().cancel();
  }
  for (auto& pair : frozen.pairs) pair->thaw();
  for (auto& room : frozen.rooms) room->thaw();
  frozen = {};
  loops.resumeAccepting(loop);
}

void abandonLoop(Loop& loop, Frozen& frozen) {
  for (HandshakeSlot* slot : loop.handover.handshakes) {
    slot->verdict = HandshakeSlot::Verdict::handedOver;
    slot->conn->timer().cancel();
  }
  for (auto& pair : frozen.pairs) pair->abandon();
  for (auto& room : frozen.rooms) room->abandon();
  frozen = {};
}

// The new process failed after the hand-over: this one accepts again on
// the listener it kept; the connections handed over were the new one's.
void acceptAgain(LoopGroup& loops, Loop& loop) {
  loop.handover.freezing = false;
  loops.resumeAccepting(loop);
}

void closeAcceptor(Loop& loop) {
  error_code ignored;
  loop.acceptor.close(ignored);
}

struct Totals {
  std::size_t handshakes = 0;
  std::size_t rooms = 0;
  std::size_t pairs = 0;
};

Totals totalsOf(const FrozenLoops& frozen) {
  Totals totals;
  for (const Frozen& loop : frozen) {
    totals.handshakes += loop.handshakes;
    totals.rooms += loop.rooms.size();
    totals.pairs += loop.pairs.size();
  }
  return totals;
}

Error sendState(int channel, int listener, const FrozenLoops& frozen, const BudgetUsage& usage,
                Clock::time_point until) {
  records::Packer packer;
  for (const Frozen& loop : frozen) {
    for (const Record& record : loop.records) packer.add(record);
  }
  for (const auto& [source, used] : usage.sources) packer.add(records::sourceRecord(source, used));
  const auto messages = packer.finish();
  const Totals totals = totalsOf(frozen);
  const Record head = records::headRecord({
      .handshakes = totals.handshakes,
      .rooms = totals.rooms,
      .pairs = totals.pairs,
      .sources = usage.sources.size(),
      .messages = messages.size(),
      .totalPeriod = usage.totalPeriod,
      .total = usage.total,
      .perSourcePeriod = usage.perSourcePeriod,
      .listener = listener,
  });
  const auto left = [until] {
    return std::max(1ms,
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  };
  if (auto error = upgrade::send(channel, head.bytes, head.fds, left())) return error;
  for (const Record& message : messages) {
    if (auto error = upgrade::send(channel, message.bytes, message.fds, left())) return error;
  }
  return {};
}

// Sockets of pairs that ended just before the upgrade may still wait for
// their peers' acknowledgement; the exit would reset them.
void awaitLingering(const LoopGroup& loops, const Timings& timings) {
  const auto until = Clock::now() + timings.linger;
  while (loops.counted().socketsLingering > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(timings.lingerPoll);
  }
}

Error awaitTaken(int channel, Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  auto [answer, error] = upgrade::receive(channel, std::max(left, 0ms));
  if (error) return error.wrap("upgrade: ");
  if (answer.bytes == takenAnswer) return {};
  if (answer.bytes.starts_with(refusedAnswer)) {
    return Error("upgrade: the new process refused the state: " +
                 log::excerpt(answer.bytes.substr(refusedAnswer.size())));
  }
  return Error("upgrade: unexpected answer from the new process");
}

}  // namespace

Error handOver(const HandoverParts& parts, int channel, std::chrono::milliseconds limit,
               const std::function<Error()>& serving) {
  const auto until = Clock::now() + limit;
  LoopGroup& loops = parts.loops;
  auto frozen = std::make_shared<FrozenLoops>(loops.loops().size());
  const auto resume = [&](const Error& error) {
    // Posted after every freeze step, so it runs after them on each loop.
    loops.onEachLoop(
        [&loops, frozen](Loop& loop) { thawLoop(loops, loop, (*frozen)[indexOf(loops, loop)]); },
        limit);
    log::printf("Upgrade: hand-over failed, serving on: {}", error.message());
    return error;
  };

  loops.onEachLoop([&loops](Loop& loop) { startFreeze(loops, loop); }, limit);
  if (auto error = awaitStill(loops, until)) return resume(error);
  const bool frozenInTime = loops.onEachLoop(
      [held = std::make_shared<HandoverParts>(parts), &loops, frozen](Loop& loop) {
        freezeLoop(*held, loop, (*frozen)[indexOf(loops, loop)]);
      },
      std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())));
  if (!frozenInTime) return resume(Error("upgrade: an event loop did not answer"));
  // Every pair is frozen: nothing charges the budget any more, and the new
  // process goes on from exactly this usage.
  const BudgetUsage usage = parts.budget != nullptr ? parts.budget->usage() : BudgetUsage{};
  if (auto error = sendState(channel, loops.listenerDescriptor(), *frozen, usage, until)) {
    return resume(error.wrap("upgrade: "));
  }
  if (auto error = awaitTaken(channel, until)) return resume(error);
  if (auto error = upgrade::send(channel, releasedAnswer, {}, limit)) {
    return resume(error.wrap("upgrade: "));
  }

  // From here on the new process owns every connection. The listener stays
  // open here, accepting paused, until the new process says it serves.
  const Totals totals = totalsOf(*frozen);
  loops.onEachLoop(
      [&loops, frozen](Loop& loop) { abandonLoop(loop, (*frozen)[indexOf(loops, loop)]); }, limit);
  loops.settle(limit);  // the parked handshakes end
  log::printf("Upgrade: handed over to the new process: {} waiting rooms, {} pairs, {} handshakes",
              totals.rooms, totals.pairs, totals.handshakes);
  if (Error error = serving ? serving() : Error{}) {
    loops.onEachLoop([&loops](Loop& loop) { acceptAgain(loops, loop); }, limit);
    log::printf("Upgrade: accepting again: {}", error.message());
    return error;
  }
  loops.abandonListener();
  loops.onEachLoop(closeAcceptor, limit);
  awaitLingering(loops, parts.timings);
  loops.stop();
  return {};
}

namespace {

// Everything the old process sent. The descriptors stay the messages' own
// (closed with them) until the old process has released the connections.
struct Received {
  std::vector<upgrade::Message> messages;
  records::Head head;
  records::Decoded decoded;
};

Error receiveState(int channel, std::chrono::milliseconds step, Received& received) {
  auto [first, error] = upgrade::receive(channel, step);
  if (error) return error;
  auto [head, headError] = records::readHead(first.bytes, first.fds);
  received.messages.push_back(std::move(first));
  if (headError) return headError;
  received.head = head;
  for (std::uint64_t i = 0; i < head.messages; ++i) {
    auto [message, receiveError] = upgrade::receive(channel, step);
    if (receiveError) return receiveError;
    received.messages.push_back(std::move(message));
    const upgrade::Message& last = received.messages.back();
    if (auto readError = records::readMessage(last.bytes, last.fds, received.decoded)) {
      return readError;
    }
  }
  const records::Decoded& decoded = received.decoded;
  if (decoded.handshakes.size() != head.handshakes || decoded.rooms.size() != head.rooms ||
      decoded.pairs.size() != head.pairs || decoded.sources.size() != head.sources) {
    return Error("the state's counts do not add up");
  }
  return {};
}

// A descriptor received as a connected TCP socket of the loop.
tcp::socket socketOf(Loop& loop, int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
                  local.ss_family == AF_INET6;
  tcp::socket socket(loop.context);
  error_code error;
  socket.assign(v6 ? tcp::v6() : tcp::v4(), fd, error);
  if (error) ::close(fd);
  return socket;
}

// Every connection goes to a loop in turn, and starts on it once the loops
// run. The parts are the caller's: what runs later holds copies.
void startAll(const HandoverParts& parts, records::Decoded& decoded) {
  const auto& loops = parts.loops.loops();
  std::size_t next = 0;
  const auto nextLoop = [&]() -> Loop& { return *loops[next++ % loops.size()]; };
  for (auto& handshake : decoded.handshakes) {
    Loop& loop = nextLoop();
    auto socket = socketOf(loop, handshake.fd);
    if (handshake.proxyStage) {
      asio::post(loop.context, [start = parts.startProxyStage, &loop, socket = std::move(socket),
                                ticket = parts.admission.adoptUnnamed(handshake.source),
                                record = std::move(handshake.record)]() mutable {
        start(loop, std::move(socket), std::move(ticket), std::move(record));
      });
      continue;
    }
    auto ticket = parts.admission.adopt(handshake.source, true, false);
    asio::post(loop.context, [start = parts.startHandshake, &loop, socket = std::move(socket),
                              remote = std::move(handshake.remote), ticket = std::move(ticket),
                              record = std::move(handshake.record)]() mutable {
      start(loop, std::move(socket), std::move(remote), std::move(ticket), std::move(record));
    });
  }
  for (auto& carried : decoded.rooms) {
    Loop& loop = nextLoop();
    auto socket = socketOf(loop, carried.descriptor);
    auto ticket = parts.admission.adopt(carried.source, false, true);
    auto room = std::make_shared<WaitingRoom>(Conn(std::move(socket), parts.timings.clock),
                                              std::move(ticket), carried.remote, carried.room,
                                              parts.timings, parts.rooms);
    if (!parts.rooms.adopt(room)) continue;  // a name twice: the first keeps it
    asio::post(loop.context, [room, expiry = carried.expiry, nextTick = carried.nextTick] {
      room->adopt(expiry, nextTick);
    });
  }
  for (auto& carried : decoded.pairs) {
    Loop& loop = nextLoop();
    auto first = socketOf(loop, carried.first);
    auto second = socketOf(loop, carried.second);
    auto firstTicket = parts.admission.adopt(carried.firstSource, false, false);
    auto secondTicket = parts.admission.adopt(carried.secondSource, false, false);
    asio::post(loop.context, [start = parts.startPair, &loop, first = std::move(first),
                              second = std::move(second), carried = std::move(carried),
                              firstTicket = std::move(firstTicket),
                              secondTicket = std::move(secondTicket)]() mutable {
      start(loop, std::move(first), std::move(second), std::move(carried), std::move(firstTicket),
            std::move(secondTicket));
    });
  }
}

}  // namespace

Error takeOver(const HandoverParts& parts, int channel, std::int64_t oldPid) {
  const auto step = parts.timings.handOverStep;
  Received received;
  if (auto error = receiveState(channel, step, received)) {
    // Told, so that the old process resumes at once rather than at its limit.
    [[maybe_unused]] const auto told =
        upgrade::send(channel, std::string(refusedAnswer) + error.message(), {}, step);
    return error.wrap("upgrade: ");
  }
  if (auto error = upgrade::send(channel, takenAnswer, {}, step)) return error.wrap("upgrade: ");
  auto [released, error] = upgrade::receive(channel, step);
  if (error) return error.wrap("upgrade: ");
  if (released.bytes != releasedAnswer) return Error("upgrade: the old process did not let go");

  // Ours from here on.
  for (auto& message : received.messages) message.release();
  if (parts.budget != nullptr) {
    const records::Head& head = received.head;
    parts.budget->replace({.totalPeriod = head.totalPeriod,
                           .total = head.total,
                           .perSourcePeriod = head.perSourcePeriod,
                           .sources = std::move(received.decoded.sources)});
  }
  startAll(parts, received.decoded);
  if (auto listenError = parts.loops.adoptListener(received.head.listener)) {
    ::close(received.head.listener);
    return listenError.wrap("upgrade: listener: ");
  }
  log::printf("Upgrade: took over from PID {}: {} waiting rooms, {} pairs, {} handshakes", oldPid,
              received.decoded.rooms.size(), received.decoded.pairs.size(),
              received.decoded.handshakes.size());
  return {};
}

}  // namespace relay
