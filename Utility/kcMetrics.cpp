/*
 * Builds the text of one metrics scrape. Family appends the HELP and TYPE lines of a family, and
 * each Sample appends one line: the name, an optional braced label list, a space, then the value.
 * Every metric and label name is checked by IsMetricName first, and a bad one ends in
 * AssertFailure. Label values go through EscapeMetricLabel.
 */
#include "kcMetrics.h"

#include <charconv>
#include <cmath>

#include "kcTools.h"

namespace {

void CheckName(std::string_view aName, bool aLabel) {
  if (!IsMetricName(aName, aLabel))
    AssertFailure("Invalid metric name \"" + std::string(aName) + "\"", "kcMetrics", __LINE__);
}

}  // namespace

bool IsMetricName(std::string_view aName, bool aLabel) {
  if (aName.empty()) return false;
  for (size_t i = 0; i < aName.size(); ++i) {
    const char c = aName[i];
    // Digits are allowed only after the first character, so "a1" passes and "1a" fails. The ':' is
    // refused in label names.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c == ':' && !aLabel) ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string EscapeMetricLabel(std::string_view aValue) {
  std::string s;
  for (char c : aValue) {
    if (c == '\\')
      s += "\\\\";
    else if (c == '"')
      s += "\\\"";
    else if (c == '\n')
      s += "\\n";
    else
      s += c;
  }
  return s;
}

void TMetricsText::Family(std::string_view aName, std::string_view aType, std::string_view aHelp) {
  CheckName(aName, false);
  std::string help;
  for (char c : aHelp) {  // HELP text escapes only the backslash and the line feed
    if (c == '\\')
      help += "\\\\";
    else if (c == '\n')
      help += "\\n";
    else
      help += c;
  }
  zText += "# HELP " + std::string(aName) + " " + help + "\n";
  zText += "# TYPE " + std::string(aName) + " " + std::string(aType) + "\n";
}

void TMetricsText::SampleStart(std::string_view aName, TMetricLabels aLabels) {
  CheckName(aName, false);
  zText += aName;
  // With no labels the braces are left out, so the line reads "up 1" and not "up{} 1".
  if (aLabels.size() > 0) {
    zText += '{';
    bool first = true;
    for (const auto& [name, value] : aLabels) {
      CheckName(name, true);
      if (!first) zText += ',';
      first = false;
      zText += std::string(name) + "=\"" + EscapeMetricLabel(value) + "\"";
    }
    zText += '}';
  }
  zText += ' ';
}

void TMetricsText::Sample(std::string_view aName, TMetricLabels aLabels, uint64_t aValue) {
  SampleStart(aName, aLabels);
  zText += std::to_string(aValue) + "\n";
}

void TMetricsText::Sample(std::string_view aName, TMetricLabels aLabels, double aValue) {
  SampleStart(aName, aLabels);
  // The text format spells these values NaN, +Inf and -Inf, whereas to_chars would write them in
  // lower case.
  if (std::isnan(aValue))
    zText += "NaN";
  else if (std::isinf(aValue))
    zText += aValue > 0 ? "+Inf" : "-Inf";
  else {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, aValue);  // shortest text that reads back exactly
    zText.append(buf, r.ptr);
  }
  zText += "\n";
}
