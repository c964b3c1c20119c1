/*
 * Runs public address detection against local HTTPS servers and checks the address or the error it
 * returns. The fixture makes a certificate set and a TLS server for each test; serve() or a
 * handler sets the reply, and detect() then asks that server, trusting the test CA and using a
 * short limit. Failures fall into three kinds told apart by their text: the request failed, the
 * body could not be read, or the body held no usable "ip=" line. The last test sets up its own
 * servers, to tell IPv4 from IPv6.
 */
#include "cluster/public_address.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "http/http.hpp"
#include "support/http_servers.hpp"

namespace relay {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

constexpr auto detectionLimit = 2s;  // shortened from the production 5 s
constexpr const char* tracePath = "/cdn-cgi/trace";

class PublicIPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = testing::makePki();
    server_ = std::make_unique<HttpServer>("127.0.0.1",
                                           HttpServer::Tls{pki_->serverCert, pki_->serverKey});
  }

  void serve(int status, std::string body) {
    // Status and body are captured by value because the handler runs after serve() has returned.
    server_->setHandler([status, body](const HttpRequest&) {
      HttpReply reply;
      reply.status = status;
      reply.body = body;
      return reply;
    });
  }

  std::pair<std::string, Error> detect(std::chrono::milliseconds limit = detectionLimit) {
    return detectPublicIPFrom(server_->base() + tracePath, pki_->caCert, limit);
  }

  // Declared before server_, so it is destroyed after it.
  std::unique_ptr<testing::Pki> pki_;
  std::unique_ptr<HttpServer> server_;
};

struct BodyCase {
  const char* name;
  std::string body;
  std::string address;
  std::string error;
};

// The prefix must stand at the very start of a line and in small letters, and the first such line
// wins. Blanks, tabs and a carriage return after the value are cut off.
TEST_F(PublicIPTest, FindsTheFirstLineThatBeginsWithIP) {
  const std::string notFound = "ip not found in response";
  const BodyCase cases[] = {
      {"middle line", "fl=1\nip=203.0.113.7\nts=2\n", "203.0.113.7", ""},
      {"first of two wins", "ip=198.51.100.1\nip=198.51.100.2\n", "198.51.100.1", ""},
      {"indented and clientip do not count", " ip=192.0.2.1\nclientip=192.0.2.2\nip=192.0.2.3\n",
       "192.0.2.3", ""},
      {"only lookalikes", " ip=192.0.2.1\nclientip=192.0.2.2\nIP=192.0.2.4\n", "", notFound},
      {"CRLF line ends", "fl=1\r\nip=203.0.113.7\r\nts=2\r\n", "203.0.113.7", ""},
      {"trailing blanks and tabs", "ip=203.0.113.7 \t \n", "203.0.113.7", ""},
      {"last line without newline", "fl=1\nip=203.0.113.9", "203.0.113.9", ""},
      {"empty body", "", "", notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(200, c.body);
    const auto [address, err] = detect();
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(err.message(), c.error);
  }
  // Covers the requests of all the cases above, since they share one server.
  for (const auto& request : server_->requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, tracePath);
  }
}

// Only a dotted IPv4 address is announced; any other value of the first
// "ip=" line is a failed detection.
TEST_F(PublicIPTest, RefusesAValueThatIsNotAnIPv4Address) {
  // The last value is built with its length, 13, so the zero byte and the "x" after it are kept; a
  // parser that stops at the zero byte would take it for a good address.
  const std::string values[] = {
      "",
      "\r",
      " 203.0.113.7",
      "not an address",
      "203.0.113",
      "203.0.113.7.1",
      "256.0.113.7",
      "203.0.113.07",
      "203.0.113.7:80",
      "2001:db8::1",
      std::string("203.0.113.7\0x", 13),
  };
  for (const auto& value : values) {
    SCOPED_TRACE(::testing::PrintToString(value));
    serve(200, "fl=1\nip=" + value + "\nip=198.51.100.1\n");
    const auto [address, err] = detect();
    EXPECT_EQ(address, "");
    EXPECT_EQ(err.message(), "ip not found in response");
  }
}

TEST_F(PublicIPTest, StatusIsNotLookedAt) {
  serve(404, "fl=1\nip=203.0.113.7\n");
  auto [address, err] = detect();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(address, "203.0.113.7");

  serve(404, "not found\n");
  std::tie(address, err) = detect();
  EXPECT_EQ(err.message(), "ip not found in response");
  EXPECT_EQ(address, "");
}

TEST_F(PublicIPTest, ServerThatNeverAnswersFailsWithinTheLimit) {
  server_->setHandler([](const HttpRequest&) {
    HttpReply reply;
    reply.neverAnswer = true;
    return reply;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto [address, err] = detect(1s);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(address, "");
  // With no reply at all the timeout belongs to the request; once headers have come it is a "read
  // body: " error, as in the next test.
  EXPECT_EQ(err.message().rfind("request failed: ", 0), 0u) << err.message();
  EXPECT_TRUE(err.isTimeout()) << err.message();
  // The given limit was the one applied, not the production 5 s.
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, publicIPTimeLimit);
}

TEST_F(PublicIPTest, BodyCutShortIsAReadError) {
  server_->setHandler([](const HttpRequest&) {
    HttpReply reply;
    // The header promises 100 bytes and 15 are sent, with the connection then held open. The "ip="
    // line has arrived whole, yet it must not be used from a body that never completed.
    reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nip=203.0.113.7\n";
    reply.holdOpen = true;
    return reply;
  });
  const auto [address, err] = detect(1s);
  EXPECT_EQ(address, "");
  EXPECT_EQ(err.message().rfind("read body: ", 0), 0u) << err.message();
  EXPECT_TRUE(err.isTimeout()) << err.message();
}

TEST_F(PublicIPTest, OversizedBodyIsAReadError) {
  // The address line comes on top of a full maxBodyBytes, so the body is 15 bytes over the limit.
  serve(200, "ip=203.0.113.7\n" + std::string(http::maxBodyBytes, 'x'));
  const auto [address, err] = detect();
  EXPECT_EQ(address, "");
  EXPECT_EQ(err.message().rfind("read body: ", 0), 0u) << err.message();
}

TEST_F(PublicIPTest, RequestFailures) {
  const std::string refused =
      "https://127.0.0.1:" + std::to_string(testing::closedPort()) + tracePath;
  // In turn: a port nobody listens on, an IPv6 bracket left open, a scheme other than https, and
  // no scheme.
  const std::string urls[] = {refused, "https://[::1/cdn-cgi/trace", "ftp://127.0.0.1/x",
                              "127.0.0.1/cdn-cgi/trace"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const auto [address, err] = detectPublicIPFrom(url, pki_->caCert, detectionLimit);
    EXPECT_EQ(address, "");
    // Asserted rather than expected because the next line dereferences the cause.
    ASSERT_NE(err.cause(), nullptr) << err.message();
    EXPECT_EQ(err.message(), "request failed: " + err.cause()->message());
  }
}

TEST_F(PublicIPTest, IgnoresProxySettings) {
  HttpServer proxy;
  testing::ScopedEnv env;
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    env.set(name, proxy.base());
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);
  serve(200, "ip=203.0.113.7\n");
  const auto [address, err] = detect();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(address, "203.0.113.7");
  EXPECT_EQ(proxy.connections(), 0u);
}

// "relay-test.invalid" resolves to ::1 and 127.0.0.1 (pinned in the client);
// only the IPv4 address may be used.
TEST(PublicIPFamilyTest, ConnectsOverIPv4Only) {
  if (!testing::ipv6LoopbackAvailable()) GTEST_SKIP() << "no IPv6 loopback (::1) on this host";
  const auto pki = testing::makePki();
  const HttpServer::Tls tls{pki->serverCert, pki->serverKey};
  auto viaBothFamilies = [&](const HttpServer& server) {
    const std::string port = std::to_string(server.port());
    return detectPublicIPFrom("https://relay-test.invalid:" + port + tracePath, pki->caCert,
                              detectionLimit, {"relay-test.invalid:" + port + ":[::1],127.0.0.1"});
  };
  auto handler = [](const HttpRequest&) {
    HttpReply reply;
    reply.body = "ip=203.0.113.7\n";
    return reply;
  };
  {
    // Listens on ::1 alone, so a client that tried IPv6 would succeed here; the connection count
    // proves that it did not try.
    HttpServer v6("::1", tls);
    v6.setHandler(handler);
    const auto [address, err] = viaBothFamilies(v6);
    EXPECT_EQ(address, "");
    EXPECT_EQ(err.message().rfind("request failed: ", 0), 0u) << err.message();
    EXPECT_EQ(v6.connections(), 0u);
  }
  {
    // The same name and pins with the server on IPv4: this shows that the failure above came from
    // the address family and not from the certificate or the pinning.
    HttpServer v4("127.0.0.1", tls);
    v4.setHandler(handler);
    const auto [address, err] = viaBothFamilies(v4);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(address, "203.0.113.7");
  }
}

}  // namespace
}  // namespace relay
