/*
 * Exercises pool registration in stages: the JSON body and reply as plain functions, then whole
 * registrations against an HTTP server on loopback, then runs through a proxy and over TLS. Many
 * network tests go through registerOnce and judge a run by its log lines and by the requests the
 * server recorded. Tests of timing and stopping drive the registrar directly: Start makes the
 * first attempt before it returns, later attempts belong to a task that holds its own reference to
 * the registrar, and Stop ends that task's waiting. To see the task finish, a test drops its own
 * reference and polls a weak one.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>

#include "pool/client.hpp"
#include "settings.hpp"
#include "support/http_servers.hpp"

namespace relay::pool {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;
using testing::LogCapture;

constexpr const char* relayAddress = "203.0.113.7:8080";

// Shortened from the production 10 s and 240 s.
RegistrarOptions quick(std::chrono::milliseconds period = 60s) {
  RegistrarOptions options;
  options.timings.deadline = 1s;
  // The default of 60 s is far longer than such a test runs, so the attempt inside Start is the
  // only one unless a test passes a shorter period.
  options.timings.period = period;
  return options;
}

// Covers ordinary replies; tests that need raw bytes, a connection held open or no answer set
// those fields of HttpReply themselves.
HttpReply reply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Waits until the registration task has let go of the registrar; the caller
// has already dropped its own reference.
bool taskEnded(const std::weak_ptr<Registrar>& registrar, std::chrono::milliseconds limit) {
  // A steady clock, so that a change of the wall clock can neither shorten nor stretch the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!registrar.expired()) {
    // Expiry is tested before the time, so a registrar released during the last sleep still counts
    // as ended.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs one registration (Start, then Stop) and returns the log lines.
std::vector<std::string> registerOnce(const std::string& poolURL,
                                      RegistrarOptions options = quick(), StatsFunc stats = {}) {
  // The capture must be in place before Start, which logs the first outcome before it returns.
  LogCapture log;
  auto registrar = NewRegistrar(poolURL, relayAddress, "", std::move(options));
  // An empty function is not passed on, so callers can also cover a registrar without any
  // statistics source.
  if (stats) registrar->SetStatsFunc(std::move(stats));
  registrar->Start();
  registrar->Stop();
  return log.lines();
}

// ---- The body and the reply, without a network.

TEST(RegisterRequestTest, EncodesCompactJsonInFieldOrder) {
  struct Case {
    RegisterRequest request;
    std::string json;
  };
  const Case cases[] = {
      {{"203.0.113.7:8080", "", 0, 0}, R"({"address":"203.0.113.7:8080"})"},
      {{"", "", 0, 0}, R"({"address":""})"},
      {{"a:1", "", 3, 0}, R"({"address":"a:1","sessions":3})"},
      {{"a:1", "", 0, 12345678901}, R"({"address":"a:1","bytesRelayed":12345678901})"},
      {{"a:1", "eu", 3, 7}, R"({"address":"a:1","region":"eu","sessions":3,"bytesRelayed":7})"},
      {{"a:1", "", -1, std::numeric_limits<std::int64_t>::max()},
       R"({"address":"a:1","sessions":-1,"bytesRelayed":9223372036854775807})"},
      {{"q\"b\\s\x01", "", 0, 0}, R"({"address":"q\"b\\s\u0001"})"},
      {{"[2001:db8::1]:9090", "", 0, 0}, R"({"address":"[2001:db8::1]:9090"})"},
      {{"h\xc3\xa9:1", "", 0, 0}, "{\"address\":\"h\xc3\xa9:1\"}"},
      // Bytes that are not UTF-8 become U+FFFD.
      {{"\xff"
        "1.2.3.4:80\xc3",
        "", 0, 0},
       "{\"address\":\"\xef\xbf\xbd"
       "1.2.3.4:80\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeRegisterRequest(c.request), c.json);
  }
}

TEST(RegisterResponseTest, ReadsTheFirstValueOnly) {
  // Both ends of the 64-bit range are accepted. One step beyond either end leaves the field at 0,
  // neither clamped nor wrapped.
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string body;
    bool ok;
    std::int64_t evictionIn;
  };
  // Three outcomes to keep apart. Text after the first complete value is ignored, even if it is
  // not UTF-8. A member of the wrong type or range assigns nothing while the rest still count, so
  // 600 followed by a second evictionIn of 1.5 stays 600. A malformed first value gives zeros even
  // for members that came before the error, as when the closing brace is absent after "ok":true.
  // Only members of the outermost object count, not those nested in an array or another object.
  const Case cases[] = {
      {R"({"ok":false,"evictionIn":600})", false, 600},
      {R"({"ok":true,"evictionIn":600})", true, 600},
      {" \r\n{\"evictionIn\":7}\n", false, 7},
      {R"({"evictionIn":600} trailing bytes {)", false, 600},
      {R"({"evictionIn":600}{"evictionIn":7})", false, 600},
      {"{\"evictionIn\":600}\xff\xfe", false, 600},
      {R"({"unknown":[1,{"evictionIn":9}],"evictionIn":8})", false, 8},
      // Names: exact, else regardless of case; each member assigns in turn.
      {R"({"EVICTIONIN":5,"OK":true})", true, 5},
      {R"({"evictionin":5,"evictionIn":6})", false, 6},
      {R"({"evictionIn":6,"evictionin":5})", false, 5},
      {R"({"eviction_in":5})", false, 0},
      // Only integers that fit in 64 bits count; anything else leaves the field.
      {R"({"evictionIn":9223372036854775807})", false, max},
      {R"({"evictionIn":-9223372036854775808})", false, min},
      {R"({"evictionIn":-0})", false, 0},
      {R"({"evictionIn":9223372036854775808})", false, 0},
      {R"({"evictionIn":-9223372036854775809})", false, 0},
      {R"({"evictionIn":99999999999999999999999})", false, 0},
      {R"({"evictionIn":600.0})", false, 0},
      {R"({"evictionIn":1.5})", false, 0},
      {R"({"evictionIn":6e2})", false, 0},
      {R"({"evictionIn":"600"})", false, 0},
      {R"({"evictionIn":true})", false, 0},
      {R"({"evictionIn":null})", false, 0},
      {R"({"evictionIn":[600]})", false, 0},
      {R"({"evictionIn":{"v":600}})", false, 0},
      {R"({"evictionIn":600,"evictionIn":1.5})", false, 600},
      {R"({"nested":{"evictionIn":5}})", false, 0},
      {R"([{"evictionIn":5}])", false, 0},
      // Anything that is not one well-formed value leaves both fields at zero.
      {"", false, 0},
      {"not json", false, 0},
      {R"({"ok":true,"evictionIn":600)", false, 0},
      {R"({"ok":true,"evictionIn":600,})", false, 0},
      {R"({"evictionIn":007})", false, 0},
      {"{\"evictionIn\":600,\"x\":\"\xff\"}", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const RegisterResponse response = decodeRegisterResponse(c.body);
    EXPECT_EQ(response.OK, c.ok);
    EXPECT_EQ(response.EvictionIn, c.evictionIn);
  }
}

TEST(ScheduleTest, KeepsAFixedRate) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  const auto p = 240000ms;
  struct Case {
    Clock::duration attemptEnd;  // since t0, the tick that started the attempt
    Clock::duration next;
  };
  // The result is the last multiple of the period that is not after the attempt's end, but at
  // least one period. With p = 240 s, an attempt that ends at 730 s (3p + 10 s) gives 720 s, which
  // is already past and so due at once. The ticks at 240 s and 480 s are dropped, not made up for
  // in a burst.
  const Case cases[] = {
      {0ms, p},              // no time used
      {10s, p},              // a quick attempt: the next tick stays on the grid
      {p - 1ms, p},          // just within the period
      {p, p},                // a tick passed exactly now: due at once
      {p + 10s, p},          // one tick passed: due at once
      {3 * p + 10s, 3 * p},  // several passed: one is due, the rest are dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextTick(t0, t0 + c.attemptEnd, p) - t0, c.next);
  }
}

TEST(NewRegistrarTest, EmptyPoolURLMeansTheDefault) {
  EXPECT_EQ(NewRegistrar("", relayAddress, "")->poolURL(), settings::DefaultPoolURL);
  EXPECT_EQ(NewRegistrar("http://pool.test", relayAddress, "")->poolURL(), "http://pool.test");
}

// ---- Registrations against a pool on loopback.

class RegistrarTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so each test has its own server and request
  // counts start at zero.
  HttpServer pool_;
};

TEST_F(RegistrarTest, PostsTheRecordToRelays) {
  struct Case {
    const char* name;
    StatsFunc stats;
    std::string body;
  };
  // Left without its closing brace so that each case can append its optional members. A function
  // that returns two zeros must give the same body as no function at all.
  const std::string address = std::string(R"({"address":")") + relayAddress + "\"";
  const Case cases[] = {
      {"no statistics function", {}, address + "}"},
      {"nothing relayed",
       [] {
         return std::pair<std::int64_t, std::int64_t>{0, 0};
       },
       address + "}"},
      {"sessions only",
       [] {
         return std::pair<std::int64_t, std::int64_t>{3, 0};
       },
       address + R"(,"sessions":3})"},
      {"bytes only",
       [] {
         return std::pair<std::int64_t, std::int64_t>{0, 4096};
       },
       address + R"(,"bytesRelayed":4096})"},
      {"both",
       [] {
         return std::pair<std::int64_t, std::int64_t>{2, 1 << 20};
       },
       address + R"(,"sessions":2,"bytesRelayed":1048576})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps its records across the whole loop, so each case counts from what was there
    // before.
    const std::size_t before = pool_.requests().size();
    registerOnce(pool_.base(), quick(), c.stats);
    // A copy of the list, so that r below stays valid whatever the server records in the meantime.
    const auto requests = pool_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const HttpRequest& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/relays");
    EXPECT_EQ(r.body, c.body);
    // Counted as well as compared, because libcurl adds a form Content-Type to a POST of given
    // fields unless another one is supplied.
    EXPECT_EQ(r.headerCount("Content-Type"), 1u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // An exact length and no Transfer-Encoding show that the body is sent whole and not in chunks.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_FALSE(r.header("Transfer-Encoding"));
    // No header of our own beyond Content-Type (libcurl adds Host and Accept).
    for (const auto& [name, value] : r.headers) {
      EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Content-Type" ||
                  name == "Content-Length")
          << name << ": " << value;
    }
  }
}

TEST_F(RegistrarTest, PoolURLIsNotTrimmed) {
  registerOnce(pool_.base() + "/");
  ASSERT_EQ(pool_.requests().size(), 1u);
  // The path is appended as it stands: a base that ends in "/" followed by "/relays" gives
  // "//relays".
  EXPECT_EQ(pool_.requests()[0].target, "//relays");
}

TEST_F(RegistrarTest, LogsTheOutcome) {
  struct Case {
    HttpReply reply;
    std::string line;
  };
  const std::string registered = std::string("[pool] registered ") + relayAddress;
  HttpReply cutShort;
  // Promises 100 bytes and sends 18, while holdOpen keeps the connection from closing, so the
  // client waits for the rest until its deadline. The object that did arrive is complete, yet the
  // expected line shows 0 s.
  cutShort.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"evictionIn\":600}";
  cutShort.holdOpen = true;
  // Only status 200 counts as registered; 201 and 204 are reported by number just like 404 and
  // 500. With 200, an unreadable body still means registered, with evictionIn at 0. The ok member
  // does not decide anything here: the first case says false and is logged as registered. The 404
  // carries 2 MiB (2 << 20 bytes), which must not change its line.
  const Case cases[] = {
      {reply(200, R"({"ok":false,"evictionIn":600})"), registered + " (evictionIn=600s)"},
      {reply(200, R"({"ok":true,"evictionIn":30} and more)"), registered + " (evictionIn=30s)"},
      {reply(200, ""), registered + " (evictionIn=0s)"},
      {reply(200, "<html>not json</html>"), registered + " (evictionIn=0s)"},
      {reply(200, R"({"evictionIn":1.5})"), registered + " (evictionIn=0s)"},
      // The deadline passes while the body is read.
      {cutShort, registered + " (evictionIn=0s)"},
      {reply(201, R"({"ok":true,"evictionIn":600})"), "[pool] register returned 201"},
      {reply(204, ""), "[pool] register returned 204"},
      {reply(404, std::string(2 << 20, 'x')), "[pool] register returned 404"},
      {reply(500, "oops"), "[pool] register returned 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // c is captured by reference, which holds because a case's only request is made inside
    // registerOnce, before the loop moves on.
    pool_.setHandler([&](const HttpRequest&) { return c.reply; });
    EXPECT_EQ(registerOnce(pool_.base()), std::vector<std::string>{c.line});
  }
}

TEST_F(RegistrarTest, LogsFailures) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closedPort());
  // Without a scheme nothing is sent: "http" is not guessed.
  const std::string noScheme = "pool.relay-test.invalid/v1";
  struct Case {
    std::string poolURL;
    std::string prefix;
  };
  // Failures come in two wordings. A URL that cannot be made into a request gives "request error"
  // without naming the URL; one that passes that step but cannot be carried out gives "failed"
  // with the URL in parentheses. An IP address and port without a scheme falls in the first group,
  // a host name without a scheme in the second.
  const Case cases[] = {
      {"http://[::1", "[pool] register request error: "},
      {"http://bad host", "[pool] register request error: "},
      {"127.0.0.1:" + std::to_string(pool_.port()), "[pool] register request error: "},
      {refused, "[pool] register failed (" + refused + "): "},
      {noScheme, "[pool] register failed (" + noScheme + "): "},
      {"ftp://127.0.0.1", "[pool] register failed (ftp://127.0.0.1): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.poolURL);
    const auto lines = registerOnce(c.poolURL);
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test: 0 on a match,
    // npos otherwise.
    EXPECT_EQ(lines[0].rfind(c.prefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), c.prefix.size()) << "the error text is missing";
  }
  // No case may reach the fixture's server, not even the one that names its port.
  EXPECT_EQ(pool_.connections(), 0u);
}

TEST_F(RegistrarTest, PoolThatNeverAnswersFailsAtTheDeadline) {
  pool_.setHandler([](const HttpRequest&) {
    HttpReply r;
    r.neverAnswer = true;
    return r;
  });
  LogCapture log;
  auto registrar = NewRegistrar(pool_.base(), relayAddress, "", quick());
  // Only Start is timed, since the whole first attempt happens inside it.
  const auto started = std::chrono::steady_clock::now();
  registrar->Start();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  registrar->Stop();
  // Start returned only after the failed first attempt.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "[pool] register failed (" + pool_.base() + "): ";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  // The shortened deadline applied, not the production one.
  EXPECT_GE(elapsed, 900ms);
  // A default Timings holds the production deadline of 10 s, so a slow machine has about nine
  // seconds to spare. The lower bound of 900 ms leaves some room below the 1 s deadline.
  EXPECT_LT(elapsed, Timings{}.deadline);
}

TEST_F(RegistrarTest, StartReturnsAfterTheFirstAttempt) {
  // The delay gives the test its force: if Start returned before the reply came, the log would
  // still be empty when it is read.
  pool_.setHandler([](const HttpRequest&) {
    std::this_thread::sleep_for(300ms);
    return reply(200, R"({"evictionIn":60})");
  });
  LogCapture log;
  auto registrar = NewRegistrar(pool_.base(), relayAddress, "", quick());
  registrar->Start();
  EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("[pool] registered ") + relayAddress +
                                                  " (evictionIn=60s)"});
  EXPECT_EQ(pool_.requests().size(), 1u);
  registrar->Stop();
}

TEST_F(RegistrarTest, RegistersEveryPeriodWithFreshFigures) {
  // Atomic because the function is called during each attempt, and the later attempts run while
  // the test's own thread is doing something else.
  std::atomic<std::int64_t> calls{0};
  auto registrar = NewRegistrar(pool_.base(), relayAddress, "", quick(50ms));
  registrar->SetStatsFunc([&calls] {
    const std::int64_t n = ++calls;
    return std::pair<std::int64_t, std::int64_t>{n, 100 * n};
  });
  registrar->Start();
  // One request comes from Start, so a third proves that the periodic task has made at least two
  // attempts.
  ASSERT_TRUE(pool_.waitForRequests(3, 10s));
  registrar->Stop();
  const std::weak_ptr<Registrar> weak = registrar;
  registrar.reset();
  // An attempt may still be running when Stop returns. Waiting for the task's end settles the
  // request list and makes sure that the function no longer uses calls, a local of this test.
  ASSERT_TRUE(taskEnded(weak, 10s));
  const auto requests = pool_.requests();
  ASSERT_GE(requests.size(), 3u);
  // Request i carries the figures of call i + 1: the third has sessions 3 and bytesRelayed 300,
  // with "00" after n standing for the factor 100. A skipped or repeated call would shift the
  // bodies after it.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto n = std::to_string(i + 1);
    EXPECT_EQ(requests[i].body, std::string(R"({"address":")") + relayAddress + R"(","sessions":)" +
                                    n + R"(,"bytesRelayed":)" + n + "00}");
  }
}

TEST_F(RegistrarTest, StopWakesTheTaskAtOnce) {
  LogCapture log;
  // With the production period, only Stop can end the wait.
  RegistrarOptions options = quick(Timings{}.period);
  auto registrar = NewRegistrar(pool_.base(), relayAddress, "", options);
  registrar->Start();
  registrar->Stop();
  const std::weak_ptr<Registrar> weak = registrar;
  registrar.reset();
  // Ten seconds is far below the 240 s period, so the registrar can be released in time only if
  // Stop interrupted the wait.
  EXPECT_TRUE(taskEnded(weak, 10s));
  // One request and one line: the woken task ends without a last attempt.
  EXPECT_EQ(pool_.requests().size(), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(RegistrarTest, StopDuringAnAttemptLetsItFinish) {
  // The first attempt, inside Start, is answered at once; the second waits for
  // the test.
  std::promise<void> gate;
  // A plain future can only be moved; the shared one can be copied into the handler and waited on
  // by more than one request.
  const std::shared_future<void> open = gate.get_future().share();
  // The fixture's server outlives the locals of this test, so the handler owns a share of its
  // counter and refers to no local.
  auto served = std::make_shared<std::atomic<int>>(0);
  pool_.setHandler([open, served](const HttpRequest&) {
    // Blocks before the reply is built. The wait for two requests below therefore relies on a
    // request being counted before it is answered.
    if (++*served > 1) open.wait();
    return reply(200, R"({"evictionIn":120})");
  });

  LogCapture log;
  auto registrar = NewRegistrar(pool_.base(), relayAddress, "", quick(100ms));
  registrar->Start();
  ASSERT_TRUE(pool_.waitForRequests(2, 10s));  // the second attempt is under way
  registrar->Stop();                           // returns although it is
  // If Stop waited for the attempt, the gate would stay shut until the 1 s deadline and the second
  // log line would report a failure.
  gate.set_value();
  const std::weak_ptr<Registrar> weak = registrar;
  registrar.reset();
  ASSERT_TRUE(taskEnded(weak, 10s));
  const std::string line = std::string("[pool] registered ") + relayAddress + " (evictionIn=120s)";
  // Two equal lines: the attempt under way at Stop is completed and logged as usual, and no third
  // one follows.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line}));
  EXPECT_EQ(pool_.requests().size(), 2u);
}

TEST(RegistrarProxyTest, TakesTheProxyFromTheEnvironment) {
  HttpServer proxy;
  proxy.setHandler([](const HttpRequest&) { return reply(200, R"({"evictionIn":9})"); });
  testing::ScopedEnv env;
  // Lower case on purpose: libcurl does not read the upper-case HTTP_PROXY.
  env.set("http_proxy", proxy.base());
  // An exemption list inherited from the host could make libcurl bypass the proxy, and it reads
  // both spellings.
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);
  // Pinned to a closed loopback port, so that nothing leaves the host even if
  // the proxy were bypassed.
  const std::string port = std::to_string(testing::closedPort());
  RegistrarOptions options = quick();
  options.resolve = {"pool.relay-test.invalid:" + port + ":127.0.0.1"};
  const std::string poolURL = "http://pool.relay-test.invalid:" + port;
  const auto lines = registerOnce(poolURL, options);
  EXPECT_EQ(lines, std::vector<std::string>{std::string("[pool] registered ") + relayAddress +
                                            " (evictionIn=9s)"});
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "POST");
  // A proxy receives the full URL in the request line, where a server addressed directly sees only
  // "/relays". This shows which way the request went.
  EXPECT_EQ(proxy.requests()[0].target, poolURL + "/relays");
}

TEST(RegistrarProxyTest, EmptyPoolURLGoesToTheDefault) {
  // The default names a real service; a loopback proxy stands in for it.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  char* port = nullptr;
  ASSERT_EQ(curl_url_set(url.get(), CURLUPART_URL, settings::DefaultPoolURL, 0), CURLUE_OK);
  ASSERT_EQ(curl_url_get(url.get(), CURLUPART_HOST, &host, 0), CURLUE_OK);
  // With CURLU_DEFAULT_PORT the scheme's own port is returned when the URL names none, such as 443
  // for https, so authority has a port either way.
  ASSERT_EQ(curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT), CURLUE_OK);
  const std::string authority = std::string(host) + ":" + port;
  curl_free(host);
  curl_free(port);

  HttpServer proxy;
  // A 403 ends the attempt under both schemes: it refuses the tunnel for https and is the final
  // answer for http.
  proxy.setHandler([](const HttpRequest&) { return reply(403, ""); });
  testing::ScopedEnv env;
  // The scheme of the default URL is not assumed, so a proxy is set for http and https alike.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"}) env.set(name, proxy.base());
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);
  RegistrarOptions options = quick();
  // Pins the default host to loopback, so that a bypassed proxy would still not lead to the real
  // service.
  options.resolve = {authority + ":127.0.0.1"};
  const auto lines = registerOnce("", options);

  ASSERT_EQ(proxy.requests().size(), 1u);
  const HttpRequest request = proxy.requests()[0];
  ASSERT_EQ(lines.size(), 1u);
  // With https the client first asks for a tunnel to host and port, and the refusal is logged as a
  // failure that names the default URL. With http the proxy gets the whole request, and its 403 is
  // logged as if the pool had sent it.
  if (request.method == "CONNECT") {  // an https default: the tunnel is refused
    EXPECT_EQ(request.target, authority);
    const std::string prefix =
        std::string("[pool] register failed (") + settings::DefaultPoolURL + "): ";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  } else {
    EXPECT_EQ(request.target, std::string(settings::DefaultPoolURL) + "/relays");
    EXPECT_EQ(lines[0], "[pool] register returned 403");
  }
}

TEST(RegistrarTlsTest, RefusesAnUntrustedPool) {
  const auto pki = testing::makePki();
  HttpServer pool("127.0.0.1", HttpServer::Tls{pki->serverCert, pki->serverKey});
  RegistrarOptions options = quick();
  // The first run trusts a CA other than the one used in the second. On the client's side only
  // this file changes between the runs, which ties the refusal to the certificate.
  options.caFile = pki->otherCaCert;
  const auto lines = registerOnce(pool.base(), options);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[pool] register failed (" + pool.base() + "): ", 0), 0u) << lines[0];
  // Verification fails during the handshake, before any HTTP data, so the server has no request to
  // record.
  EXPECT_TRUE(pool.requests().empty());

  options.caFile = pki->caCert;
  pool.setHandler([](const HttpRequest&) { return reply(200, R"({"evictionIn":11})"); });
  EXPECT_EQ(registerOnce(pool.base(), options),
            std::vector<std::string>{std::string("[pool] registered ") + relayAddress +
                                     " (evictionIn=11s)"});
}

}  // namespace
}  // namespace relay::pool
