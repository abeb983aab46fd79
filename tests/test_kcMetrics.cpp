// Counters and the text of a metrics scrape.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "kcMetrics.h"
#include "kcTools.h"

// The expected text shows the rules of the format. Each Family writes its HELP and TYPE lines
// once, and its samples follow. HELP text escapes backslash and newline, while label values also
// escape double quotes. An empty label set drops the braces, and the largest uint64 is printed in
// full. For doubles, infinities print as +Inf and -Inf, NaN as NaN, and 1e21 in exponent form.
TEST(Metrics, TextFormat) {
  TMetricsText m;
  m.Family("jobs_total", "counter", "Jobs done, by kind.\nSecond line with a \\ backslash.");
  m.Sample("jobs_total", {{"kind", "label"}, {"printer", "Desk \"A\"\\B\nC"}}, uint64_t{18446744073709551615u});
  m.Sample("jobs_total", {}, uint64_t{0});
  m.Family("up_seconds", "gauge", "Time.");
  m.Sample("up_seconds", {}, 0.25);
  m.Sample("up_seconds", {{"x", "inf"}}, HUGE_VAL);
  m.Sample("up_seconds", {{"x", "-inf"}}, -HUGE_VAL);
  m.Sample("up_seconds", {{"x", "nan"}}, std::nan(""));
  m.Sample("up_seconds", {{"x", "big"}}, 1e21);
  EXPECT_EQ(m.Text(),
            "# HELP jobs_total Jobs done, by kind.\\nSecond line with a \\\\ backslash.\n"
            "# TYPE jobs_total counter\n"
            "jobs_total{kind=\"label\",printer=\"Desk \\\"A\\\"\\\\B\\nC\"} 18446744073709551615\n"
            "jobs_total 0\n"
            "# HELP up_seconds Time.\n"
            "# TYPE up_seconds gauge\n"
            "up_seconds 0.25\n"
            "up_seconds{x=\"inf\"} +Inf\n"
            "up_seconds{x=\"-inf\"} -Inf\n"
            "up_seconds{x=\"nan\"} NaN\n"
            "up_seconds{x=\"big\"} 1e+21\n");
}

// Metric names may hold letters, digits, underscores and colons but may not start with a digit or
// be empty; passing true applies label rules, which refuse the colon.
TEST(Metrics, NamesAreChecked) {
  const struct {
    const char* name;
    bool metric;
    bool label;
  } cases[] = {
      {"kvbpac_labels_total", true, true},
      {"_x", true, true},
      {"a:b", true, false},
      {"x9", true, true},
      {"9x", false, false},
      {"", false, false},
      {"a-b", false, false},
      {"a b", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsMetricName(c.name), c.metric);
    EXPECT_EQ(IsMetricName(c.name, true), c.label);
  }
  TMetricsText m;
  EXPECT_THROW(m.Family("bad-name", "counter", "x"), EAssertionFailed);
  // Family and Sample check names as they are given and raise EAssertionFailed rather than writing
  // a line.
  EXPECT_THROW(m.Sample("ok", {{"bad:label", "v"}}, uint64_t{1}), EAssertionFailed);
}

TEST(Metrics, CountersAddUpAcrossThreads) {
  TCounter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) c.Add();
    });
  for (auto& t : threads) t.join();
  c.Add(5);
  // Four threads each adding 10000, plus 5, gives 40005; an exact total shows no increment was
  // lost between threads.
  EXPECT_EQ(c.Value(), 40005u);
}
