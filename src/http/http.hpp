// Outbound HTTP through libcurl: process-wide set-up and one blocking exchange
// with every limit set explicitly (libcurl's own defaults suit a command-line
// tool, not a daemon).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace relay::http {

// Initialises libcurl for the whole process. Call it at program start, before
// any thread exists; later calls do nothing and return the first outcome.
Error globalInit();

// Responses are small (a trace page, a JSON object); a larger body is refused
// rather than buffered without bound.
inline constexpr std::size_t maxBodyBytes = std::size_t{1} << 20;

// Redirects followed before the exchange fails.
inline constexpr long maxRedirects = 10;

struct Options {
  std::chrono::milliseconds timeout{0};         // whole exchange, body included
  std::chrono::milliseconds connectTimeout{0};  // name lookup and connecting
  bool proxyFromEnvironment = false;            // false: always connect directly
  bool ipv4Only = false;                        // resolve and connect over IPv4 only
  std::string caFile;                           // empty: the system's trusted roots
  // Pinned name lookups in libcurl's "host:port:address[,address]" form; lets
  // tests give a name addresses of their choosing without touching DNS.
  std::vector<std::string> resolve;
};

struct Request {
  std::string url;
  std::optional<std::string> postBody;  // POST with this body; GET when absent
  std::vector<std::string> headers;     // "Name: value"
  // Decides from the final status whether the body is wanted; when it says
  // no, the exchange ends without reading it. Absent: always read.
  std::function<bool(long status)> wantBody;
};

struct Response {
  // True once the status and headers of the final response (after redirects)
  // have arrived; an error after that happened while reading the body.
  bool headersReceived = false;
  long status = 0;
  std::string body;
  Error error;  // set when the exchange did not complete
};

// Runs one exchange in the calling thread, blocking for at most
// options.timeout. Never throws.
Response perform(const Request& request, const Options& options);

// Checks that a URL can be turned into a request: it parses, or it only lacks
// a scheme (which the exchange itself then refuses). Returns the parse error.
Error checkURL(const std::string& url);

}  // namespace relay::http
