/*
 * Runs perform() against servers started by the tests themselves and checks what the returned
 * Response says of the exchange: its headersReceived flag, its error, its status and its body. A
 * test sets the server's handler, builds a Request with get() or by hand and its Options with
 * quick(), then performs it. Where the result alone does not show what went over the wire, the
 * server's list of requests or its log is checked as well.
 */
#include "http/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/http_servers.hpp"

namespace relay::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

// Plain short limits, so that an exchange that hangs ends as an error within seconds. Tests that
// need another limit or a resolve entry change the returned copy.
Options quick(const std::string& caFile = "") {
  Options options;
  options.timeout = 2s;
  options.connectTimeout = 2s;
  options.caFile = caFile;
  return options;
}

// The nullopt stands where the POST tests put their body. The HTTP/2 test sees a request without a
// body go out as GET and one with a body as POST.
Request get(const std::string& url) { return Request{url, std::nullopt, {}, {}}; }

HttpReply reply(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = testing::makePki();
    server_ = std::make_unique<HttpServer>("127.0.0.1",
                                           HttpServer::Tls{pki_->serverCert, pki_->serverKey});
    server_->setHandler([](const HttpRequest&) { return reply(200, "hello"); });
  }

  // Declared before server_ and so destroyed after it: the server does not outlive the PKI that
  // its certificate and key come from.
  std::unique_ptr<testing::Pki> pki_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpsTest, TrustsOnlyTheGivenRootsAndTheURLsName) {
  const std::string port = std::to_string(server_->port());
  struct Case {
    const char* name;
    std::string url;
    std::string caFile;
    std::vector<std::string> resolve;
    bool ok;
  };
  // The last case keeps the right CA and reaches the same server, since its resolve entry maps the
  // name to 127.0.0.1. Only the mismatch between the URL's name and the certificate is left to
  // make it fail.
  const Case cases[] = {
      {"signed by the given CA", server_->base() + "/x", pki_->caCert, {}, true},
      {"signed by another CA", server_->base() + "/x", pki_->otherCaCert, {}, false},
      {"issued for another name",
       "https://wrong-name.invalid:" + port + "/x",
       pki_->caCert,
       {"wrong-name.invalid:" + port + ":127.0.0.1"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = quick(c.caFile);
    options.resolve = c.resolve;
    const Response response = perform(get(c.url), options);
    // A refused certificate ends the exchange in the TLS handshake, before a request is sent, so
    // there are no headers and no body.
    EXPECT_EQ(response.headersReceived, c.ok);
    EXPECT_EQ(!response.error, c.ok) << response.error.message();
    EXPECT_EQ(response.body, c.ok ? "hello" : "");
  }
  EXPECT_EQ(server_->requests().size(), 1u);  // only the trusted exchange got as far
}

TEST(HttpRedirectTest, FollowsUpToTenKeepingMethodAndBody) {
  HttpServer server;
  server.setHandler([](const HttpRequest& request) {
    if (request.target.size() < 4) {  // "/", "/x", "/xx": two redirects
      HttpReply moved = reply(307, "");
      // The target grows by one x per hop: "/", "/x" and "/xx" are redirected and "/xxx", four
      // characters long, is answered. That makes four requests. Location is only a path, so the
      // client has to resolve it against the current URL.
      moved.headers = {{"Location", request.target + "x"}};
      return moved;
    }
    return reply(200, "arrived at " + request.target);
  });
  Request post{
      server.base() + "/", std::string(R"({"a":1})"), {"Content-Type: application/json"}, {}};
  const Response response = perform(post, quick());
  EXPECT_FALSE(response.error) << response.error.message();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "arrived at /xxx");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Status 307 forbids changing the method or the body, so each hop must repeat the whole POST.
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, R"({"a":1})");
  }

  server.setHandler([](const HttpRequest& request) {
    HttpReply moved = reply(302, "");
    moved.headers = {{"Location", request.target + "x"}};
    return moved;
  });
  const Response endless = perform(get(server.base() + "/loop"), quick());
  EXPECT_TRUE(endless.error);
  // The redirects did carry headers, but the flag stays false when no final response is reached.
  EXPECT_FALSE(endless.headersReceived);
  // The first request and ten redirects, then it gives up.
  EXPECT_EQ(server.requests().size(),
            requests.size() + 1u + static_cast<std::size_t>(maxRedirects));
}

TEST(HttpDeadlineTest, TheTimeoutCoversTheHeadersAndTheBody) {
  struct Case {
    const char* name;
    HttpReply reply;
    bool headersReceived;
  };
  HttpReply silent;
  silent.neverAnswer = true;
  HttpReply cutShort;
  // Promises 100 bytes, sends 9 and keeps the connection open, so neither the length nor a close
  // can end the body: only the timeout does.
  cutShort.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part";
  cutShort.holdOpen = true;
  const Case cases[] = {{"no answer", silent, false}, {"body cut short", cutShort, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    server.setHandler([&c](const HttpRequest&) { return c.reply; });
    Options options = quick();
    options.timeout = 500ms;
    const Response response = perform(get(server.base() + "/"), options);
    EXPECT_EQ(response.headersReceived, c.headersReceived);
    EXPECT_TRUE(response.error.isTimeout()) << response.error.message();
  }
}

TEST(HttpBodyTest, ALargerBodyThanTheLimitIsRefused) {
  HttpServer server;
  server.setHandler(
      [](const HttpRequest&) { return reply(200, std::string(maxBodyBytes + 1, 'x')); });
  const Response response = perform(get(server.base() + "/"), quick());
  EXPECT_TRUE(response.headersReceived);
  EXPECT_TRUE(response.error);
}

TEST(Http2Test, UsedWhenTheServerOffersIt) {
  const auto pki = testing::makePki();
  const std::string docroot = pki->dir.file("www");
  std::filesystem::create_directories(docroot);
  // The temporary stream is closed at the end of this statement, so the document is fully written
  // before the server starts.
  std::ofstream(docroot + "/doc") << "over h2";
  std::string why;
  const auto server = testing::Nghttpd::start(docroot, *pki, &why);
  if (!server) GTEST_SKIP() << "no local HTTP/2 server: " << why;

  const Response fetched = perform(get(server->base() + "/doc"), quick(pki->caCert));
  EXPECT_FALSE(fetched.error) << fetched.error.message();
  EXPECT_EQ(fetched.body, "over h2");
  const Request post{
      server->base() + "/doc", std::string("{}"), {"Content-Type: application/json"}, {}};
  const Response posted = perform(post, quick(pki->caCert));
  EXPECT_FALSE(posted.error) << posted.error.message();
  // nghttpd speaks nothing but HTTP/2; its frame log shows both requests.
  const std::string log = server->log();
  // HTTP/2 sends field names in lower case, hence content-type here for the Content-Type given
  // above.
  for (const char* expected : {"recv HEADERS frame", ":method: GET", ":method: POST", ":path: /doc",
                               "content-type: application/json"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
}

}  // namespace
}  // namespace relay::http
