#pragma once
// The manager's HTTP client: plain HTTP GET (and POST of a form) with bounded time-outs, redirects
// followed and cookies kept, plus the query encoding the manager's requests use.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kcTools.h"

// A request that got no answer: no connection, a time-out, a malformed URL or answer.
class EHTTPClientError : public EKCError {
 public:
  using EKCError::EKCError;
};

// Percent-encodes UTF-8 text for a query value: everything but letters,
// digits and "-._~" becomes %XX (a blank %20, a line break %0D%0A).
std::string PercentEncode(std::string_view aText);

// name=value pairs joined by "&", names and values percent-encoded (a query, a form body).
std::string BuildForm(const std::vector<std::pair<std::string, std::string>>& aPairs);
// aBase + "?" + name=value pairs joined by "&", every value percent-encoded.
std::string BuildURL(const std::string& aBase, const std::vector<std::pair<std::string, std::string>>& aQuery);

struct THTTPClientLimits {
  std::chrono::milliseconds ConnectTimeout{5000};
  std::chrono::milliseconds RequestTimeout{15000};  // writing the request and reading the answer
  int MaxRedirects = 5;
  size_t MaxBodyBytes = 4 * 1024 * 1024;
};

class TMGRHTTPClient {
 public:
  // Sends a GET for aURL ("http://host[:port]/path?query"; blanks and line
  // breaks at either end are dropped) and returns the answer's body as UTF-8,
  // read in the character set the answer declares (ISO-8859-1 when none).
  // Any answer counts, whatever its status; failures raise EHTTPClientError.
  std::string Get(const std::string& aURL);
  // The same with a POST of aForm, a form body of name=value pairs
  // ("application/x-www-form-urlencoded; charset=UTF-8"). After a redirect
  // the new address is fetched with GET.
  std::string PostForm(const std::string& aURL, const std::string& aForm);

  // The status code of the last answer (after redirects).
  int LastStatus() const { return zLastStatus; }
  const THTTPClientLimits& Limits() const { return zLimits; }
  void SetLimits(const THTTPClientLimits& aLimits) { zLimits = aLimits; }
  const std::string& UserAgent() const { return zUserAgent; }

 private:
  std::string Exchange(const std::string& aURL, const std::string* aForm);

  THTTPClientLimits zLimits;
  std::string zUserAgent = "Mozilla/3.0 (compatible; KVbpacMGR)";
  int zLastStatus = 0;
  // Cookies by "host:port", then by name.
  std::map<std::string, std::map<std::string, std::string>> zCookies;
};
