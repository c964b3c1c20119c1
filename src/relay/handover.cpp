#include "relay/handover.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "relay/conn.hpp"
#include "relay/waiting_room.hpp"
#include "upgrade/channel.hpp"
#include "upgrade/state.hpp"

namespace relay {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Version 2: every connection with its admission address, and the budget's
// usage.
constexpr std::string_view stateMagic = "relay-state 2";
constexpr std::string_view takenAnswer = "taken";
constexpr std::string_view releasedAnswer = "released";
constexpr std::string_view refusedAnswer = "refused: ";
// How often the old process looks whether every handshake has parked.
constexpr auto stillPoll = 2ms;
// Room left in a message for one more record; a pair's record is the
// largest, with two copy buffers' worth of bytes read and not yet written.
constexpr std::size_t recordRoom = 40 * 1024;

enum class Kind : std::uint64_t {
  handshake = 1,
  room = 2,
  pair = 3,
  proxyHeader = 4,  // a balancer's connection still reading its PROXY header
  sourceUsage = 5,  // one source address's budget usage
};

// One connection's record: its bytes and its descriptors, in order.
struct Record {
  std::string bytes;
  std::vector<int> fds;
};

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

Record handshakeRecord(const HandshakeSlot& slot) {
  upgrade::StateWriter out;
  out.number(static_cast<std::uint64_t>(
      slot.stage == HandshakeSlot::Stage::proxyHeader ? Kind::proxyHeader : Kind::handshake));
  out.text(*slot.remote);
  out.text(slot.source.text());
  out.text(slot.record.input);
  out.number(slot.record.written);
  return {out.take(), {slot.conn->socket().native_handle()}};
}

Record roomRecord(const CarriedRoom& room) {
  upgrade::StateWriter out;
  out.number(static_cast<std::uint64_t>(Kind::room));
  out.text(room.remote);
  out.text(room.source.text());
  out.text(room.room);
  out.signedNumber(room.expiry);
  out.signedNumber(room.nextTick);
  return {out.take(), {room.descriptor}};
}

void writeDirection(upgrade::StateWriter& out, std::vector<int>& fds,
                    const CarriedDirection& direction) {
  out.signedNumber(direction.count);
  out.text(direction.pending);
  out.number(direction.pipeRead >= 0 ? 1 : 0);
  out.number(direction.pipePending);
  if (direction.pipeRead >= 0) {
    fds.push_back(direction.pipeRead);
    fds.push_back(direction.pipeWrite);
  }
}

Record pairRecord(const CarriedPair& pair) {
  upgrade::StateWriter out;
  Record record;
  record.fds = {pair.first, pair.second};
  out.number(static_cast<std::uint64_t>(Kind::pair));
  out.text(pair.room);
  out.signedNumber(pair.lastActivity);
  out.text(pair.firstSource.text());
  out.text(pair.secondSource.text());
  writeDirection(out, record.fds, pair.sent);
  writeDirection(out, record.fds, pair.received);
  record.bytes = out.take();
  return record;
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
    frozen.records.push_back(handshakeRecord(*slot));
    ++frozen.handshakes;
  }
  for (auto& pair : loop.pairs.all()) {
    if (auto carried = pair->freeze()) {
      frozen.records.push_back(pairRecord(*carried));
      frozen.pairs.push_back(std::move(pair));
    }
  }
  const auto executor = loop.context.get_executor();
  for (auto& room : parts.rooms.all()) {
    if (room->executor() != executor) continue;
    if (auto carried = room->freeze()) {
      frozen.records.push_back(roomRecord(*carried));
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

// The records in messages of at most maxDescriptors descriptors and about
// maxBytes bytes, each led by its count of records.
std::vector<Record> pack(const FrozenLoops& frozen, const std::vector<Record>& usage) {
  std::vector<Record> messages;
  Record current;
  std::uint64_t count = 0;
  upgrade::StateWriter body;
  const auto flush = [&] {
    if (count == 0) return;
    upgrade::StateWriter head;
    head.number(count);
    messages.push_back({head.take() + body.take(), std::move(current.fds)});
    current = {};
    count = 0;
  };
  std::vector<const std::vector<Record>*> lists;
  for (const Frozen& loop : frozen) lists.push_back(&loop.records);
  lists.push_back(&usage);
  for (const auto* list : lists) {
    for (const Record& record : *list) {
      if (current.fds.size() + record.fds.size() > upgrade::maxDescriptors ||
          body.size() + record.bytes.size() > upgrade::maxBytes - recordRoom) {
        flush();
      }
      body.text(record.bytes);
      current.fds.insert(current.fds.end(), record.fds.begin(), record.fds.end());
      ++count;
    }
  }
  flush();
  return messages;
}

void writePeriod(upgrade::StateWriter& out, const std::optional<BudgetUsage::Period>& period) {
  out.number(period ? static_cast<std::uint64_t>(period->kind) + 1 : 0);
  out.signedNumber(period ? period->start.time_since_epoch().count() : 0);
}

std::vector<Record> sourceRecords(const BudgetUsage& usage) {
  std::vector<Record> records;
  records.reserve(usage.sources.size());
  for (const auto& [key, used] : usage.sources) {
    upgrade::StateWriter out;
    out.number(static_cast<std::uint64_t>(Kind::sourceUsage));
    out.text(key.text());
    out.number(used);
    records.push_back({out.take(), {}});
  }
  return records;
}

Error sendState(int channel, int listener, const FrozenLoops& frozen, const BudgetUsage& usage,
                Clock::time_point until) {
  const auto messages = pack(frozen, sourceRecords(usage));
  const Totals totals = totalsOf(frozen);
  upgrade::StateWriter head;
  head.text(stateMagic);
  head.number(totals.handshakes);
  head.number(totals.rooms);
  head.number(totals.pairs);
  head.number(usage.sources.size());
  head.number(messages.size());
  writePeriod(head, usage.totalPeriod);
  head.number(usage.total);
  writePeriod(head, usage.perSourcePeriod);
  const auto left = [until] {
    return std::max(1ms,
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  };
  const int listenerFds[] = {listener};
  if (auto error = upgrade::send(channel, head.take(), listenerFds, left())) return error;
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

struct ReceivedHandshake {
  int fd = -1;
  bool proxyStage = false;
  std::string remote;
  AddressKey source;
  HandshakeRecord record;
};

// Everything the old process sent. The descriptors stay the messages' own
// (closed with them) until the old process has released the connections.
struct Received {
  std::vector<upgrade::Message> messages;
  int listener = -1;
  std::vector<ReceivedHandshake> handshakes;
  std::vector<CarriedRoom> rooms;
  std::vector<CarriedPair> pairs;
  BudgetUsage usage;
};

// An address as handshakeRecord and the others write it; false when it is
// not one.
bool readSource(upgrade::StateReader& in, AddressKey& into) {
  const auto key = addressKeyFromText(in.text());
  if (key) into = *key;
  return key.has_value();
}

// The descriptors of one message, taken in the order its records name them.
class Descriptors {
 public:
  explicit Descriptors(std::span<const int> fds) : fds_(fds) {}
  int next() {
    if (next_ >= fds_.size()) {
      short_ = true;
      return -1;
    }
    return fds_[next_++];
  }
  bool allTaken() const { return !short_ && next_ == fds_.size(); }

 private:
  std::span<const int> fds_;
  std::size_t next_ = 0;
  bool short_ = false;
};

CarriedDirection readDirection(upgrade::StateReader& in, Descriptors& fds) {
  CarriedDirection direction;
  direction.count = in.signedNumber();
  direction.pending = in.text();
  const bool piped = in.number() != 0;
  direction.pipePending = in.number();
  if (piped) {
    direction.pipeRead = fds.next();
    direction.pipeWrite = fds.next();
  }
  return direction;
}

bool isSocket(int fd) {
  struct stat status {};
  return fd >= 0 && ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

// A pipe holding exactly the bytes the record says, or none.
bool holds(const CarriedDirection& direction) {
  if (direction.pipeRead < 0) return direction.pending.size() <= copyBufferBytes;
  int queued = -1;
  return direction.pending.empty() && ::ioctl(direction.pipeRead, FIONREAD, &queued) == 0 &&
         static_cast<std::uint64_t>(queued) == direction.pipePending && direction.pipePending > 0;
}

// One record; false when it is not one.
bool readRecord(std::string_view bytes, Descriptors& fds, Received& received) {
  upgrade::StateReader in(bytes);
  const auto kind = static_cast<Kind>(in.number());
  switch (kind) {
    case Kind::handshake:
    case Kind::proxyHeader: {
      ReceivedHandshake handshake;
      handshake.fd = fds.next();
      handshake.proxyStage = kind == Kind::proxyHeader;
      handshake.remote = in.text();
      const bool sourced = readSource(in, handshake.source);
      handshake.record.input = in.text();
      handshake.record.written = in.number();
      if (!sourced || !isSocket(handshake.fd)) return false;
      received.handshakes.push_back(std::move(handshake));
      break;
    }
    case Kind::room: {
      CarriedRoom room;
      room.descriptor = fds.next();
      room.remote = in.text();
      const bool sourced = readSource(in, room.source);
      room.room = in.text();
      room.expiry = in.signedNumber();
      room.nextTick = in.signedNumber();
      if (!sourced || !isSocket(room.descriptor)) return false;
      received.rooms.push_back(std::move(room));
      break;
    }
    case Kind::pair: {
      CarriedPair pair;
      pair.first = fds.next();
      pair.second = fds.next();
      pair.room = in.text();
      pair.lastActivity = in.signedNumber();
      const bool sourced = readSource(in, pair.firstSource) && readSource(in, pair.secondSource);
      pair.sent = readDirection(in, fds);
      pair.received = readDirection(in, fds);
      if (!sourced || !isSocket(pair.first) || !isSocket(pair.second) || !holds(pair.sent) ||
          !holds(pair.received)) {
        return false;
      }
      received.pairs.push_back(std::move(pair));
      break;
    }
    case Kind::sourceUsage: {
      AddressKey source;
      if (!readSource(in, source)) return false;
      received.usage.sources.emplace_back(source, in.number());
      break;
    }
    default:
      return false;
  }
  return !in.failed() && in.atEnd();
}

Error readMessage(const upgrade::Message& message, Received& received) {
  upgrade::StateReader in(message.bytes);
  Descriptors fds(message.fds);
  const std::uint64_t count = in.number();
  for (std::uint64_t i = 0; i < count && !in.failed(); ++i) {
    if (!readRecord(in.text(), fds, received)) return Error("a record is not one");
  }
  if (in.failed() || !in.atEnd() || !fds.allTaken()) return Error("a message is not whole");
  return {};
}

struct Expected {
  std::uint64_t handshakes = 0;
  std::uint64_t rooms = 0;
  std::uint64_t pairs = 0;
  std::uint64_t sources = 0;
  std::uint64_t messages = 0;
};

// False when the period is not one.
bool readPeriod(upgrade::StateReader& in, std::optional<BudgetUsage::Period>& period) {
  const std::uint64_t kind = in.number();
  const std::int64_t start = in.signedNumber();
  if (kind == 0) return true;
  if (kind > static_cast<std::uint64_t>(BudgetPeriod::month) + 1) return false;
  period = BudgetUsage::Period{static_cast<BudgetPeriod>(kind - 1),
                               std::chrono::sys_days(std::chrono::days(start))};
  return true;
}

std::pair<Expected, Error> readHead(const upgrade::Message& head, Received& received) {
  upgrade::StateReader in(head.bytes);
  Expected expected;
  if (in.text() != stateMagic) return {expected, Error("not a relay's state")};
  expected.handshakes = in.number();
  expected.rooms = in.number();
  expected.pairs = in.number();
  expected.sources = in.number();
  expected.messages = in.number();
  const bool totalRead = readPeriod(in, received.usage.totalPeriod);
  received.usage.total = in.number();
  const bool perSourceRead = readPeriod(in, received.usage.perSourcePeriod);
  if (!totalRead || !perSourceRead || in.failed() || !in.atEnd() || head.fds.size() != 1 ||
      !isSocket(head.fds.front())) {
    return {expected, Error("the state's head is not whole")};
  }
  received.listener = head.fds.front();
  return {expected, Error{}};
}

Error receiveState(int channel, std::chrono::milliseconds step, Received& received) {
  auto [head, error] = upgrade::receive(channel, step);
  if (error) return error;
  auto [expected, headError] = readHead(head, received);
  received.messages.push_back(std::move(head));
  if (headError) return headError;
  for (std::uint64_t i = 0; i < expected.messages; ++i) {
    auto [message, receiveError] = upgrade::receive(channel, step);
    if (receiveError) return receiveError;
    received.messages.push_back(std::move(message));
    if (auto readError = readMessage(received.messages.back(), received)) return readError;
  }
  if (received.handshakes.size() != expected.handshakes ||
      received.rooms.size() != expected.rooms || received.pairs.size() != expected.pairs ||
      received.usage.sources.size() != expected.sources) {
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
void startAll(const HandoverParts& parts, Received& received) {
  const auto& loops = parts.loops.loops();
  std::size_t next = 0;
  const auto nextLoop = [&]() -> Loop& { return *loops[next++ % loops.size()]; };
  for (auto& handshake : received.handshakes) {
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
  for (auto& carried : received.rooms) {
    Loop& loop = nextLoop();
    auto socket = socketOf(loop, carried.descriptor);
    auto ticket = parts.admission.adopt(carried.source, false, true);
    auto room =
        std::make_shared<WaitingRoom>(Conn(std::move(socket)), std::move(ticket), carried.remote,
                                      carried.room, parts.timings, parts.rooms);
    if (!parts.rooms.adopt(room)) continue;  // a name twice: the first keeps it
    asio::post(loop.context, [room, expiry = carried.expiry, nextTick = carried.nextTick] {
      room->adopt(expiry, nextTick);
    });
  }
  for (auto& carried : received.pairs) {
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
  if (parts.budget != nullptr) parts.budget->replace(received.usage);
  startAll(parts, received);
  if (auto listenError = parts.loops.adoptListener(received.listener)) {
    ::close(received.listener);
    return listenError.wrap("upgrade: listener: ");
  }
  log::printf("Upgrade: took over from PID {}: {} waiting rooms, {} pairs, {} handshakes", oldPid,
              received.rooms.size(), received.pairs.size(), received.handshakes.size());
  return {};
}

}  // namespace relay
