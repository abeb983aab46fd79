// POSIX half of kcTools: local time and the "ANSI code page", which is UTF-8 here.
#include <cstdlib>
#include <ctime>

#include "kcTools.h"

TDateTime UnixMsToLocal(int64_t aUnixMs) {
  const std::time_t secs = static_cast<std::time_t>(aUnixMs / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, static_cast<int>(aUnixMs % 1000));
}

std::string AnsiToUtf8(std::string_view aBytes) { return std::string(aBytes); }
std::string Utf8ToAnsi(std::string_view aText) { return std::string(aText); }

std::optional<std::string> GetEnvVar(const std::string& aName) {
  if (const char* v = std::getenv(aName.c_str())) return std::string(v);
  return std::nullopt;
}

void SetEnvVar(const std::string& aName, const std::optional<std::string>& aValue) {
  if (aValue) setenv(aName.c_str(), aValue->c_str(), 1);
  else unsetenv(aName.c_str());
}
bool ListenerMayReuseAddress() { return true; }
