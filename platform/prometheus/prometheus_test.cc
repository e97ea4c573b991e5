/*
 * Tests the text format, the collectors and the registry, from single escaped strings up to whole
 * expositions. Most registry tests follow one path: make collectors, register them, write through
 * WithLabelValues, then compare what Gather returns. The rest cover refused registrations, wrong
 * label values, writers racing with a reader, and a read back through the Python client, which
 * needs /usr/bin/python3 with prometheus_client installed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/prometheus/collectors.h"
#include "platform/prometheus/registry.h"
#include "platform/prometheus/text.h"
#include "testing/testutil/temp_dir.h"

namespace nuvra::prometheus {
namespace {

TEST(TextTest, Escaping) {
  struct Case {
    std::string in, help, label;
  };
  // Backslash and newline are escaped in both forms. A double quote is escaped only in a label
  // value, because only that is printed between quotes. A tab passes through unchanged.
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"tab\there", "tab\there", "tab\there"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string help, label;
    // Both functions append, so each case starts with fresh strings.
    AppendEscapedHelp(help, c.in);
    AppendEscapedLabelValue(label, c.in);
    EXPECT_EQ(help, c.help) << c.in;
    EXPECT_EQ(label, c.label) << c.in;
  }
}

TEST(TextTest, Values) {
  // Expected values are texts, which also makes NaN testable, since NaN never equals itself as a
  // number. Positive infinity carries its sign, and 1e6 switches to an exponent while 123456 stays
  // in plain digits.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1781234567, "1.781234567e+09"},
      {0.0001, "0.0001"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, want] : cases) {
    std::string got;
    AppendValue(got, v);
    EXPECT_EQ(got, want);
  }
}

// The two kinds of name differ in the colon, accepted for metrics and refused for labels. Two
// leading underscores are refused for a label, while a single one is fine.
TEST(TextTest, Names) {
  EXPECT_TRUE(IsValidMetricName("nuvra_agent_status"));
  EXPECT_TRUE(IsValidMetricName("a:b_c9"));
  EXPECT_FALSE(IsValidMetricName(""));
  EXPECT_FALSE(IsValidMetricName("9lives"));
  EXPECT_FALSE(IsValidMetricName("has-dash"));
  EXPECT_TRUE(IsValidLabelName("gitCommit"));
  EXPECT_TRUE(IsValidLabelName("_x1"));
  EXPECT_FALSE(IsValidLabelName("__reserved"));
  EXPECT_FALSE(IsValidLabelName("a:b"));
  EXPECT_FALSE(IsValidLabelName("1a"));
}

// Names are chosen so that the order of registration differs from the sorted order; a Gather that
// kept insertion order would fail here.
TEST(RegistryTest, GatherOrderAndForm) {
  Registry r;
  auto status = NewGaugeVec("zz_status", "What status", {"status"});
  auto start = NewGauge("aa_start_seconds", "When it started");
  auto ops = NewCounterVec("mm_operations", "How many operations", {"operation_type"});
  auto lat = NewSummaryVec("mm_latency", "Latency in\nmicroseconds \\ us", {"operation_type"});
  auto empty = NewGaugeVec("bb_empty", "Never written", {"x"});
  auto info = NewGaugeVec("cc_info", "Info", {"zeta", "alpha"});
  // The explicit element type converts the different families to their common base, which lets one
  // loop register them all.
  for (auto c : std::vector<std::shared_ptr<Collector>>{status, start, ops, lat, empty, info}) {
    ASSERT_TRUE(r.Register(c).has_value());
  }
  // Written in reverse of the printed order, since the series must come out sorted by label value.
  status->WithLabelValues({"running"}).Set(1);
  status->WithLabelValues({"initializing"}).Set(0);
  ops->WithLabelValues({"b"}).Inc();
  ops->WithLabelValues({"a"}).Add(2);
  ops->WithLabelValues({"a"}).Add(-5);  // dropped
  lat->WithLabelValues({"a"}).Observe(1.5);
  lat->WithLabelValues({"a"}).Observe(2);
  // Values follow the declared order zeta, alpha, yet alpha is printed and sorted first. So both
  // a1 series precede a2, and within a1 the value starting with "quote" comes before z2.
  info->WithLabelValues({"z2", "a1"}).Set(1);
  info->WithLabelValues({"z1", "a2"}).Set(1);
  info->WithLabelValues({"quote\"d", "a1"}).Set(1);

  // bb_empty has no series and so is left out, HELP and TYPE included, while aa_start_seconds
  // shows 0 without ever being written. The summary prints 1.5 + 2 = 3.5 with a count of 2, and
  // the counter stays at 2 because the -5 was dropped.
  EXPECT_EQ(r.Gather(),
            "# HELP aa_start_seconds When it started\n"
            "# TYPE aa_start_seconds gauge\n"
            "aa_start_seconds 0\n"
            "# HELP cc_info Info\n"
            "# TYPE cc_info gauge\n"
            "cc_info{alpha=\"a1\",zeta=\"quote\\\"d\"} 1\n"
            "cc_info{alpha=\"a1\",zeta=\"z2\"} 1\n"
            "cc_info{alpha=\"a2\",zeta=\"z1\"} 1\n"
            "# HELP mm_latency Latency in\\nmicroseconds \\\\ us\n"
            "# TYPE mm_latency summary\n"
            "mm_latency_sum{operation_type=\"a\"} 3.5\n"
            "mm_latency_count{operation_type=\"a\"} 2\n"
            "# HELP mm_operations How many operations\n"
            "# TYPE mm_operations counter\n"
            "mm_operations{operation_type=\"a\"} 2\n"
            "mm_operations{operation_type=\"b\"} 1\n"
            "# HELP zz_status What status\n"
            "# TYPE zz_status gauge\n"
            "zz_status{status=\"initializing\"} 0\n"
            "zz_status{status=\"running\"} 1\n");

  // Every collector is described, the one without series too, sorted by
  // name, its label names in the order the values are given.
  const std::vector<Desc> described = r.Describe();
  std::vector<std::string> names;
  for (const Desc& d : described) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"aa_start_seconds", "bb_empty", "cc_info",
                                             "mm_latency", "mm_operations", "zz_status"}));
  // Indexes 2 and 3 are cc_info and mm_latency in the sorted list. The help text comes back raw
  // here, with a real newline; escaping belongs to the text output only.
  EXPECT_EQ(described[2].label_names, (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(described[3].type, MetricType::kSummary);
  EXPECT_EQ(described[3].help, "Latency in\nmicroseconds \\ us");
}

TEST(RegistryTest, RegisterRefusals) {
  struct Case {
    const char* what;
    std::shared_ptr<Collector> collector;
  };
  Registry r;
  // These two stay registered so that later cases have something to clash with: "lat" also
  // occupies lat_sum and lat_count, the names its lines carry.
  ASSERT_TRUE(r.Register(NewSummaryVec("lat", "h", {"op"})).has_value());
  ASSERT_TRUE(r.Register(NewGauge("taken", "h")).has_value());
  // Building a collector checks nothing, so even the malformed ones can be made here; the refusal
  // has to come from Register.
  const std::vector<Case> cases = {
      {"bad metric name", NewGauge("bad-name", "h")},
      {"bad label name", NewGaugeVec("ok_name", "h", {"__x"})},
      {"duplicate label", NewGaugeVec("ok_name", "h", {"a", "a"})},
      {"quantile label", NewSummaryVec("ok_summary", "h", {"quantile"})},
      {"same name", NewCounterVec("taken", "h", {})},
      {"clashes with summary series", NewGauge("lat_sum", "h")},
      {"summary series clash", NewSummaryVec("tak", "h", {})},
      {"help not UTF-8", NewGauge("ok_name", "bad \xff")},
  };
  // Needed for the "summary series clash" case: the summary "tak" would print tak_count, which
  // this gauge now owns. It has to be registered before the loop runs.
  ASSERT_TRUE(r.Register(NewGauge("tak_count", "h")).has_value());
  for (const auto& c : cases) {
    EXPECT_FALSE(r.Register(c.collector).has_value()) << c.what;
  }
  EXPECT_FALSE(r.Register(nullptr).has_value());
}

TEST(VecTest, WrongLabelValues) {
  auto v = NewGaugeVec("g", "h", {"a", "b"});
  auto too_few = v->GetMetricWithLabelValues({"x"});
  ASSERT_FALSE(too_few.has_value());
  EXPECT_EQ(too_few.error().text(),
            "g: inconsistent label cardinality: expected 2 label values but got 1 in [x]");
  // The number of values is right this time, so the call gets as far as the UTF-8 check; the byte
  // 0xff cannot occur in valid UTF-8.
  EXPECT_FALSE(v->GetMetricWithLabelValues({"x", "bad \xff"}).has_value());
  auto ok = v->GetMetricWithLabelValues({"x", "y"});
  ASSERT_TRUE(ok.has_value());
  // Compares addresses: the same values must lead to the same series, not to an equal copy.
  EXPECT_EQ(*ok, &v->WithLabelValues({"x", "y"}));
  // The death test runs the call in a child process, so ending the process there leaves this one
  // running. The pattern is matched against what the child wrote to stderr.
  EXPECT_DEATH(v->WithLabelValues({}), "inconsistent label cardinality");
}

// Writers on many threads while another thread gathers: no update is lost
// and every exposition is complete.
TEST(VecTest, ConcurrentWritersAndGather) {
  Registry r;
  auto ops = NewCounterVec("ops", "h", {"op"});
  auto lat = NewSummaryVec("lat", "h", {"op"});
  auto g = NewGauge("g", "h");
  r.MustRegister(ops);
  r.MustRegister(lat);
  r.MustRegister(g);
  constexpr int kThreads = 8, kIters = 2000;
  std::atomic<bool> stop{false};
  // The text can never be empty, because the gauge without labels has its series from the start.
  // It must therefore end in a newline at whatever moment it is gathered.
  std::thread reader([&] {
    while (!stop) {
      std::string text = r.Gather();
      ASSERT_TRUE(text.ends_with("\n"));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kIters; ++i) {
        // All threads share the same five label values, so they race to create each series as well
        // as to update it.
        std::string op = "op" + std::to_string(i % 5);
        ops->WithLabelValues({op}).Inc();
        lat->WithLabelValues({op}).Observe(1);
        // Four threads add 2000 each and four subtract as much, so the gauge must end at exactly
        // 0. Whole numbers this small are exact in a double, whatever the order of the updates.
        g->WithLabelValues({}).Add(t % 2 == 0 ? 1 : -1);
      }
    });
  }
  // The writers are joined before stop is set, which keeps the reader gathering during the whole
  // write phase. The reader must be joined too, since destroying a joinable std::thread terminates
  // the process.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  double total = 0;
  uint64_t count = 0;
  for (int i = 0; i < 5; ++i) {
    std::string op = "op" + std::to_string(i);
    total += ops->WithLabelValues({op}).Value();
    count += lat->WithLabelValues({op}).Read().count;
  }
  // 8 threads times 2000 rounds make 16000, summed over the five series. A lost update, or a
  // series created twice, would leave the total short.
  EXPECT_EQ(total, kThreads * kIters);
  EXPECT_EQ(count, static_cast<uint64_t>(kThreads * kIters));
  EXPECT_EQ(g->WithLabelValues({}).Value(), 0);
}

// A second, independent parser reads back what we write, including the
// escaped label values and help texts.
TEST(RegistryTest, ReadBackByPythonClient) {
  // Debian's interpreter, where python3-prometheus-client installs, whatever
  // else the PATH offers.
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import prometheus_client'"), 0)
      << "python3-prometheus-client is missing; run scripts/install-deps.sh";
  Registry r;
  // Help text and label value together hold every character that needs escaping; the label adds a
  // two-byte UTF-8 letter, which must pass through as it is.
  auto g = NewGaugeVec("g", "help with \\ and\nline", {"v"});
  r.MustRegister(g);
  auto s = NewSummaryVec("s", "h", {"op"});
  r.MustRegister(s);
  g->WithLabelValues({"back\\slash \"quoted\"\nnext \xc3\xa9"}).Set(1e6);
  s->WithLabelValues({"x"}).Observe(0.25);
  testutil::TempDir scratch("prom-test");
  const std::filesystem::path dir = scratch.path();
  {
    // Each stream is a temporary that is destroyed at the end of its statement. That flushes and
    // closes the file before Python opens it.
    std::ofstream(dir / "in.txt") << r.Gather();
    std::ofstream(dir / "read.py") << R"(
import sys, json
from prometheus_client.parser import text_string_to_metric_families
out = []
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in f.samples:
        out.append([f.name, f.type, f.documentation, s.name, s.labels, s.value])
print(json.dumps(out, sort_keys=True))
)";
  }
  // std::system returns only a status, so the script's output is redirected to a file and read
  // from there.
  std::string cmd = "/usr/bin/python3 " + (dir / "read.py").string() + " " +
                    (dir / "in.txt").string() + " > " + (dir / "out.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "out.json");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got,
            "[[\"g\", \"gauge\", \"help with \\\\ and\\nline\", \"g\", "
            "{\"v\": \"back\\\\slash \\\"quoted\\\"\\nnext \\u00e9\"}, 1000000.0], "
            "[\"s\", \"summary\", \"h\", \"s_sum\", {\"op\": \"x\"}, 0.25], "
            "[\"s\", \"summary\", \"h\", \"s_count\", {\"op\": \"x\"}, 1.0]]\n");
}

}  // namespace
}  // namespace nuvra::prometheus
