// The records a live upgrade sends, encoded and decoded again with real
// sockets and pipes for descriptors, and what the decoder refuses.
#include "relay/handover_records.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "upgrade/channel.hpp"
#include "upgrade/state.hpp"

namespace relay::records {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// A text that does not parse fails the test by name, but still yields a default key so that the
// caller can run on.
AddressKey key(std::string_view text) {
  const auto key = addressKeyFromText(text);
  EXPECT_TRUE(key) << text;
  return key.value_or(AddressKey{});
}

// A frame as a client sends it (payloads under 256 bytes).
std::string frame(std::string_view payload) {
  // The length goes in front as four bytes, highest first, so three are zero here: "room:later"
  // has 10 characters and becomes 00 00 00 0a and then the text, 14 bytes in all.
  return std::string(3, '\0') + static_cast<char>(payload.size()) + std::string(payload);
}

// Each entry of the four lists becomes one record, so this equals the size of what recordsOf
// returns.
std::size_t recordCount(const Decoded& carried) {
  return carried.handshakes.size() + carried.rooms.size() + carried.pairs.size() +
         carried.sources.size();
}

// Encodes list by list in a fixed order: handshakes, rooms, pairs, sources. The layout within a
// message follows from it.
std::vector<Record> recordsOf(const Decoded& carried) {
  std::vector<Record> records;
  for (const auto& handshake : carried.handshakes) records.push_back(handshakeRecord(handshake));
  for (const auto& room : carried.rooms) records.push_back(roomRecord(room));
  for (const auto& pair : carried.pairs) records.push_back(pairRecord(pair));
  for (const auto& [source, used] : carried.sources) records.push_back(sourceRecord(source, used));
  return records;
}

// The packer decides how many messages the records need; finish hands over the whole list.
std::vector<Record> pack(const std::vector<Record>& records) {
  Packer packer;
  for (const Record& record : records) packer.add(record);
  return packer.finish();
}

// Adds to what `into` already holds, so decoding several messages into one Decoded gathers all
// their records.
Error decode(const Record& message, Decoded& into) {
  return readMessage(message.bytes, message.fds, into);
}

// One message holding just this record.
Error decodeAlone(const Record& record) {
  // The packer wraps the bytes in a well-formed message even when the record itself is damaged, so
  // a refusal comes from reading the record rather than its envelope.
  const auto messages = pack({record});
  Decoded ignored;
  return messages.size() == 1 ? decode(messages.front(), ignored) : Error("not one message");
}

// A named set of records; the name shows up in failure messages.
struct Case {
  const char* name;
  Decoded carried;
};

// Owns the descriptors the tests put into records. The records hold plain numbers, so the sockets
// and pipes must stay open until the test has finished decoding; the destructor closes them after
// that.
class HandoverRecords : public ::testing::Test {
 protected:
  ~HandoverRecords() override {
    for (const int fd : owned_) ::close(fd);
  }

  // One end of a connected socket pair.
  int socket() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // The other end is kept open too, so the returned socket stays connected for the whole test.
    owned_.insert(owned_.end(), {ends[0], ends[1]});
    return ends[0];
  }

  // A pipe's read and write ends, holding `bytes` bytes written and not read.
  std::pair<int, int> pipeHolding(std::size_t bytes) {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    owned_.insert(owned_.end(), {ends[0], ends[1]});
    const std::string filler(bytes, 'p');
    // Nobody reads the pipe, so the bytes must fit its capacity or this write would block. The
    // sizes used here go up to 4096.
    EXPECT_EQ(::write(ends[1], filler.data(), filler.size()), static_cast<ssize_t>(bytes));
    return {ends[0], ends[1]};
  }

  // A direction whose bytes in flight sit in a pipe. pipePending states exactly what was written,
  // because the decoder refuses a pipe that holds another amount.
  CarriedDirection piped(std::size_t bytes, std::int64_t count) {
    const auto [readEnd, writeEnd] = pipeHolding(bytes);
    return {.count = count,
            .pending = {},
            .pipeRead = readEnd,
            .pipeWrite = writeEnd,
            .pipePending = bytes};
  }

  // One case per kind of record and way it can be, then all of them in one
  // message.
  std::vector<Case> cases() {
    // The same two sockets serve all the cases. Records may share a descriptor number, since it is
    // listed again for each record that uses it.
    const int first = socket();
    const int second = socket();
    const AddressKey v4 = key("127.0.0.1");
    const AddressKey v6 = key("2001:db8:1:2::/64");
    const CarriedDirection idle{
        .count = 0, .pending = {}, .pipeRead = -1, .pipeWrite = -1, .pipePending = 0};
    // Filled to exactly copyBufferBytes, the largest pending text that decodes; a later test shows
    // that one byte more is refused.
    const CarriedDirection copied{.count = 1 << 20,
                                  .pending = std::string(copyBufferBytes, 'c'),
                                  .pipeRead = -1,
                                  .pipeWrite = -1,
                                  .pipePending = 0};
    // The length is given because the text has a NUL inside: 2 bytes, the NUL and 6 more make 9.
    // Without it the string would end after "in".
    const CarriedDirection copiedFew{.count = 12,
                                     .pending = std::string("in\0flight", 9),
                                     .pipeRead = -1,
                                     .pipeWrite = -1,
                                     .pipePending = 0};
    // Both sockets, the room and the activity time are the same in each pair, so the cases differ
    // only in their two directions and source keys.
    const auto pair = [&](CarriedDirection sent, CarriedDirection received, AddressKey firstSource,
                          AddressKey secondSource) {
      return CarriedPair{.first = first,
                         .second = second,
                         .room = "streaming",
                         .lastActivity = 123'456'789'012,
                         .sent = std::move(sent),
                         .received = std::move(received),
                         .firstSource = firstSource,
                         .secondSource = secondSource};
    };
    // The values sit at the edges of what a record can hold: an input cut in mid-frame (7 bytes,
    // the four of the length and "roo"), an empty room name, negative times, an idle direction, a
    // full copy buffer and a usage of 2^64-1.
    std::vector<Case> cases{
        {"a handshake",
         {.handshakes = {{.fd = first,
                          .proxyStage = false,
                          .remote = "127.0.0.1:40000",
                          .source = v4,
                          .record = {.input = frame("room:later").substr(0, 7), .written = 0}}}}},
        {"a handshake with its reply half written",
         {.handshakes = {{.fd = first,
                          .proxyStage = false,
                          .remote = "[::1]:40000",
                          .source = v6,
                          .record = {.input = frame("room:half"), .written = 3}}}}},
        {"a balancer's connection reading its PROXY header",
         {.handshakes = {{.fd = second,
                          .proxyStage = true,
                          .remote = "127.0.0.1:40001",
                          .source = v4,
                          .record = {.input = "PROXY TCP4 127.0.0.2", .written = 0}}}}},
        {"a PROXY header read to its end, over IPv6",
         {.handshakes = {{.fd = second,
                          .proxyStage = true,
                          .remote = "[::1]:40001",
                          .source = v6,
                          .record = {.input = "PROXY TCP6 ::2 ::1 1 2\r\n", .written = 0}}}}},
        {"a waiting room",
         {.rooms = {{.descriptor = first,
                     .remote = "127.0.0.1:40002",
                     .room = "later",
                     .expiry = 9'000'000'000,
                     .nextTick = 8'500'000'000,
                     .source = v4}}}},
        {"a waiting room over IPv6, its times before the clock's start",
         {.rooms = {{.descriptor = second,
                     .remote = "[::1]:40002",
                     .room = "",
                     .expiry = -5,
                     .nextTick = -6,
                     .source = v6}}}},
        {"a pair with nothing in flight", {.pairs = {pair(idle, idle, v4, v4)}}},
        {"a pair with copied bytes both ways, one buffer full",
         {.pairs = {pair(copied, copiedFew, v4, v6)}}},
        {"a pair with bytes in splice pipes both ways",
         {.pairs = {pair(piped(5, 70), piped(4096, 1 << 30), v6, v6)}}},
        {"a pair with a pipe one way and a copy the other",
         {.pairs = {pair(copiedFew, piped(1, 1), v6, v4)}}},
        {"budget usage per source", {.sources = {{v4, 0}, {v6, 1}, {key("127.0.0.2"), ~0ULL}}}},
    };
    // Collects the records of all the cases above, list by list, so that kinds and descriptors are
    // mixed in a single message.
    Decoded all;
    for (const Case& one : cases) {
      const Decoded& c = one.carried;
      all.handshakes.insert(all.handshakes.end(), c.handshakes.begin(), c.handshakes.end());
      all.rooms.insert(all.rooms.end(), c.rooms.begin(), c.rooms.end());
      all.pairs.insert(all.pairs.end(), c.pairs.begin(), c.pairs.end());
      all.sources.insert(all.sources.end(), c.sources.begin(), c.sources.end());
    }
    // Added after the loop, since growing the vector while iterating would invalidate `one`. It
    // must stay last: the test of cut messages takes it with back().
    cases.push_back({"all of them", std::move(all)});
    return cases;
  }

 private:
  std::vector<int> owned_;
};

TEST_F(HandoverRecords, EveryKindOfRecordDecodesAsEncoded) {
  for (const Case& one : cases()) {
    const auto messages = pack(recordsOf(one.carried));
    // Starts empty for each case, so records left from the one before cannot make the comparison
    // pass or fail.
    Decoded decoded;
    for (const Record& message : messages) {
      const Error error = decode(message, decoded);
      EXPECT_FALSE(error) << one.name << ": " << error.message();
    }
    // The messages go from the packer straight to the decoder without crossing a socket, so even
    // the descriptor numbers must come back equal.
    EXPECT_TRUE(decoded == one.carried) << one.name;
  }
}

TEST_F(HandoverRecords, RecordsSpreadOverAsManyMessagesAsTheChannelNeeds) {
  // More descriptors than one message carries, and more bytes.
  const int fd = socket();
  Decoded carried;
  // The same socket is listed 300 times. What counts toward a message's limit is the entries in
  // its list, not the distinct descriptors.
  for (int i = 0; i < 300; ++i) {
    carried.handshakes.push_back({.fd = fd,
                                  .proxyStage = false,
                                  .remote = "127.0.0.1:1",
                                  .source = key("127.0.0.1"),
                                  .record = {}});
  }
  const CarriedDirection full{.count = 0,
                              .pending = std::string(copyBufferBytes, 'x'),
                              .pipeRead = -1,
                              .pipeWrite = -1,
                              .pipePending = 0};
  // Each pair carries two full buffers, so the six together hold twelve times copyBufferBytes of
  // pending data.
  for (int i = 0; i < 6; ++i) {
    carried.pairs.push_back({.first = fd,
                             .second = fd,
                             .room = std::to_string(i),
                             .lastActivity = i,
                             .sent = full,
                             .received = full,
                             .firstSource = key("::/64"),
                             .secondSource = key("::/64")});
  }
  const auto messages = pack(recordsOf(carried));
  EXPECT_GT(messages.size(), 2U);
  Decoded decoded;
  for (const Record& message : messages) {
    // Both limits hold for each message, however the records were divided.
    EXPECT_LE(message.fds.size(), upgrade::maxDescriptors);
    EXPECT_LE(message.bytes.size(), upgrade::maxBytes);
    EXPECT_FALSE(decode(message, decoded));
  }
  // The lists are compared in order, so records split over messages must come back in the sequence
  // they were added.
  EXPECT_TRUE(decoded == carried);
}

TEST_F(HandoverRecords, TheHeadDecodesAsEncoded) {
  const int listener = socket();
  // Counted in days since the epoch. Day 19997 is the first of a month and day 20000 lies three
  // days later in the same month, so the two periods have different starts.
  const BudgetUsage::Period day{BudgetPeriod::day, sys_days(days(20000))};
  const BudgetUsage::Period month{BudgetPeriod::month, sys_days(days(19997))};
  // Covers the budgets absent, each one alone and both together, with counts from 0 up to 2^64-1.
  // The listener is set in all of them because a head without it is refused.
  const std::vector<std::pair<const char*, Head>> heads{
      {"no budget",
       {.handshakes = 1,
        .rooms = 2,
        .pairs = 3,
        .sources = 0,
        .messages = 1,
        .totalPeriod = {},
        .total = 0,
        .perSourcePeriod = {},
        .listener = listener}},
      {"nothing to hand over", {.listener = listener}},
      {"a total budget",
       {.handshakes = 0,
        .rooms = 0,
        .pairs = 7,
        .sources = 0,
        .messages = 1,
        .totalPeriod = day,
        .total = 1ULL << 40,
        .perSourcePeriod = {},
        .listener = listener}},
      {"a per-source budget",
       {.handshakes = 0,
        .rooms = 0,
        .pairs = 0,
        .sources = 70000,
        .messages = 300,
        .totalPeriod = {},
        .total = 0,
        .perSourcePeriod = month,
        .listener = listener}},
      {"both budgets",
       {.handshakes = ~0ULL,
        .rooms = 0,
        .pairs = 0,
        .sources = 2,
        .messages = 1,
        .totalPeriod = month,
        .total = 5,
        .perSourcePeriod = day,
        .listener = listener}},
  };
  for (const auto& [name, head] : heads) {
    const Record record = headRecord(head);
    // The listener travels as the head's only descriptor and not as a number in the bytes.
    EXPECT_EQ(record.fds, std::vector<int>{listener}) << name;
    const auto [decoded, error] = readHead(record.bytes, record.fds);
    EXPECT_FALSE(error) << name << ": " << error.message();
    EXPECT_TRUE(decoded == head) << name;
  }
}

// One field as the state's encoding writes it.
std::string number(std::uint64_t value) {
  // Uses the real writer, so the layout test fixes the order of the fields and leaves the encoding
  // of a single field to StateWriter. A number takes eight bytes.
  upgrade::StateWriter out;
  out.number(value);
  return out.take();
}

// A text is written as an eight-byte length followed by its bytes, so "relay-state 2" takes 8 + 13
// = 21 bytes.
std::string text(std::string_view value) {
  upgrade::StateWriter out;
  out.text(value);
  return out.take();
}

// The fields in the order processes built earlier write and read them: a
// change here breaks the upgrade between those and this one.
TEST_F(HandoverRecords, FieldsStayInTheOrderOtherBuildsExpect) {
  const int a = socket();
  const int b = socket();
  const auto pipe = pipeHolding(3);
  const AddressKey v4 = key("127.0.0.1");
  const AddressKey v6 = key("2001:db8::/64");
  // A record as the code under test encodes it, beside the bytes and descriptors spelled out by
  // hand.
  struct Layout {
    const char* name;
    Record record;
    std::string bytes;
    std::vector<int> fds;
  };
  // The leading number is the kind: 1 a handshake, 2 a room, 3 a pair, 4 a handshake in its PROXY
  // stage, 5 a source's usage. A head starts with its version instead; without budgets its five
  // counts, two periods of two numbers each and the total are ten zeros, 80 bytes. The expiry of
  // -1 is written as 2^64-1. Each direction of a pair is its count, its pending text, 1 or 0 for a
  // pipe, and the bytes in that pipe.
  const std::vector<Layout> layouts{
      {"head",
       headRecord(
           {.handshakes = 1,
            .rooms = 2,
            .pairs = 3,
            .sources = 4,
            .messages = 5,
            .totalPeriod = BudgetUsage::Period{BudgetPeriod::day, sys_days(days(19000))},
            .total = 6,
            .perSourcePeriod = BudgetUsage::Period{BudgetPeriod::month, sys_days(days(18993))},
            .listener = a}),
       text("relay-state 2") + number(1) + number(2) + number(3) + number(4) + number(5) +
           number(1) + number(19000) + number(6) + number(2) + number(18993),
       {a}},
      {"head without budgets",
       headRecord({.listener = b}),
       text("relay-state 2") + std::string(10 * 8, '\0'),
       {b}},
      {"handshake",
       handshakeRecord({.fd = a,
                        .proxyStage = false,
                        .remote = "127.0.0.1:5",
                        .source = v4,
                        .record = {.input = "in", .written = 2}}),
       number(1) + text("127.0.0.1:5") + text("127.0.0.1") + text("in") + number(2),
       {a}},
      {"PROXY stage",
       handshakeRecord({.fd = b,
                        .proxyStage = true,
                        .remote = "[::1]:5",
                        .source = v6,
                        .record = {.input = "PROXY", .written = 0}}),
       number(4) + text("[::1]:5") + text("2001:db8::/64") + text("PROXY") + number(0),
       {b}},
      {"room",
       roomRecord({.descriptor = b,
                   .remote = "r",
                   .room = "name",
                   .expiry = -1,
                   .nextTick = 7,
                   .source = v6}),
       number(2) + text("r") + text("2001:db8::/64") + text("name") + number(~0ULL) + number(7),
       {b}},
      {"pair",
       pairRecord(
           {.first = a,
            .second = b,
            .room = "p",
            .lastActivity = 9,
            .sent =
                {.count = 10, .pending = "xy", .pipeRead = -1, .pipeWrite = -1, .pipePending = 0},
            .received = {.count = 11,
                         .pending = {},
                         .pipeRead = pipe.first,
                         .pipeWrite = pipe.second,
                         .pipePending = 3},
            .firstSource = v4,
            .secondSource = v6}),
       number(3) + text("p") + number(9) + text("127.0.0.1") + text("2001:db8::/64") + number(10) +
           text("xy") + number(0) + number(0) + number(11) + text("") + number(1) + number(3),
       {a, b, pipe.first, pipe.second}},
      {"source usage", sourceRecord(v4, 12), number(5) + text("127.0.0.1") + number(12), {}},
  };
  for (const Layout& layout : layouts) {
    EXPECT_EQ(layout.record.bytes, layout.bytes) << layout.name;
    // The order matters as much as the numbers, since the bytes only say that a descriptor is
    // there: a pair lists its two sockets first, then a pipe's read and write ends.
    EXPECT_EQ(layout.record.fds, layout.fds) << layout.name;
  }
  // A message: its count of records, then each record as a text.
  const Layout& handshake = layouts[2];
  // Both are picked by position, handshake 2 and pair 5 counted from 0, so a layout inserted
  // before them shifts these indexes.
  const Layout& pair = layouts[5];
  const auto messages = pack({handshake.record, pair.record});
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].bytes, number(2) + text(handshake.bytes) + text(pair.bytes));
  // The lists are joined in record order without removing duplicates: `a` appears once for the
  // handshake and once for the pair.
  EXPECT_EQ(messages[0].fds, (std::vector<int>{a, a, b, pipe.first, pipe.second}));
}

TEST_F(HandoverRecords, ARecordCutShortOrRunningOnIsRefused) {
  for (const Case& one : cases()) {
    // Cutting is done on one record at a time, so the case with three sources and the combined one
    // are passed over.
    if (recordCount(one.carried) != 1) continue;
    const Record whole = recordsOf(one.carried).front();
    // The whole record must decode first; otherwise the refusals below would prove nothing about
    // the cut.
    ASSERT_FALSE(decodeAlone(whole)) << one.name;
    // Tries each shorter length from 0 up, with the descriptors left complete, so the missing
    // bytes are the only difference.
    for (std::size_t cut = 0; cut < whole.bytes.size(); ++cut) {
      EXPECT_TRUE(decodeAlone({whole.bytes.substr(0, cut), whole.fds})) << one.name << ", " << cut;
    }
    // A single byte left over after the last field is enough for a refusal.
    EXPECT_TRUE(decodeAlone({whole.bytes + '\0', whole.fds})) << one.name;
  }
}

TEST_F(HandoverRecords, AMessageCutShortOrRunningOnIsRefused) {
  // The last case holds all the kinds of record, and it has to fit one message for the cuts below
  // to cover them.
  const auto messages = pack(recordsOf(cases().back().carried));
  ASSERT_EQ(messages.size(), 1U);
  const Record& whole = messages.front();
  Decoded ignored;
  // The step grows with the position to keep a long message affordable: each length up to 512 is
  // tried, then from 512 on each second one, and from 1024 on each third.
  for (std::size_t cut = 0; cut < whole.bytes.size(); cut += 1 + cut / 512) {
    EXPECT_TRUE(decode({whole.bytes.substr(0, cut), whole.fds}, ignored)) << cut;
  }
  // Eight zero bytes are a complete number, so this is a well-formed field that the message's
  // record count does not account for.
  EXPECT_TRUE(decode({whole.bytes + std::string(8, '\0'), whole.fds}, ignored));
}

TEST_F(HandoverRecords, DescriptorsOtherThanTheRecordsNameAreRefused) {
  const int a = socket();
  const int b = socket();
  const auto five = pipeHolding(5);
  // Used with a stated amount of 0, so the numbers agree and the refusal is about the pipe being
  // empty.
  const auto empty = pipeHolding(0);
  const AddressKey source = key("127.0.0.1");
  // The smallest handshake that decodes, with the descriptor as the only thing to vary.
  const auto handshake = [&](int fd) {
    return handshakeRecord(
        {.fd = fd, .proxyStage = false, .remote = "r", .source = source, .record = {}});
  };
  // Puts the pipe into the sent direction only and lets `pending` state an amount other than the
  // pipe really holds. `copied` adds pending text beside the pipe, which a direction may not have.
  const auto pipedPair = [&](std::pair<int, int> pipe, std::uint64_t pending,
                             std::string copied = {}) {
    return pairRecord({.first = a,
                       .second = b,
                       .room = "r",
                       .lastActivity = 0,
                       .sent = {.count = 0,
                                .pending = std::move(copied),
                                .pipeRead = pipe.first,
                                .pipeWrite = pipe.second,
                                .pipePending = pending},
                       .received = {},
                       .firstSource = source,
                       .secondSource = source});
  };
  // Swaps the descriptor list and leaves the bytes alone, so the two no longer agree.
  const auto withFds = [](Record record, std::vector<int> fds) {
    record.fds = std::move(fds);
    return record;
  };
  // The bytes are well formed in each case; what is wrong is the descriptors or what they hold.
  // The pipe with 5 bytes is described as holding 4 and then 6, so the decoder has to compare the
  // stated amount with the pipe itself. Descriptor 1 << 20 is a number far above those the test
  // opens.
  const std::vector<std::pair<const char*, Record>> cases{
      {"one descriptor more", withFds(handshake(a), {a, b})},
      {"one descriptor fewer", withFds(handshake(a), {})},
      {"a pipe for a socket", handshake(five.first)},
      {"a closed descriptor", handshake(1 << 20)},
      {"a pair's pipe missing", withFds(pipedPair(five, 5), {a, b, five.first})},
      {"a pipe holding more than it says", pipedPair(five, 4)},
      {"a pipe holding less than it says", pipedPair(five, 6)},
      {"an empty pipe", pipedPair(empty, 0)},
      {"copied bytes beside a pipe", pipedPair(five, 5, "x")},
      {"more copied bytes than a buffer holds",
       pairRecord({.first = a,
                   .second = b,
                   .room = "r",
                   .lastActivity = 0,
                   .sent = {.count = 0,
                            .pending = std::string(copyBufferBytes + 1, 'x'),
                            .pipeRead = -1,
                            .pipeWrite = -1,
                            .pipePending = 0},
                   .received = {},
                   .firstSource = source,
                   .secondSource = source})},
  };
  // The same builders with matching values are accepted, so each refusal below comes from the one
  // thing changed.
  ASSERT_FALSE(decodeAlone(handshake(a)));
  ASSERT_FALSE(decodeAlone(pipedPair(five, 5)));
  for (const auto& [name, record] : cases) EXPECT_TRUE(decodeAlone(record)) << name;
}

// A handshake's record with these kind and address texts.
Record forged(std::uint64_t kind, std::string_view source, int fd) {
  // Writes the fields by hand in the order of a handshake record: kind, remote, source, input,
  // written. This gets kinds and address texts into a record that the encoder would not be asked
  // for.
  upgrade::StateWriter out;
  out.number(kind);
  out.text("127.0.0.1:1");
  out.text(source);
  out.text("");
  out.number(0);
  return {out.take(), {fd}};
}

TEST_F(HandoverRecords, UnknownKindsAndAddressesNotAsWrittenAreRefused) {
  const int fd = socket();
  AddressKey hostHalf = key("2001:db8::/64");
  // A /64 key covers the first 8 of the 16 address bytes, so a value in the last byte makes a key
  // that its own text form cannot carry.
  hostHalf.bytes[15] = 1;
  // The kinds in use run from 1 to 5, so 0 and 6 lie just outside. An address has to be spelled
  // exactly as the encoder writes it, so other spellings of the same one are refused as well. The
  // text with a NUL is given its length, 9 + 1 + 1 = 11, to keep what follows the NUL.
  const std::vector<std::pair<const char*, Record>> cases{
      {"kind 0", forged(0, "127.0.0.1", fd)},
      {"kind 6", forged(6, "127.0.0.1", fd)},
      {"kind 2^64-1", forged(~0ULL, "127.0.0.1", fd)},
      {"no address", forged(1, "", fd)},
      {"a host name", forged(1, "localhost", fd)},
      {"IPv4 with a prefix", forged(1, "127.0.0.1/64", fd)},
      {"IPv4 with a leading zero", forged(1, "127.0.0.01", fd)},
      {"IPv6 without its prefix", forged(4, "2001:db8::", fd)},
      {"IPv6 in capitals", forged(4, "2001:DB8::/64", fd)},
      {"IPv6 with a scope", forged(4, "fe80::%1/64", fd)},
      {"an address with a NUL inside", forged(1, std::string_view("127.0.0.1\0x", 11), fd)},
      {"IPv6 with its host half",
       handshakeRecord(
           {.fd = fd, .proxyStage = false, .remote = "r", .source = hostHalf, .record = {}})},
  };
  // The same forged record decodes with a valid kind and address, for both handshake kinds used
  // below.
  ASSERT_FALSE(decodeAlone(forged(1, "127.0.0.1", fd)));
  ASSERT_FALSE(decodeAlone(forged(4, "2001:db8::/64", fd)));
  for (const auto& [name, record] : cases) EXPECT_TRUE(decodeAlone(record)) << name;
}

TEST_F(HandoverRecords, AHeadCutShortOfAnotherVersionOrWithoutItsListenerIsRefused) {
  const int listener = socket();
  // Only the read end is used below, as an open descriptor that is no listener.
  const auto [pipeRead, pipeWrite] = pipeHolding(1);
  // Both periods are present, so the cuts also fall inside the fields of a budget.
  const Head head{.handshakes = 1,
                  .rooms = 1,
                  .pairs = 1,
                  .sources = 1,
                  .messages = 1,
                  .totalPeriod = BudgetUsage::Period{},
                  .total = 1,
                  .perSourcePeriod = BudgetUsage::Period{},
                  .listener = listener};
  const Record whole = headRecord(head);
  // readHead returns the head and an error; an error that is set means refusal.
  const auto refused = [](const std::string& bytes, std::vector<int> fds) {
    return static_cast<bool>(readHead(bytes, fds).second);
  };
  ASSERT_FALSE(refused(whole.bytes, whole.fds));
  // The cuts run through the version text as well as the numbers after it.
  for (std::size_t cut = 0; cut < whole.bytes.size(); ++cut) {
    EXPECT_TRUE(refused(whole.bytes.substr(0, cut), whole.fds)) << cut;
  }
  EXPECT_TRUE(refused(whole.bytes + '\0', whole.fds));
  EXPECT_TRUE(refused(whole.bytes, {}));
  EXPECT_TRUE(refused(whole.bytes, {listener, listener}));
  EXPECT_TRUE(refused(whole.bytes, {pipeRead}));

  // The same fields under another version's text, or a period of no kind.
  const std::string fields = whole.bytes.substr(8 + version.size());
  // Each is written as a proper text with its own length, followed by the unchanged fields, so
  // only the version differs. The one with a trailing space shows that the whole text must match,
  // not just its beginning.
  for (const std::string_view other : {"relay-state 1", "relay-state 3", "relay-state 2 ", ""}) {
    upgrade::StateWriter out;
    out.text(other);
    EXPECT_TRUE(refused(out.take() + fields, whole.fds)) << other;
  }
  // Numbered from 0 after the version: five counts take 0 to 4, then the total's period kind is 5,
  // its start 6, the total 7 and the per-source kind 8.
  for (const std::size_t field : {5U, 8U}) {  // the total's period, the per-source one
    std::string bytes = whole.bytes;
    // Overwrites the first of the field's eight bytes. With a 13-character version, field 5 starts
    // at byte 8 + 13 + 40 = 61 and field 8 at byte 85. The kinds in use are 1 for a day and 2 for
    // a month.
    bytes[8 + version.size() + 8 * field] = 3;
    EXPECT_TRUE(refused(bytes, whole.fds)) << field;
  }
}

}  // namespace
}  // namespace relay::records
