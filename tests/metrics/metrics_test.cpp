// The exposition text, the registry and the process figures.
#include <gtest/gtest.h>

#include "metrics/cluster_metrics.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process.hpp"
#include "metrics/registry.hpp"
#include "metrics/relay_metrics.hpp"

namespace relay::metrics {
namespace {

// A counter or gauge call opens a family, and each sample() after it belongs to the family opened
// last: 1.5 lands under z_seconds. Given a value, the call writes the single unlabelled sample
// itself, as for y. Help text has its backslashes and newlines escaped, label values their double
// quotes too.
TEST(Exposition, FamiliesSamplesAndEscaping) {
  Exposition out;
  out.counter("x_total", "Things\\done\nso far.");
  out.sample(std::uint64_t{3}, {{"kind", "a\"b\\c\nd"}, {"side", "left"}});
  out.sample(std::uint64_t{0}, {{"kind", ""}, {"side", "right"}});
  out.gauge("y", "Level.", std::int64_t{-2});
  out.gauge("z_seconds", "Time.");
  out.sample(1.5);
  EXPECT_EQ(out.text(),
            "# HELP x_total Things\\\\done\\nso far.\n"
            "# TYPE x_total counter\n"
            "x_total{kind=\"a\\\"b\\\\c\\nd\",side=\"left\"} 3\n"
            "x_total{kind=\"\",side=\"right\"} 0\n"
            "# HELP y Level.\n"
            "# TYPE y gauge\n"
            "y -2\n"
            "# HELP z_seconds Time.\n"
            "# TYPE z_seconds gauge\n"
            "z_seconds 1.5\n");
}

TEST(Registry, CollectorsRunInOrderOnEveryRender) {
  Registry registry;
  int scrapes = 0;
  // Counts its own calls, so the second render shows 2 only if the collector is run again and no
  // earlier text is kept.
  registry.add([&](Exposition& out) { out.gauge("first", "One.", std::int64_t{++scrapes}); });
  registry.add([](Exposition& out) { out.counter("second_total", "Two.", std::uint64_t{7}); });
  const std::string tail =
      "# HELP second_total Two.\n# TYPE second_total counter\nsecond_total 7\n";
  EXPECT_EQ(registry.render(), "# HELP first One.\n# TYPE first gauge\nfirst 1\n" + tail);
  EXPECT_EQ(registry.render(), "# HELP first One.\n# TYPE first gauge\nfirst 2\n" + tail);
}

TEST(Process, StatTextParsed) {
  // A command name may hold blanks and parentheses.
  const std::string stat =
      "4242 (odd) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 "
      "250 50 0 0 20 0 3 0 123456 99999999 777 18446744073709551615\n";
  // The name ends at the last closing parenthesis; stopping at the first would shift all later
  // fields. The CPU ticks are user plus system time, 250 + 50 = 300.
  const auto parsed = parseProcessStat(stat);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->cpuTicks, 300U);
  EXPECT_EQ(parsed->startTicks, 123456U);
  EXPECT_EQ(parsed->residentPages, 777U);
  // Text with too few fields, or without a command name, gives an empty result rather than zeros
  // that would pass for real figures.
  EXPECT_FALSE(parseProcessStat("4242 (short) S 1 2 3"));
  EXPECT_FALSE(parseProcessStat("no parenthesis"));

  EXPECT_EQ(parseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000U);
  EXPECT_FALSE(parseBootTime("cpu 1 2 3\n"));
}

TEST(Process, FiveFamiliesOfThisProcess) {
  Exposition out;
  collectProcess(out);
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_cpu_seconds_total", "process_start_time_seconds"}) {
    // The newline before the name and the blank after it match a sample line, not the HELP or TYPE
    // line, where the name follows a blank. Values differ from run to run and are not checked.
    EXPECT_NE(out.text().find(std::string("\n") + name + " "), std::string::npos) << name;
  }
}

TEST(RelayMetrics, EveryLabelValueShown) {
  RelayFigures figures;
  // The array is indexed by the enumerator's value. The figures left alone must still appear, as
  // 0, so that a series exists before its first event.
  figures.pairsEnded[static_cast<std::size_t>(PairEnd::drain)] = 4;
  Exposition out;
  collectRelay(out, figures);
  collectBuildInfo(out, "9.9.9");
  const std::string& text = out.text();
  for (const char* line :
       {"relay_handshakes_total{outcome=\"ok\"} 0", "relay_handshakes_total{outcome=\"eof\"} 0",
        "relay_pairs_ended_total{reason=\"closed\"} 0",
        "relay_pairs_ended_total{reason=\"drain\"} 4",
        "relay_admission_refused_total{limit=\"rooms_per_ip\"} 0",
        "relay_build_info{version=\"9.9.9\"} 1"}) {
    // Matched as a whole line, so a value of 40 would not pass for 4.
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
}

TEST(ClusterMetrics, PeersByStateAndDiscoveryErrors) {
  Exposition out;
  collectCluster(out, {.healthy = 3, .unhealthy = 1, .discoveryErrors = 2});
  for (const char* line :
       {"relay_cluster_peers{state=\"healthy\"} 3", "relay_cluster_peers{state=\"unhealthy\"} 1",
        "relay_cluster_discovery_errors_total 2"}) {
    EXPECT_NE(out.text().find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace relay::metrics
