// The HTTP endpoint over loopback: its three answers, and requests that are
// malformed, too large or too slow.
#include "metrics/endpoint.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_http.hpp"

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

}  // namespace
}  // namespace relay::metrics
