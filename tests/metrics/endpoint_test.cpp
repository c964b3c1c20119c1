// The HTTP endpoint over loopback: its three answers, HEAD, requests that are
// malformed, too large or too slow, and the bounds on its connections.
#include "metrics/endpoint.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http.hpp"
#include "support/raw_client.hpp"

namespace relay::metrics {
namespace {

using test::httpBody;
using test::httpExchange;
using test::httpGet;

class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest() {
    registry_.add([](Exposition& out) { out.counter("probe_total", "A probe.", 5); });
    EXPECT_FALSE(endpoint_.listen("127.0.0.1:0"));
    endpoint_.start();
  }

  int port() const { return endpoint_.port(); }

  Registry registry_;
  Endpoint endpoint_{registry_, EndpointTimings{300ms}};
};

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST_F(EndpointTest, MetricsHealthAndEverythingElse) {
  const auto metrics = httpGet(port(), "/metrics");
  EXPECT_EQ(statusLine(metrics), "HTTP/1.1 200 OK");
  EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  EXPECT_EQ(httpBody(metrics), registry_.render());

  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /metricsx HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
       "HTTP/1.1 404 Not Found"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusLine(httpExchange(port(), c.request)), c.status) << c.request.substr(0, 40);
  }
  EXPECT_EQ(httpBody(httpGet(port(), "/healthz")), "ok");

  endpoint_.setDraining();
  const auto draining = httpGet(port(), "/healthz");
  EXPECT_EQ(statusLine(draining), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(httpBody(draining), "draining");
}

// Without probes: live while it answers, ready until a drain begins.
TEST_F(EndpointTest, LivezAndReadyzWithoutProbes) {
  EXPECT_EQ(httpBody(httpGet(port(), "/livez")), "live\n");
  EXPECT_EQ(httpBody(httpGet(port(), "/readyz?x=1")), "ready\n");
  endpoint_.setDraining();
  EXPECT_EQ(httpBody(httpGet(port(), "/livez")), "live\n");
  const auto draining = httpGet(port(), "/readyz");
  EXPECT_EQ(statusLine(draining), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(httpBody(draining), "draining\n");
}

TEST_F(EndpointTest, KeptConnectionServesRequestsInTurn) {
  const std::string one = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
  const auto answer = httpExchange(
      port(), one + one + "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::size_t answers = 0;
  for (auto at = answer.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = answer.find("HTTP/1.1 200 OK", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 3U);
}

TEST_F(EndpointTest, SlowOrSilentClientIsClosed) {
  for (const std::string partial : {"", "GET /metrics HTTP/1.1\r\nHost:"}) {
    const int fd = test::connectLoopback(port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(partial.size()));
    // Closed by the server after its request time (the client's own
    // receive time-out is far longer).
    EXPECT_EQ(test::readToEnd(fd), "");
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
  EXPECT_EQ(httpBody(httpGet(port(), "/healthz")), "ok");  // still serving
}

TEST_F(EndpointTest, HeadGetsTheHeadersOfGetAndNoBody) {
  for (const std::string path :
       {"/metrics", "/metrics?x=1", "/healthz", "/livez", "/readyz", "/", "/nope"}) {
    const std::string rest = " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    const auto get = httpExchange(port(), "GET " + path + rest);
    const auto head = httpExchange(port(), "HEAD " + path + rest);
    ASSERT_NE(get.find("\r\n\r\n"), std::string::npos) << path;
    EXPECT_EQ(head, get.substr(0, get.find("\r\n\r\n") + 4)) << path;
  }
}

// Whether one request on the kept connection fd is answered; false once the
// server has closed it.
bool answered(int fd) {
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
  std::string answer;
  char buf[1024];
  while (answer.find("\r\n\r\nok") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

TEST(EndpointLimitsTest, ABusyConnectionStillEndsAtItsLifetime) {
  Registry registry;
  Endpoint endpoint(registry, EndpointTimings{300ms, 500ms});
  ASSERT_FALSE(endpoint.listen("127.0.0.1:0"));
  endpoint.start();
  const int fd = test::connectLoopback(endpoint.port());
  ASSERT_GE(fd, 0);
  // A request every 100 ms, each well within the request time, for up to 10 s.
  int served = 0;
  while (served < 100 && answered(fd)) {
    ++served;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(served, 0);
  EXPECT_LT(served, 100);
  ::close(fd);
}

// Whether the server closed fd (rather than leaving it waiting: the client
// would give up after 5 s with EAGAIN).
bool closedByServer(int fd) {
  char byte = 0;
  errno = 0;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The loopback address of source number i, from 127.0.0.2 on.
std::string sourceAddress(std::size_t i) { return "127.0.0." + std::to_string(2 + i); }

TEST(EndpointLimitsTest, ConnectionsOverTheLimitAreClosedAtOnce) {
  Registry registry;
  Endpoint endpoint(registry);
  ASSERT_FALSE(endpoint.listen("127.0.0.1:0"));
  endpoint.start();
  // Every seat taken, each source holding its share.
  std::vector<int> held;
  for (std::size_t i = 0; i < connectionsAtOnce; ++i) {
    held.push_back(
        test::connectLoopback(endpoint.port(), sourceAddress(i / connectionsPerSource).c_str()));
    ASSERT_TRUE(answered(held.back()));
  }
  const int over = test::connectLoopback(endpoint.port());
  ASSERT_GE(over, 0);
  EXPECT_TRUE(closedByServer(over));
  ::close(over);

  ::close(held.back());
  held.pop_back();
  // A freed place is taken again, once the endpoint has seen the close.
  std::string answer;
  EXPECT_TRUE(test::eventually(
      [&] {
        answer = httpGet(endpoint.port(), "/healthz");
        return test::httpBody(answer) == "ok";
      },
      60s))
      << answer;
  for (const int fd : held) ::close(fd);
}

// Idle connections from one source (a scraper that keeps them open) take
// only its share of the seats: a probe from another source is still answered.
TEST(EndpointLimitsTest, OneSourceTakesOnlyItsShareOfTheSeats) {
  Registry registry;
  Endpoint endpoint(registry);
  ASSERT_FALSE(endpoint.listen("127.0.0.1:0"));
  endpoint.start();
  std::vector<int> held;
  for (std::size_t i = 0; i < connectionsAtOnce; ++i) {
    held.push_back(test::connectLoopback(endpoint.port(), "127.0.0.2"));
    ASSERT_GE(held.back(), 0);
    if (i < connectionsPerSource) {
      EXPECT_TRUE(answered(held.back())) << i;
    } else {
      EXPECT_TRUE(closedByServer(held.back())) << i;
    }
  }
  const int probe = test::connectLoopback(endpoint.port(), "127.0.0.3");
  ASSERT_GE(probe, 0);
  const std::string request = "GET /readyz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(probe, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_EQ(test::httpBody(test::readToEnd(probe)), "ready\n");
  ::close(probe);
  for (const int fd : held) ::close(fd);
}

}  // namespace
}  // namespace relay::metrics
