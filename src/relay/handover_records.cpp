/*
 * Turns frozen connections and budget usage into byte strings with descriptors beside them, and
 * turns those back into structs. Each write function has a read counterpart that takes the same
 * fields in the same order, since nothing in the bytes names a field; a change to one needs the
 * same change to the other and a new version text. Packer gathers finished records into messages,
 * and readMessage walks such a message, handing each record to the reader its leading kind
 * selects. One Descriptors cursor runs through all records of a message, so descriptors match
 * records purely by position.
 */
#include "relay/handover_records.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "upgrade/channel.hpp"

namespace relay::records {
namespace {

using upgrade::StateReader;
using upgrade::StateWriter;

// These values travel between processes, so a number once used has to keep its meaning; a new kind
// takes a new one.
enum class Kind : std::uint64_t {
  handshake = 1,
  room = 2,
  pair = 3,
  proxyHeader = 4,  // a balancer's connection still reading its PROXY header
  sourceUsage = 5,  // one source address's budget usage
};

// Room left in a message for one more record; a pair's record is the
// largest, with two copy buffers' worth of bytes read and not yet written.
constexpr std::size_t recordRoom = 40 * 1024;

// The descriptors of one message, taken in the order its records name them.
class Descriptors {
 public:
  explicit Descriptors(std::span<const int> fds) : fds_(fds) {}
  int next() {
    if (next_ >= fds_.size()) {
      // Remembered because the position alone would hide it: with one descriptor and two calls,
      // next_ equals the size, yet a record went without.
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

bool isSocket(int fd) {
  struct stat status {};
  // fstat fails on a number that is not an open descriptor, so that is refused along with files
  // and pipes.
  return fd >= 0 && ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

// The reader took all of a record's bytes and no more.
bool whole(const StateReader& in) { return !in.failed() && in.atEnd(); }

// An address as AddressKey::text writes it; false when it is not one.
bool readSource(StateReader& in, AddressKey& into) {
  const auto key = addressKeyFromText(in.text());
  if (key) into = *key;
  return key.has_value();
}

void writePeriod(StateWriter& out, const std::optional<BudgetUsage::Period>& period) {
  // Shifted by one so that 0 can mean no period. The start follows even then, as 0, which keeps
  // the field count fixed.
  out.number(period ? static_cast<std::uint64_t>(period->kind) + 1 : 0);
  out.signedNumber(period ? period->start.time_since_epoch().count() : 0);
}

// False when the period is not one.
bool readPeriod(StateReader& in, std::optional<BudgetUsage::Period>& period) {
  const std::uint64_t kind = in.number();
  const std::int64_t start = in.signedNumber();
  if (kind == 0) return true;
  // Checked before the cast below, so only values up to month become a BudgetPeriod; a period
  // added after month must raise this bound.
  if (kind > static_cast<std::uint64_t>(BudgetPeriod::month) + 1) return false;
  period = BudgetUsage::Period{static_cast<BudgetPeriod>(kind - 1),
                               std::chrono::sys_days(std::chrono::days(start))};
  return true;
}

}  // namespace

Record headRecord(const Head& head) {
  StateWriter out;
  out.text(version);
  out.number(head.handshakes);
  out.number(head.rooms);
  out.number(head.pairs);
  out.number(head.sources);
  out.number(head.messages);
  writePeriod(out, head.totalPeriod);
  out.number(head.total);
  writePeriod(out, head.perSourcePeriod);
  return {out.take(), {head.listener}};
}

std::pair<Head, Error> readHead(std::string_view bytes, std::span<const int> fds) {
  StateReader in(bytes);
  Head head;
  // Read before anything else, because the fields after it have a known layout only under this
  // version.
  if (in.text() != version) return {head, Error("not a relay's state")};
  head.handshakes = in.number();
  head.rooms = in.number();
  head.pairs = in.number();
  head.sources = in.number();
  head.messages = in.number();
  const bool totalRead = readPeriod(in, head.totalPeriod);
  head.total = in.number();
  const bool perSourceRead = readPeriod(in, head.perSourcePeriod);
  if (!totalRead || !perSourceRead || !whole(in) || fds.size() != 1 || !isSocket(fds.front())) {
    return {head, Error("the state's head is not whole")};
  }
  head.listener = fds.front();
  return {head, Error{}};
}

Record handshakeRecord(const CarriedHandshake& handshake) {
  StateWriter out;
  // The stage has no field of its own: the kind carries it, and readHandshake sets proxyStage back
  // from the kind.
  out.number(
      static_cast<std::uint64_t>(handshake.proxyStage ? Kind::proxyHeader : Kind::handshake));
  out.text(handshake.remote);
  out.text(handshake.source.text());
  out.text(handshake.record.input);
  out.number(handshake.record.written);
  return {out.take(), {handshake.fd}};
}

namespace {

bool readHandshake(StateReader& in, Kind kind, Descriptors& fds, Decoded& into) {
  CarriedHandshake handshake;
  handshake.fd = fds.next();
  handshake.proxyStage = kind == Kind::proxyHeader;
  handshake.remote = in.text();
  const bool sourced = readSource(in, handshake.source);
  handshake.record.input = in.text();
  handshake.record.written = in.number();
  // Checked before the push, so a refused record leaves nothing in the result. A missing
  // descriptor arrives here as -1, which isSocket rejects.
  if (!sourced || !whole(in) || !isSocket(handshake.fd)) return false;
  into.handshakes.push_back(std::move(handshake));
  return true;
}

}  // namespace

Record roomRecord(const CarriedRoom& room) {
  StateWriter out;
  out.number(static_cast<std::uint64_t>(Kind::room));
  out.text(room.remote);
  out.text(room.source.text());
  out.text(room.room);
  out.signedNumber(room.expiry);
  out.signedNumber(room.nextTick);
  return {out.take(), {room.descriptor}};
}

namespace {

bool readRoom(StateReader& in, Descriptors& fds, Decoded& into) {
  CarriedRoom room;
  room.descriptor = fds.next();
  room.remote = in.text();
  const bool sourced = readSource(in, room.source);
  room.room = in.text();
  room.expiry = in.signedNumber();
  room.nextTick = in.signedNumber();
  if (!sourced || !whole(in) || !isSocket(room.descriptor)) return false;
  into.rooms.push_back(std::move(room));
  return true;
}

void writeDirection(StateWriter& out, std::vector<int>& fds, const CarriedDirection& direction) {
  out.signedNumber(direction.count);
  out.text(direction.pending);
  // Tells the reader whether to take two more descriptors for this direction, the read end first.
  out.number(direction.pipeRead >= 0 ? 1 : 0);
  out.number(direction.pipePending);
  if (direction.pipeRead >= 0) {
    fds.push_back(direction.pipeRead);
    fds.push_back(direction.pipeWrite);
  }
}

CarriedDirection readDirection(StateReader& in, Descriptors& fds) {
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

// A pipe holding exactly the bytes the record says, or none.
bool holds(const CarriedDirection& direction) {
  // A pipe announced without a descriptor left also has -1 here and passes as no pipe; the message
  // is still refused, because allTaken is then false.
  if (direction.pipeRead < 0) return direction.pending.size() <= copyBufferBytes;
  int queued = -1;
  // With a pipe, the unwritten bytes sit in it and not in pending. FIONREAD asks the kernel how
  // many are queued, and an empty pipe is refused even when the record says 0.
  return direction.pending.empty() && ::ioctl(direction.pipeRead, FIONREAD, &queued) == 0 &&
         static_cast<std::uint64_t>(queued) == direction.pipePending && direction.pipePending > 0;
}

}  // namespace

Record pairRecord(const CarriedPair& pair) {
  StateWriter out;
  Record record;
  // The sockets go first, as writeDirection appends after them. With a pipe only for received, the
  // list is first, second, pipe read end, pipe write end: four descriptors, or six with both
  // pipes.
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

namespace {

bool readPair(StateReader& in, Descriptors& fds, Decoded& into) {
  CarriedPair pair;
  pair.first = fds.next();
  pair.second = fds.next();
  pair.room = in.text();
  pair.lastActivity = in.signedNumber();
  // A bad first source leaves the second unread and the later fields out of step, which is
  // harmless since sourced already refuses the record.
  const bool sourced = readSource(in, pair.firstSource) && readSource(in, pair.secondSource);
  pair.sent = readDirection(in, fds);
  pair.received = readDirection(in, fds);
  if (!sourced || !whole(in) || !isSocket(pair.first) || !isSocket(pair.second) ||
      !holds(pair.sent) || !holds(pair.received)) {
    return false;
  }
  into.pairs.push_back(std::move(pair));
  return true;
}

}  // namespace

Record sourceRecord(const AddressKey& source, std::uint64_t used) {
  StateWriter out;
  out.number(static_cast<std::uint64_t>(Kind::sourceUsage));
  out.text(source.text());
  out.number(used);
  return {out.take(), {}};
}

namespace {

bool readSourceUsage(StateReader& in, Decoded& into) {
  AddressKey source;
  if (!readSource(in, source)) return false;
  const std::uint64_t used = in.number();
  if (!whole(in)) return false;
  into.sources.emplace_back(source, used);
  return true;
}

// One record; false when it is not one.
bool readRecord(std::string_view bytes, Descriptors& fds, Decoded& into) {
  StateReader in(bytes);
  const auto kind = static_cast<Kind>(in.number());
  switch (kind) {
    case Kind::handshake:
    case Kind::proxyHeader:
      return readHandshake(in, kind, fds, into);
    case Kind::room:
      return readRoom(in, fds, into);
    case Kind::pair:
      return readPair(in, fds, into);
    case Kind::sourceUsage:
      return readSourceUsage(in, into);
  }
  // Reached by any number outside the enum, such as a kind this build does not know.
  return false;
}

}  // namespace

// Tests the limits before appending, so a record's bytes and descriptors always land in the same
// message. A record too big for the threshold is not refused: it starts a message of its own.
void Packer::add(const Record& record) {
  if (fds_.size() + record.fds.size() > upgrade::maxDescriptors ||
      body_.size() + record.bytes.size() > upgrade::maxBytes - recordRoom) {
    flush();
  }
  body_.text(record.bytes);
  fds_.insert(fds_.end(), record.fds.begin(), record.fds.end());
  ++count_;
}

void Packer::flush() {
  // Keeps empty messages out, for instance when the very first record already exceeds the
  // threshold or nothing was added.
  if (count_ == 0) return;
  StateWriter head;
  head.number(count_);
  // The count goes in front but is known only once the message closes, hence a separate writer.
  messages_.push_back({head.take() + body_.take(), std::move(fds_)});
  fds_ = {};
  count_ = 0;
}

std::vector<Record> Packer::finish() {
  // Closes the last, partly filled message, which add alone would leave behind.
  flush();
  return std::exchange(messages_, {});
}

Error readMessage(std::string_view bytes, std::span<const int> fds, Decoded& into) {
  StateReader in(bytes);
  Descriptors taken(fds);
  const std::uint64_t count = in.number();
  // An unreadable count skips the loop and is reported below. Records decoded before a bad one
  // stay in the result, so after an error the caller has to discard it.
  for (std::uint64_t i = 0; i < count && !in.failed(); ++i) {
    if (!readRecord(in.text(), taken, into)) return Error("a record is not one");
  }
  if (!whole(in) || !taken.allTaken()) return Error("a message is not whole");
  return {};
}

}  // namespace relay::records
