/*
 * Checks how the command line becomes values, from single-value parsers up to the full typed
 * settings. The lower tests feed strings straight to the parsers and predicates, while the others
 * build an argument vector, pass it through parseCommandLine and look at what checkValues or
 * parseSettings makes of it. Refusal texts are compared word for word, so rewording a message
 * means changing it here too. One test takes its expected numbers from the process's own open-file
 * limit.
 */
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
  // The second column is what parseCount gives and the third what parseByteRate gives, with
  // nullopt for a refusal. Suffixes are powers of 1024 and belong to rates alone: "10K" is 10 *
  // 1024 = 10240 as a rate and nothing as a count. The last rows sit on the 64-bit edge:
  // 18446744073709551615 is 2^64 - 1 and passes, one more does not, and 17179869184G is 2^34 *
  // 2^30 = 2^64, which overflows only in the multiplication.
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
  // The host may be empty, and the ports 0 and 65535 are both in range. An IPv6 host needs
  // brackets, since in "::1:9100" the port could not be told from the address.
  for (const char* good : {"127.0.0.1:9100", ":9100", "[::1]:0", "localhost:65535"}) {
    EXPECT_TRUE(isListenAddress(good)) << good;
  }
  for (const char* bad :
       {"", "9100", "127.0.0.1", "127.0.0.1:", "host:http", "[::1]:65536", "::1:9100", "h:-1"}) {
    EXPECT_FALSE(isListenAddress(bad)) << bad;
  }
}

TEST(LongOptions, FirstBadValueIsNamedInOneLine) {
  // Both -3 and x are malformed, yet the result is a single line about -3. The valid --drain
  // before them is passed over.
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
  // The sums below subtract up to 85 from the hard limit, which has no meaning for an unlimited
  // one and leaves too little room in a small one.
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max < 1024) GTEST_SKIP() << "no usable limit";
  // With a hard limit of 4096 this is 4032, which together with the 64 reserved descriptors fills
  // the limit exactly. Adding --metrics raises the reserve to 85, so the same 4032 is refused and
  // the message offers 4011.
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
  // The doubled comma leaves an empty entry. The message quotes the whole list and gives the
  // reason in parentheses.
  EXPECT_EQ(checkValues(parseCommandLine({"relay-server", "run", "--peers", "a.test:1,,b.test:2"})),
            "relay-server: invalid value \"a.test:1,,b.test:2\" for --peers: expected a DNS name "
            "or a comma-separated list of host:port (empty entry in the list)");
  for (const auto* good : {"--peers=relays.example.com", "--peers=127.0.0.2:7000,[::1]:7000"}) {
    EXPECT_EQ(checkValues(parseCommandLine({"relay-server", "run", good})), std::nullopt) << good;
  }
}

// The command line is parsed once into typed settings: a good value arrives
// typed, a malformed one leaves the default and gives the refusal line.
TEST(LongOptions, TypedSettingsHoldEachValueOrItsDefault) {
  // Puts the program name and subcommand in front, so the cases below list options alone.
  const auto parsed = [](std::vector<std::string> words) {
    words.insert(words.begin(), {"relay-server", "run"});
    return parseSettings(parseCommandLine(std::move(words)));
  };
  const auto defaults = parsed({});
  EXPECT_EQ(defaults.refusal, std::nullopt);
  EXPECT_EQ(defaults.settings.addr, ":8080");
  EXPECT_EQ(defaults.settings.poolURL, "none");
  EXPECT_EQ(defaults.settings.publicAddr, "");
  // Unset is nullopt and not 0, because "--drain 0" further down is a value in its own right.
  EXPECT_EQ(defaults.settings.drainSeconds, std::nullopt);
  EXPECT_FALSE(defaults.settings.budget.any());

  // Mixes short options, "=" values, separate values and a bare flag in one line, to show that
  // they do not disturb each other. 2K arrives as 2048 and 5M as 5 << 20 = 5242880 bytes.
  const auto given = parsed({"-a", ":9", "--max-rooms-per-ip=3", "--pair-rate", "2K", "--drain",
                             "0", "--budget", "5M/month", "--peers", "a.test:1", "-f"});
  EXPECT_EQ(given.refusal, std::nullopt);
  EXPECT_EQ(given.settings.addr, ":9");
  EXPECT_EQ(given.settings.maxRoomsPerIp, 3u);
  EXPECT_EQ(given.settings.pairRate, 2048u);
  EXPECT_EQ(given.settings.drainSeconds, 0u);
  EXPECT_EQ(given.settings.budget.total.bytes, 5u << 20);
  EXPECT_EQ(given.settings.budget.total.period, BudgetPeriod::month);
  // An assertion that stops the test, as the next line dereferences peers.
  ASSERT_TRUE(given.settings.peers);
  EXPECT_EQ(given.settings.peers->entries, std::vector<std::string>{"a.test:1"});
  EXPECT_TRUE(given.settings.foreground);

  struct Case {
    std::vector<std::string> words;
    const char* refusal;
  };
  // Each value lies just outside what its option takes: 86401 is one second over the limit, and T
  // is a suffix for budgets but not for rates. A typed 0 for --max-rooms-per-ip is refused even
  // though 0 is the default the setting holds when the option is absent.
  const Case malformed[] = {
      {{"--max-rooms-per-ip", "0"},
       "relay-server: invalid value \"0\" for --max-rooms-per-ip: expected a whole number of at "
       "least 1"},
      {{"--total-rate=1T"},
       "relay-server: invalid value \"1T\" for --total-rate: expected bytes per second of at "
       "least 1, optionally with K, M or G"},
      {{"--drain", "86401"},
       "relay-server: invalid value \"86401\" for --drain: expected a whole number of seconds, "
       "at most 86400"},
      {{"--budget-per-ip", "5M/year"},
       "relay-server: invalid value \"5M/year\" for --budget-per-ip: expected BYTES/day or "
       "BYTES/month, BYTES at least 1, optionally with K, M, G or T"},
  };
  for (const auto& c : malformed) {
    const auto result = parsed(c.words);
    EXPECT_EQ(result.refusal, c.refusal);
    // All four settings are checked for each case, so a refused value must neither reach its own
    // setting nor spill into another.
    EXPECT_EQ(result.settings.maxRoomsPerIp, 0u);
    EXPECT_EQ(result.settings.totalRate, 0u);
    EXPECT_EQ(result.settings.drainSeconds, std::nullopt);
    EXPECT_FALSE(result.settings.budget.any());
  }
}

}  // namespace
}  // namespace relay::cli
