#pragma once
// Counters that threads bump without a lock, and the text of a metrics scrape
// in the Prometheus exposition format (text format 0.0.4).

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// The content type of a scrape's answer.
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4";

// A count that only grows; safe to bump and read from any thread.
class TCounter {
 public:
  void Add(uint64_t aBy = 1) { zValue.fetch_add(aBy, std::memory_order_relaxed); }
  uint64_t Value() const { return zValue.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> zValue{0};
};

using TMetricLabels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Builds the text of one scrape: each family once, with its HELP and TYPE
// lines, followed by its samples.
class TMetricsText {
 public:
  // aType: "counter", "gauge" (or "untyped"); names are the caller's, checked
  // to be valid metric names (an assertion otherwise).
  void Family(std::string_view aName, std::string_view aType, std::string_view aHelp);
  // One sample of the family begun last; label values are escaped.
  void Sample(std::string_view aName, TMetricLabels aLabels, uint64_t aValue);
  void Sample(std::string_view aName, TMetricLabels aLabels, double aValue);

  const std::string& Text() const { return zText; }

 private:
  void SampleStart(std::string_view aName, TMetricLabels aLabels);
  std::string zText;
};

// Whether aName is a valid metric or label name ([a-zA-Z_:][a-zA-Z0-9_:]*;
// label names without ':').
bool IsMetricName(std::string_view aName, bool aLabel = false);
// A label value escaped for the text format (\\, \" and \n).
std::string EscapeMetricLabel(std::string_view aValue);
