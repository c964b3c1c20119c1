#include "relay/public_ip.hpp"

#include <string_view>

#include "http/http.hpp"
#include "settings.hpp"

namespace relay {
namespace {

constexpr std::string_view kIPKey = "ip=";

}  // namespace

std::pair<std::string, Error> DetectPublicIP() {
  return detectPublicIPFrom(settings::PublicIPTraceURL, "", kPublicIPTimeLimit);
}

std::pair<std::string, Error> detectPublicIPFrom(const std::string& url, const std::string& caFile,
                                                 std::chrono::milliseconds timeLimit,
                                                 const std::vector<std::string>& resolve) {
  http::Request request;
  request.url = url;
  http::Options options;
  options.timeout = timeLimit;
  options.connectTimeout = timeLimit;
  // The address reported must be the IPv4 one, seen by the endpoint itself.
  options.ipv4Only = true;
  options.proxyFromEnvironment = false;
  options.caFile = caFile;
  options.resolve = resolve;

  const http::Response response = http::perform(request, options);
  if (!response.headersReceived) {
    return {"", response.error.wrap("request failed: ")};
  }
  if (response.error) return {"", response.error.wrap("read body: ")};

  // Any status is searched alike; the value is kept exactly as sent (a "\r"
  // before the line feed stays).
  std::string_view rest = response.body;
  while (true) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.substr(0, kIPKey.size()) == kIPKey) {
      return {std::string(line.substr(kIPKey.size())), Error()};
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {"", Error("ip not found in response")};
}

}  // namespace relay
