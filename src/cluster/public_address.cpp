#include "cluster/public_address.hpp"

#include <arpa/inet.h>

#include <string_view>

#include "http/http.hpp"
#include "settings.hpp"

namespace relay {
namespace {

constexpr std::string_view ipKey = "ip=";

// The address as announced: trailing white space (a "\r" of a CRLF body)
// dropped, and nothing but a dotted IPv4 address accepted, so that no
// unreachable address is logged, recorded or registered.
std::pair<std::string, Error> checkedAddress(std::string_view value) {
  while (!value.empty() &&
         std::string_view(" \t\r\n\v\f").find(value.back()) != std::string_view::npos) {
    value.remove_suffix(1);
  }
  const std::string address(value);
  in_addr parsed{};
  if (address.find('\0') != std::string::npos ||
      ::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    return {"", Error("ip not found in response")};
  }
  return {address, Error()};
}

}  // namespace

std::pair<std::string, Error> DetectPublicIP() {
  return detectPublicIPFrom(settings::PublicIPTraceURL, "", publicIPTimeLimit);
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

  // Any status is searched alike; the first "ip=" line decides.
  std::string_view rest = response.body;
  while (true) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.substr(0, ipKey.size()) == ipKey) {
      return checkedAddress(line.substr(ipKey.size()));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {"", Error("ip not found in response")};
}

}  // namespace relay
