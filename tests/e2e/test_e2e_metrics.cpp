// The metrics command of the real service: a scrape after a known sequence of
// requests shows their counts, in a text a Prometheus parser accepts.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "E2EService.h"

using namespace e2e;

namespace {

// Parses a scrape with the Prometheus client library's own parser (Debian's
// python3-prometheus-client) and returns its samples as "name{labels}" -> value,
// labels in the order the parser gives them.
std::map<std::string, double> ParseWithPrometheusClient(const kctest::TTempDir& aDir, const std::string& aScrape) {
  // The scrape is written to a file and handed to a separate python3 process, so the parser reads
  // exactly the bytes the service sent.
  kctest::WriteFile(aDir / "scrape.txt", aScrape);
  // Each sample comes out as one line, for example "kvbpac_labels_total{code=1} 3.0", with its
  // labels sorted by name. The final "parsed" line is printed only if every family was parsed
  // without an exception.
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for s in family.samples:\n"
      "        labels = ','.join('%s=%s' % kv for kv in sorted(s.labels.items()))\n"
      "        print('%s{%s} %r' % (s.name, labels, s.value))\n"
      "print('parsed')\n";
  kctest::WriteFile(aDir / "parse.py", script);
  TChildProcess python;
  const std::string out = (aDir / "parsed.txt").string();
  // PATH is narrowed to /usr/bin:/bin, and the child's output lands in parsed.txt, which failure
  // messages print.
  EXPECT_TRUE(python.Start({"/usr/bin/python3", (aDir / "parse.py").string(), (aDir / "scrape.txt").string()},
                           {"PATH=/usr/bin:/bin"}, out));
  EXPECT_EQ(python.WaitExit(), 0) << ReadIfExists(out);
  std::map<std::string, double> samples;
  std::istringstream lines(ReadIfExists(out));
  std::string line;
  bool parsed = false;
  while (std::getline(lines, line)) {
    if (line == "parsed") parsed = true;
    // The line is split at its last space, leaving the sample name and labels on the left and the
    // value on the right. The "parsed" line has no space, so it never becomes a sample.
    const size_t blank = line.rfind(' ');
    if (blank != std::string::npos) samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  EXPECT_TRUE(parsed) << ReadIfExists(out);
  return samples;
}

}  // namespace

TEST(ServiceMetrics, ScrapeAfterAKnownSequence) {
  TServiceRun svc;
  TKoravelListener koravel;
  const uint16_t port = FreeTcpPort();
  // The KVserver port points registrations at the local listener.
  svc.Configure(port, "\n[KVserver]\nPort=" + std::to_string(koravel.Port()) + "\n");
  svc.Start();
  ASSERT_TRUE(svc.WaitForLog("READY : listening on TCP port " + std::to_string(port))) << svc.Output();
  // Waiting here ensures that registrations_total{result=sent} is at least 1 before the scrape.
  ASSERT_TRUE(koravel.Receive(5s).has_value());  // the first registration has gone out

  // The requests below make three code 1 labels, one code 2 label, and one unknown command, so
  // five answers are 200. The settingput for Port=0 adds one 400.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(HttpGet(port, "/label?lbx=Spine&lines=L" + std::to_string(i)).Body, "1 : Label sent to printer");
  EXPECT_EQ(HttpGet(port, "/label?lbx=Missing&lines=x").Body, "2 :  ###  LBX NOT found");
  EXPECT_EQ(HttpGet(port, "/nothing").Body, "???  nothing");
  EXPECT_EQ(HttpGet(port, "/settingput?p=Port&v=0").Status, 400);

  // The scrape's own 200 is counted only after its answer, which is why status=200 reads 5 rather
  // than 6.
  const THttpAnswer scrape = HttpExchange(port, "GET /metrics");
  ASSERT_EQ(scrape.Status, 200);
  EXPECT_EQ(scrape.Header("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_EQ(scrape.Header("X-Content-Type-Options"), "nosniff");

  kctest::TTempDir dir;
  const auto samples = ParseWithPrometheusClient(dir, scrape.Body);
  const struct {
    const char* sample;
    double value;
  } expected[] = {
      {"kvbpac_labels_total{code=1}", 3},
      {"kvbpac_labels_total{code=2}", 1},
      {"kvbpac_labels_total{code=3}", 0},
      {"kvbpac_labels_total{code=4}", 0},
      {"kvbpac_labels_total{code=5}", 0},
      {"kvbpac_label_errors_total{}", 0},
      // The scrape itself is counted once its answer is out.
      {"kvbpac_http_requests_total{status=200}", 5},
      {"kvbpac_http_requests_total{status=400}", 1},
      {"kvbpac_http_connections_refused_total{reason=global_cap}", 0},
      {"kvbpac_http_requests_forbidden_total{reason=caller}", 0},
      {"kvbpac_http_requests_forbidden_total{reason=cross_site}", 0},
      {"kvbpac_registrations_total{result=failed}", 0},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.sample);
    ASSERT_TRUE(samples.count(e.sample)) << scrape.Body;
    EXPECT_EQ(samples.at(e.sample), e.value);
  }
  EXPECT_GE(samples.at("kvbpac_registrations_total{result=sent}"), 1);
  EXPECT_GT(samples.at("kvbpac_uptime_seconds{}"), 0);
  bool buildInfo = false;
  // A build_info sample passes only if its version label is not empty and its value is 1.
  for (const auto& [name, value] : samples)
    if (name.rfind("kvbpac_build_info{version=", 0) == 0 && name != "kvbpac_build_info{version=}" && value == 1)
      buildInfo = true;
  EXPECT_TRUE(buildInfo) << scrape.Body;

  // The next scrape counts the first one.
  EXPECT_NE(HttpGet(port, "/metrics").Body.find("\nkvbpac_http_requests_total{status=\"200\"} 6\n"), std::string::npos);
  EXPECT_EQ(svc.Stop(), 0);
}
