// /livez and /readyz over loopback against a real relay server: liveness
// follows the relay's event loops, readiness its drain and its connection
// limit, and relay_ready shows the same judgement.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "metrics/endpoint.hpp"
#include "metrics/readiness.hpp"
#include "relay/server.hpp"
#include "support/loopback_http.hpp"
#include "support/relay_harness.hpp"

namespace relay::metrics {
namespace {

using test::httpBody;
using test::httpGet;

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Both closures hold the server by reference, so it has to outlive any endpoint given these
// probes. Readiness sits behind a shared pointer: copies of the returned Probes share one drain
// state. A connectionLimit of 0 means no limit, so such a server is never judged full.
Probes probesOf(Server& server, std::uint64_t connectionLimit) {
  auto readiness = std::make_shared<Readiness>([&server, connectionLimit] {
    return Readiness::Capacity{server.figures().connectionsOpen, connectionLimit};
  });
  return Probes{[&server](std::chrono::milliseconds limit) { return server.settle(limit); },
                std::move(readiness)};
}

// The body of path once it is `want`, or the last one seen after about 5 s:
// the relay counts a connection once its loop has taken it.
std::string bodyOnceItIs(int port, std::string_view path, std::string_view want) {
  std::string body;
  // The first request goes out without a pause, and 249 pauses of 20 ms bound the wait to about 5
  // s plus the requests themselves. An empty want would match the initial body and return without
  // asking.
  for (int attempt = 0; attempt < 250 && body != want; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(20ms);
    body = httpBody(httpGet(port, path));
  }
  return body;
}

TEST(ProbesTest, LivezAnswersWhileTheRelaysLoopsRun) {
  auto server = NewServer("127.0.0.1:0", ServerConfig(test::shortTimings(), 1));
  ASSERT_FALSE(server->listen());
  Registry registry;
  // Declared after the server, the endpoint is destroyed before it, so the probes' reference holds
  // for as long as they can be called.
  Endpoint endpoint(registry, EndpointTimings{2s, 60s, 200ms}, probesOf(*server, 0));
  ASSERT_FALSE(endpoint.listen("127.0.0.1:0"));
  endpoint.start();

  // Listening but its loop not running: what is posted to it is never run.
  const auto stalled = httpGet(endpoint.port(), "/livez");
  EXPECT_EQ(statusLine(stalled), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(httpBody(stalled), "stalled\n");

  // serve() occupies its thread until shutdown(), which therefore has to come before join(). Up to
  // the join only EXPECT checks are used: an ASSERT that returned early would destroy a joinable
  // thread and end the whole program.
  std::thread loops([&server] { server->serve(); });
  EXPECT_EQ(bodyOnceItIs(endpoint.port(), "/livez", "live\n"), "live\n");
  EXPECT_EQ(statusLine(httpGet(endpoint.port(), "/livez")), "HTTP/1.1 200 OK");
  server->shutdown();
  loops.join();
}

TEST(ProbesTest, ReadyzTellsWhyNoPairCanBeTaken) {
  ServerConfig config(test::shortTimings(), 2);
  // The relay copies nothing back to the probes: the same number has to be passed to probesOf()
  // below, or readiness would judge by another limit than the relay's.
  config.limits.connections = 2;
  test::RelayServer relay(config);
  Registry registry;
  auto probes = probesOf(relay.server(), config.limits.connections);
  // The collector keeps a pointer to the same Readiness the endpoint gets, which is how the gauge
  // and /readyz agree, also after setDraining().
  registry.add(
      [readiness = probes.readiness](Exposition& out) { collectReadiness(out, *readiness); });
  Endpoint endpoint(registry, {}, probes);
  ASSERT_FALSE(endpoint.listen("127.0.0.1:0"));
  endpoint.start();
  const int port = endpoint.port();

  const auto ready = httpGet(port, "/readyz");
  EXPECT_EQ(statusLine(ready), "HTTP/1.1 200 OK");
  EXPECT_EQ(httpBody(ready), "ready\n");
  EXPECT_NE(registry.render().find("\nrelay_ready 1\n"), std::string::npos);

  // Held by pointer so that it can be closed halfway through, while second stays connected to the
  // end. Two open connections against a limit of 2 make the relay full.
  auto first = std::make_unique<test::Client>(relay.port());
  const test::Client second(relay.port());
  EXPECT_EQ(bodyOnceItIs(port, "/readyz", "full\n"), "full\n");
  EXPECT_EQ(statusLine(httpGet(port, "/readyz")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(registry.render().find("\nrelay_ready 0\n"), std::string::npos);

  first.reset();  // a place is free again
  EXPECT_EQ(bodyOnceItIs(port, "/readyz", "ready\n"), "ready\n");

  relay.server().drain();
  // At most one of two places is taken by now, so the refusal can't come from the limit. The
  // capacity closure says nothing of a drain either; readiness learns of it through this call.
  endpoint.setDraining();
  const auto draining = httpGet(port, "/readyz");
  EXPECT_EQ(statusLine(draining), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(httpBody(draining), "draining\n");
  EXPECT_EQ(httpBody(httpGet(port, "/healthz")), "draining");
  EXPECT_NE(registry.render().find("\nrelay_ready 0\n"), std::string::npos);
}

TEST(ReadinessTest, ReasonsInOrder) {
  struct Case {
    bool draining;
    std::int64_t open;
    std::uint64_t limit;
    std::string_view reason;
  };
  // Full means a limit other than 0 and at least that many open: 1 of 2 is ready, 2 of 2 and 3 of
  // 2 are full, 1000 with limit 0 is ready. The last row has both reasons, and draining wins.
  const Case cases[] = {
      {false, 0, 0, ""},        {false, 1000, 0, ""},  {false, 1, 2, ""},
      {false, 2, 2, "full"},    {false, 3, 2, "full"}, {true, 0, 0, "draining"},
      {true, 2, 2, "draining"},
  };
  for (const auto& c : cases) {
    Readiness readiness([&c] { return Readiness::Capacity{c.open, c.limit}; });
    if (c.draining) readiness.setDraining();
    EXPECT_EQ(readiness.reason(), c.reason) << c.draining << " " << c.open << "/" << c.limit;
  }
  // Without a capacity function there is nothing to be full, so the default is ready.
  EXPECT_EQ(Readiness().reason(), "");
}

}  // namespace
}  // namespace relay::metrics
