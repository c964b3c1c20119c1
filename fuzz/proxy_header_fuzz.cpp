// parseProxyHeader over arbitrary bytes. A whole header never reaches past
// the bytes given or past the longest header accepted; every shorter prefix
// of a whole header is unfinished, and so is judged the same way byte by
// byte; a refusal stays a refusal however many bytes follow. A version 1
// line whose addresses were taken holds no NUL.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "relay/proxy_header.hpp"

namespace {

using relay::ProxyParse;
using Status = ProxyParse::Status;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const ProxyParse whole = relay::parseProxyHeader(bytes);
  if (whole.status == Status::complete) {
    check(whole.header.length > 0 && whole.header.length <= size);
    check(whole.header.length <= relay::maxProxyHeader);
    check(!(whole.header.local && whole.header.source));
    const auto exact = relay::parseProxyHeader(bytes.first(whole.header.length));
    check(exact.status == Status::complete && exact.header.length == whole.header.length);
    check(relay::parseProxyHeader(bytes.first(whole.header.length - 1)).status ==
          Status::incomplete);
    const auto line = bytes.first(whole.header.length);
    if (whole.header.source && line[0] == 'P') check(std::count(line.begin(), line.end(), 0) == 0);
  }
  if (whole.status == Status::refused) {
    // The shortest prefix refused gives the same reason as the whole.
    std::size_t prefix = 0;
    while (relay::parseProxyHeader(bytes.first(prefix)).status != Status::refused) ++prefix;
    check(relay::parseProxyHeader(bytes.first(prefix)).refusal == whole.refusal);
  }
  if (whole.status == Status::incomplete) check(size < relay::maxProxyHeader);
  return 0;
}
