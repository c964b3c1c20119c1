/*
 * Checks the frame format, a four-byte big-endian length followed by that many payload bytes, from
 * three sides: the coroutine reader and writer over an in-memory stream, the encoder, and the
 * FrameReader that is handed its bytes. Input arrives in pieces of several sizes, so a result that
 * depends on where a read ends fails for some chunk. Successful reads are also checked for how
 * much they consumed, because the bytes behind a frame belong to the relayed stream.
 */
#include "relay/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace relay {
namespace {

using namespace std::string_literals;

// A stream over fixed bytes that hands out at most `chunk` bytes per read, so
// every split point of the input can be exercised.
class ScriptedStream {
 public:
  ScriptedStream(std::string input, std::size_t chunk) : input_(std::move(input)), chunk_(chunk) {}

  awaitable<IoResult> readSome(asio::mutable_buffer buffer) {
    // Reading and peeking share copyOut and differ only in the erase below, so a peek followed by
    // a read sees the same bytes. At the end of the input zero bytes are reported and nothing is
    // erased.
    const auto result = copyOut(buffer);
    input_.erase(0, result.bytes);
    co_return result;
  }

  awaitable<IoResult> peekSome(asio::mutable_buffer buffer) { co_return copyOut(buffer); }

  awaitable<IoResult> writeAll(asio::const_buffer buffer) {
    // The chunk limit is for reads; a write takes the whole buffer and succeeds.
    written_.append(static_cast<const char*>(buffer.data()), buffer.size());
    co_return IoResult{buffer.size(), {}};
  }

  const std::string& unread() const { return input_; }
  const std::string& written() const { return written_; }

 private:
  IoResult copyOut(asio::mutable_buffer buffer) const {
    // The end is reported only after the last byte was taken, never together with data.
    if (input_.empty()) return {0, asio::error::eof};
    // With 5 bytes left, a chunk of 3 and a 4-byte buffer, successive reads give 3, then 2.
    const auto size = std::min({buffer.size(), input_.size(), chunk_});
    std::copy_n(input_.data(), size, static_cast<char*>(buffer.data()));
    return {size, {}};
  }

  std::string input_;
  std::size_t chunk_;
  std::string written_;
};

// Runs one coroutine to its end on the calling thread. io.run() returns once no work is left, so
// the future is ready by get(), which also rethrows an exception that escaped the coroutine.
template <typename T>
T runCoroutine(awaitable<T> operation) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.run();
  return result.get();
}

struct ReadCase {
  std::string name;
  std::string input;
  std::string payload;  // expected when error is empty
  std::string error;
};

class ReadFrameTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadFrameTest, ReadsOneFrameAtEverySplit) {
  const auto& c = GetParam();
  // Starts with a keep-alive byte, so a reader that went on dropping keep-alives behind the
  // payload would be caught.
  const std::string trailer = "\x01tail";
  // 4104 is more than the largest frame, 4 + 4096 bytes, so a single read could run from the
  // header into the trailer.
  for (std::size_t chunk : {1UL, 2UL, 3UL, 5UL, 4104UL}) {
    // Only successful reads are followed by bytes of the relayed stream.
    ScriptedStream stream(c.input + (c.error.empty() ? trailer : ""), chunk);
    auto [payload, error] = runCoroutine(readFrame(stream));
    EXPECT_EQ(error.message(), c.error) << "chunk " << chunk;
    // A failed read hands out no partial payload: PayloadCut delivers "ab" and still expects an
    // empty string.
    EXPECT_EQ(payload, c.error.empty() ? c.payload : "") << "chunk " << chunk;
    if (c.error.empty()) {
      EXPECT_EQ(stream.unread(), trailer) << "read past the frame";
    }
  }
}

const std::string maxPayload(4096, 'x');

// The s suffix keeps the zero bytes that would otherwise end the literal. TextLine's first four
// bytes, "GET ", read as 0x47455420, which is 1195725856. A stream that ends before the header,
// after one header byte or right after the whole header gives "EOF"; an end after two or three
// header bytes or inside the payload gives "unexpected EOF". PayloadCut splits its literal because
// \x05ab would be read as one hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFrameTest,
    testing::Values(
        ReadCase{"Ok", "\0\0\0\x02ok"s, "ok", ""},
        ReadCase{"KeepAlivesDropped", "\x01\x01\0\0\0\x02ok"s, "ok", ""},
        ReadCase{"KeepAliveInsideHeaderIsData", "\0\x01\0\0"s, "", "invalid frame length: 65536"},
        ReadCase{"KeepAliveInPayloadIsData", "\0\0\0\x02\x01\x01"s, "\x01\x01", ""},
        ReadCase{"Largest", "\0\0\x10\0"s + maxPayload, maxPayload, ""},
        ReadCase{"TooLarge", "\0\0\x10\x01"s, "", "invalid frame length: 4097"},
        ReadCase{"Zero", "\0\0\0\0"s, "", "invalid frame length: 0"},
        ReadCase{"TextLine", "GET / HTTP/1.1\r\n", "", "invalid frame length: 1195725856"},
        ReadCase{"Nothing", "", "", "EOF"}, ReadCase{"OnlyKeepAlives", "\x01\x01", "", "EOF"},
        ReadCase{"OneHeaderByte", "\0"s, "", "EOF"},
        ReadCase{"TwoHeaderBytes", "\0\0"s, "", "unexpected EOF"},
        ReadCase{"ThreeHeaderBytes", "\0\0\0"s, "", "unexpected EOF"},
        ReadCase{"HeaderOnly", "\0\0\0\x05"s, "", "EOF"},
        ReadCase{"PayloadCut",
                 "\0\0\0\x05"
                 "ab"s,
                 "", "unexpected EOF"}),
    [](const auto& testInfo) { return testInfo.param.name; });

TEST(WriteFrameTest, WritesHeaderThenPayload) {
  ScriptedStream stream("", 1);
  EXPECT_FALSE(runCoroutine(writeFrame(stream, "ok")));
  EXPECT_EQ(stream.written(), "\0\0\0\x02ok"s);
}

TEST(WriteFrameTest, LargestPayloadIsSentAndLargerIsRefusedUnsent) {
  ScriptedStream stream("", 1);
  EXPECT_FALSE(runCoroutine(writeFrame(stream, maxPayload)));
  EXPECT_EQ(stream.written().size(), 4 + maxPayload.size());

  ScriptedStream refused("", 1);
  // One byte over the limit must fail before the header goes out, or the peer would wait for a
  // payload that never comes.
  const auto error = runCoroutine(writeFrame(refused, maxPayload + "x"));
  EXPECT_EQ(error.message(), "frame too large: 4097 > 4096");
  EXPECT_TRUE(refused.written().empty());
}

TEST(EncodeFrameTest, HeaderIsTheBigEndianLength) {
  EXPECT_EQ(encodeFrame("ok"), "\0\0\0\x02ok"s);
  EXPECT_EQ(encodeFrame(maxPayload), "\0\0\x10\0"s + maxPayload);
}

// What the reader is handed, in pieces of at most `chunk` bytes, as a caller
// without a socket would: each piece is no longer than space().
struct Fed {
  FrameReader::Progress progress = FrameReader::Progress::partial;
  std::string payload;
  std::size_t used = 0;  // bytes of the input the reader took
};

// Repeats space(), copy, received() until the frame completes, its length is invalid or the input
// runs out, in which case progress is still partial.
Fed feed(FrameReader& reader, std::string_view input, std::size_t chunk) {
  Fed fed;
  while (fed.progress == FrameReader::Progress::partial && fed.used < input.size()) {
    const auto space = reader.space();
    const auto n = std::min({space.size(), chunk, input.size() - fed.used});
    std::copy_n(input.data() + fed.used, n, space.data());
    fed.used += n;
    fed.progress = reader.received(n);
  }
  // Copied out here, so the result stays valid after the caller restarts the reader.
  if (fed.progress == FrameReader::Progress::complete) fed.payload = reader.payload();
  return fed;
}

TEST(FrameReaderTest, DropsKeepAlivesItIsHandedAndStopsAtTheFrameEnd) {
  const std::string first = "\x01\x01\0\0\0\x03one"s;
  const std::string second = "\x01\0\0\0\x02\x01\x01"s;
  for (std::size_t chunk : {1UL, 2UL, 4UL, 64UL}) {
    FrameReader reader;
    const auto one = feed(reader, first + second, chunk);
    EXPECT_EQ(one.progress, FrameReader::Progress::complete) << "chunk " << chunk;
    EXPECT_EQ(one.payload, "one") << "chunk " << chunk;
    EXPECT_EQ(one.used, first.size()) << "read past the frame, chunk " << chunk;

    reader.restart();
    EXPECT_TRUE(reader.atFrameStart());
    // Starts at the second frame's first byte, which is where the first call stopped if its used
    // count was right.
    const auto two = feed(reader, second, chunk);
    EXPECT_EQ(two.payload, "\x01\x01") << "chunk " << chunk;
    EXPECT_EQ(two.used, second.size()) << "chunk " << chunk;
  }
}

TEST(FrameReaderTest, ReportsAnInvalidLengthOnceTheHeaderIsIn) {
  FrameReader reader;
  // 0x1001 is 4097. Fed byte by byte, the reader must decide on the fourth byte and leave "rest"
  // untouched.
  const auto fed = feed(reader, "\0\0\x10\x01rest"s, 1);
  EXPECT_EQ(fed.progress, FrameReader::Progress::invalidLength);
  EXPECT_EQ(fed.used, 4U);
  EXPECT_EQ(reader.lengthError().message(), "invalid frame length: 4097");
}

// A check of the text would accept the reset worded "EOF" and miss the end worded "stream ended".
TEST(FrameEndTest, CleanEndIsToldByItsCodeNotItsWording) {
  EXPECT_TRUE(isCleanEof(Error("stream ended", asio::error::eof)));
  EXPECT_TRUE(isCleanEof(Error::fromCode(asio::error::eof)));
  EXPECT_FALSE(isCleanEof(unexpectedEofError()));
  EXPECT_FALSE(isCleanEof(Error("EOF", asio::error::connection_reset)));
}

}  // namespace
}  // namespace relay
