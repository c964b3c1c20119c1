// Forwarding in the kernel between real loopback sockets: each test plays the
// relay, holding the middle two sockets of a pair, A <-> first | second <-> B.
#include "kernel_forwarding.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace relay::test {
namespace {

using namespace std::chrono_literals;

// A fixed seed gives the same bytes on every run, so a mismatch can be reproduced. Distinct seeds
// keep the two directions and the chunks apart.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (auto& byte : data) byte = static_cast<char>(generator());
  return data;
}

// Sole owner of a descriptor: declaring the moves rules out copies. -1 stands for empty, so a
// second reset() or the destructor after a move closes nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // The old descriptor is closed before the new one is taken. Pair's constructor fills its
    // members through this assignment.
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // sin_port stays 0, so the kernel picks a free port. getsockname then stores the chosen one in
    // addr_, which connection() needs.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 1024), 0);
    socklen_t size = sizeof addr_;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr_), &size);
  }
  // A connected socket and its accepted end.
  std::pair<Fd, Fd> connection() const {
    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    // The kernel finishes the handshake against the listen backlog, so one thread can connect
    // first and accept afterwards without blocking itself.
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_), 0);
    return {std::move(client), Fd(::accept(fd_.get(), nullptr, nullptr))};
  }

 private:
  Fd fd_;
  sockaddr_in addr_{};
};

// The two clients and the relay's two sockets between them.
struct Pair {
  explicit Pair(const Listener& listener) {
    std::tie(a, first) = listener.connection();
    std::tie(b, second) = listener.connection();
  }
  Fd a, first, second, b;
};

void sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; a SIGPIPE would end the whole test
    // process.
    const ssize_t sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    // A failed ASSERT returns from this function alone; the calling test carries on with the
    // failure recorded.
    ASSERT_GT(sent, 0) << std::strerror(errno);
    done += static_cast<std::size_t>(sent);
  }
}

// Up to size bytes, fewer if the stream ends or nothing comes for a while.
std::string receive(int fd, std::size_t size, std::chrono::milliseconds quiet = 5s) {
  std::string data(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    pollfd waiting{fd, POLLIN, 0};
    // The limit starts anew with each poll, so it bounds the silence between arrivals and not the
    // whole call. A timeout (0) and an error (-1) both end the loop with what has come so far.
    if (::poll(&waiting, 1, static_cast<int>(quiet.count())) <= 0) break;
    const ssize_t got = ::recv(fd, data.data() + done, size - done, 0);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  data.resize(done);
  return data;
}

// Polls for POLLRDHUP without POLLIN, so unread bytes do not wake it. The kernel reports POLLHUP
// and POLLERR unasked; the events argument selects which of the results count as an end.
bool endsWithin(int fd, short events, std::chrono::milliseconds limit) {
  pollfd waiting{fd, POLLRDHUP, 0};
  return ::poll(&waiting, 1, static_cast<int>(limit.count())) == 1 &&
         (waiting.revents & events) != 0;
}

class KernelForwardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelForwardingSetup setup;
    setup.maxPairs = 64;
    auto [loaded, error] = KernelForwarding::load(setup);
    // A skip in SetUp also keeps the test body from running, so no test sees a null kernel.
    if (error) GTEST_SKIP() << "kernel forwarding unavailable here: " << error.message();
    kernel = std::move(loaded);
  }

  // As the relay would: a hand-over that a steady stream kept from
  // completing is tried again shortly.
  KernelForwarding::PairId add(const Pair& pair) {
    // The id is kept even when add reports an error, because resume needs it to carry on with the
    // same hand-over.
    auto [id, error] = kernel->add(pair.first.get(), pair.second.get());
    while (error && error.code() == std::errc::resource_unavailable_try_again) {
      std::this_thread::sleep_for(1ms);
      error = kernel->resume(id);
    }
    EXPECT_FALSE(error) << error.message();
    return id;
  }

  Listener listener;
  std::unique_ptr<KernelForwarding> kernel;
};

TEST_F(KernelForwardingTest, BytesWaitingBeforeTheHandOverComeFirstAndInOrder) {
  Pair pair(listener);
  // Both sends finish before add() runs, with nobody reading, so these bytes have to fit in the
  // socket buffers.
  const auto earlyA = randomBytes(100000, 1), earlyB = randomBytes(3000, 2);
  sendAll(pair.a.get(), earlyA);
  sendAll(pair.b.get(), earlyB);
  // A keeps sending while the pair is handed over.
  std::vector<std::string> chunks;
  // Sizes run from 1000 to 1399 and each chunk has its own seed, so a lost, repeated or swapped
  // chunk changes the result. Together they make 479800 bytes on top of the first 100000.
  for (unsigned i = 0; i < 400; ++i) chunks.push_back(randomBytes(1000 + i, 100 + i));
  std::thread streaming([&] {
    for (const auto& chunk : chunks) sendAll(pair.a.get(), chunk);
  });
  add(pair);
  streaming.join();
  std::string expected = earlyA;
  for (const auto& chunk : chunks) expected += chunk;
  EXPECT_EQ(receive(pair.b.get(), expected.size()), expected);
  EXPECT_EQ(receive(pair.a.get(), earlyB.size()), earlyB);
  // A client that asked right behind the hand-over gets its answer.
  sendAll(pair.b.get(), "request");
  EXPECT_EQ(receive(pair.a.get(), 7), "request");
}

TEST_F(KernelForwardingTest, CountsAreExactPerSocket) {
  Pair pair(listener);
  sendAll(pair.a.get(), "early");
  const auto id = add(pair);
  const auto toB = randomBytes(3 << 20, 3), toA = randomBytes(12345, 4);
  // 3 MiB can exceed what the buffers hold, so the send runs beside the receive below; in a single
  // thread it could block for good.
  std::thread sending([&] { sendAll(pair.a.get(), toB); });
  sendAll(pair.b.get(), toA);
  EXPECT_EQ(receive(pair.b.get(), 5 + toB.size()), "early" + toB);
  EXPECT_EQ(receive(pair.a.get(), toA.size()), toA);
  sending.join();
  const auto counts = kernel->counts(id);
  // The five bytes of "early" count although they arrived before the hand-over: 5 + 3145728 =
  // 3145733.
  EXPECT_EQ(counts.first, 5 + toB.size());
  EXPECT_EQ(counts.second, toA.size());
}

TEST_F(KernelForwardingTest, ClientThatClosesWithBytesInFlightHasThemAllDelivered) {
  Pair pair(listener);
  const auto id = add(pair);
  const auto data = randomBytes(1 << 20, 5);
  sendAll(pair.a.get(), data);
  // Closing A queues the end of the stream behind the bytes already sent.
  pair.a.reset();
  // The relay sees the end itself and passes it on once the bytes are out.
  EXPECT_TRUE(endsWithin(pair.first.get(), POLLRDHUP, 5s));
  EXPECT_EQ(receive(pair.b.get(), data.size()), data);
  EXPECT_EQ(kernel->counts(id).first, data.size());
  kernel->remove(id);
  ::shutdown(pair.second.get(), SHUT_WR);
  EXPECT_EQ(receive(pair.b.get(), 1), "");
}

TEST_F(KernelForwardingTest, ReceiverThatGoesAwayMidStreamIsSeenByTheRelay) {
  Pair pair(listener);
  const auto id = add(pair);
  std::thread sending([&] {
    const auto chunk = randomBytes(65536, 6);
    for (int i = 0; i < 64; ++i) {
      // MSG_DONTWAIT keeps this thread from blocking once B stops reading, so the join below
      // returns. A full buffer (EAGAIN) just uses up one of the 64 rounds; another error ends the
      // loop.
      if (::send(pair.a.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN)
        break;
    }
  });
  // Reading a little first makes sure the stream is flowing before B goes away.
  receive(pair.b.get(), 1000);
  pair.b.reset();
  sending.join();
  // Closing a socket with unread bytes makes Linux send a reset, so an error or hang-up counts
  // here as well as a plain end.
  EXPECT_TRUE(endsWithin(pair.second.get(), POLLRDHUP | POLLHUP | POLLERR, 5s));
  kernel->remove(id);
  EXPECT_EQ(kernel->pairs(), 0u);
}

TEST_F(KernelForwardingTest, StalledReceiverHoldsTheSenderBackAndLosesNothing) {
  Pair pair(listener);
  const auto id = add(pair);
  // B reads nothing while A pushes without blocking until the kernel stops
  // taking bytes (or a ceiling that says it never did).
  const std::size_t ceiling = 256u << 20;
  const auto chunk = randomBytes(65536, 7);
  std::size_t pushed = 0;
  // Gives up after 50 refusals in a row, about 500 ms without progress. A send that gets through
  // sets the count back to 0.
  for (int quietRounds = 0; pushed < ceiling && quietRounds < 50;) {
    // Continues inside the chunk after a short send, so the stream stays an exact repeat of it.
    // With 65636 bytes pushed, from is 100 and the next send offers 65436.
    const std::size_t from = pushed % chunk.size();
    const ssize_t sent =
        ::send(pair.a.get(), chunk.data() + from, chunk.size() - from, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      pushed += static_cast<std::size_t>(sent);
      quietRounds = 0;
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    ++quietRounds;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(pushed, ceiling) << "the sender was never held back";
  std::cout << "bytes taken while the receiver stalled: " << pushed << "\n";

  std::string got;
  // B has to drain while the loop below resumes the pair; without a reader the held bytes could
  // not move on.
  std::thread reading([&] { got = receive(pair.b.get(), pushed); });
  // The relay's part: a held socket turns readable; resume once the partner
  // can take more.
  while (kernel->counts(id).first < pushed) {
    pollfd held{pair.first.get(), POLLIN, 0};
    ::poll(&held, 1, 10);
    const auto error = kernel->resume(id);
    // Trying again is an expected answer while the partner is still full, so the loop simply comes
    // round once more.
    EXPECT_TRUE(!error || error.code() == std::errc::resource_unavailable_try_again)
        << error.message();
  }
  reading.join();
  ASSERT_EQ(got.size(), pushed);
  // Compares piece by piece against the repeated chunk; the last piece may be shorter. The size
  // check above keeps the offsets in range.
  for (std::size_t at = 0; at < pushed; at += chunk.size()) {
    const auto size = std::min(chunk.size(), pushed - at);
    ASSERT_EQ(got.compare(at, size, chunk, 0, size), 0) << "at " << at;
  }
  // The loop above ends at pushed or beyond, so this equality is what catches counting too much.
  EXPECT_EQ(kernel->counts(id).first, pushed);
}

TEST(KernelForwardingScale, ThousandsOfPairsAddedAndRemovedFreeTheirSlotsAndDescriptors) {
  constexpr std::uint32_t pairCount = 2000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Four sockets per pair plus 256 spare makes 8256 descriptors. The soft limit is raised that far
  // if the hard limit allows it.
  limit.rlim_cur =
      std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4 * pairCount + 256));
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4 * pairCount + 256) GTEST_SKIP() << "too few descriptors allowed";
  KernelForwardingSetup setup;
  setup.maxPairs = pairCount;
  auto [kernel, error] = KernelForwarding::load(setup);
  if (error) GTEST_SKIP() << "kernel forwarding unavailable here: " << error.message();
  Listener listener;
  // The iterator's own descriptor shows up in both counts, so it cancels out in the comparison at
  // the end.
  auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  const auto before = openDescriptors();
  // The second round needs the slots of the first: with room for exactly 2000 pairs, one slot not
  // given back would make an add fail.
  for (int round = 0; round < 2; ++round) {
    std::vector<Pair> pairs;
    std::vector<KernelForwarding::PairId> ids;
    for (std::uint32_t i = 0; i < pairCount; ++i) {
      // Growth of the vector moves the Pairs, but the descriptor numbers stay the same, so pairs
      // already added are unaffected.
      pairs.emplace_back(listener);
      auto [id, addError] = kernel->add(pairs.back().first.get(), pairs.back().second.get());
      ASSERT_FALSE(addError) << "pair " << i << ": " << addError.message();
      ids.push_back(id);
    }
    EXPECT_TRUE(kernel->add(pairs[0].first.get(), pairs[0].second.get()).second)
        << "beyond the capacity";
    // Every 97th pair is tried, 21 of the 2000, from 0 to 1940.
    for (std::uint32_t i = 0; i < pairCount; i += 97) {
      sendAll(pairs[i].a.get(), "ping");
      EXPECT_EQ(receive(pairs[i].b.get(), 4), "ping") << "pair " << i;
    }
    for (auto id : ids) kernel->remove(id);
    EXPECT_EQ(kernel->pairs(), 0u);
    for (auto& pair : pairs) {
      pair.first.reset();
      pair.second.reset();
      EXPECT_EQ(receive(pair.a.get(), 1, 2s), "");
    }
  }
  // The client ends close with the vector at the end of each round, so the count must be back
  // where it began.
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace relay::test
