#include "cli/options.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"

namespace relay::cli {
namespace {

TEST(LongOptions, ParsersTakeWellFormedValuesOnly) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> count;
    std::optional<std::uint64_t> rate;
  };
  const std::vector<Case> cases{
      {"0", 0, 0},
      {"42", 42, 42},
      {"10K", std::nullopt, 10240},
      {"10M", std::nullopt, 10485760},
      {"2G", std::nullopt, 2147483648},
      {"1g", std::nullopt, 1073741824},
      {"", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"K", std::nullopt, std::nullopt},
      {"10KB", std::nullopt, std::nullopt},
      {"18446744073709551615", 18446744073709551615ULL, 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"17179869184G", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseCount(c.text), c.count) << c.text;
    EXPECT_EQ(parseByteRate(c.text), c.rate) << c.text;
  }
}

TEST(LongOptions, ListenAddressNeedsHostAndNumericPort) {
  for (const char* good : {"127.0.0.1:9100", ":9100", "[::1]:0", "localhost:65535"}) {
    EXPECT_TRUE(isListenAddress(good)) << good;
  }
  for (const char* bad :
       {"", "9100", "127.0.0.1", "127.0.0.1:", "host:http", "[::1]:65536", "::1:9100", "h:-1"}) {
    EXPECT_FALSE(isListenAddress(bad)) << bad;
  }
}

TEST(LongOptions, FirstBadValueIsNamedInOneLine) {
  EXPECT_EQ(checkValues(parseCommandLine({"relay-server", "run", "--drain", "5",
                                          "--max-connections=-3", "--pair-rate", "x"})),
            "relay-server: invalid value \"-3\" for --max-connections: expected a whole number "
            "of at least 1");
  EXPECT_EQ(checkValues(parseCommandLine(
                {"relay-server", "run", "--metrics=127.0.0.1:9100", "--pair-rate", "10M"})),
            std::nullopt);
}

TEST(LongOptions, MetricsEndpointTakesItsShareOfTheDescriptorBudget) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max < 1024) GTEST_SKIP() << "no usable limit";
  const auto fits = std::to_string(limit.rlim_max - 64);
  EXPECT_EQ(checkValues(parseCommandLine({"relay-server", "run", "--max-connections", fits})),
            std::nullopt);
  // 64 for the server, 21 for the metrics endpoint.
  EXPECT_EQ(checkValues(parseCommandLine(
                {"relay-server", "run", "--max-connections", fits, "--metrics", "127.0.0.1:9100"})),
            "relay-server: invalid value \"" + fits + "\" for --max-connections: at most " +
                std::to_string(limit.rlim_max - 85) + " connections fit the open-file limit of " +
                std::to_string(limit.rlim_max) + " descriptors (85 kept for the server)");
}

TEST(LongOptions, PeersAreADnsNameOrAListOfHostPort) {
  EXPECT_EQ(checkValues(parseCommandLine({"relay-server", "run", "--peers", "a.test:1,,b.test:2"})),
            "relay-server: invalid value \"a.test:1,,b.test:2\" for --peers: expected a DNS name "
            "or a comma-separated list of host:port (empty entry in the list)");
  for (const auto* good : {"--peers=relays.example.com", "--peers=127.0.0.2:7000,[::1]:7000"}) {
    EXPECT_EQ(checkValues(parseCommandLine({"relay-server", "run", good})), std::nullopt) << good;
  }
}

}  // namespace
}  // namespace relay::cli
