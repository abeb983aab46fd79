#pragma once
// Who may use the service over the network: an allow-list of caller addresses
// and networks (IPv4 and IPv6, loopback always allowed), and the web origins
// whose pages may make cross-site requests from a browser.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An IP address as 16 bytes: IPv6 as it stands, IPv4 as "::ffff:a.b.c.d".
struct TIPAddress {
  std::array<uint8_t, 16> zBytes{};
  bool IsV4() const;        // an IPv4 address (or an IPv4-mapped IPv6 one)
  bool IsLoopback() const;  // 127.0.0.0/8 or ::1
  bool operator==(const TIPAddress&) const = default;
};

// Reads "a.b.c.d" (four decimal parts, no leading zeros) or an IPv6 address
// in text form ("::" once, an IPv4 tail allowed). A zone ("%eth0") is dropped
// when aAllowZone, refused otherwise. nullopt when it is not an address.
std::optional<TIPAddress> ParseIPAddress(std::string_view aText, bool aAllowZone = false);

// An address or a network in CIDR form ("10.0.0.0/8", "fd00::/8", "::1").
struct TIPRange {
  TIPAddress zFirst;  // the network address (host bits cleared)
  int zPrefix = 128;  // of the 128 bits (an IPv4 /n is 96 + n)
  bool Contains(const TIPAddress& aAddress) const;
};
std::optional<TIPRange> ParseIPRange(std::string_view aText);

// The entries of a blank- or comma-separated list, empty ones dropped.
std::vector<std::string> SplitPolicyList(std::string_view aText);

// A web origin in the form browsers send it ("scheme://host[:port]"): letters
// in lower case, the scheme's default port left out. nullopt for anything
// else, "null" included.
std::optional<std::string> NormaliseOrigin(std::string_view aText);

// A request's headers, in order, as name and value (names in any letter case).
using THeaderList = std::vector<std::pair<std::string, std::string>>;

// A User-Agent of today's browsers: "Mozilla/5.0 ..." (or a later major
// version). HTTP libraries that present "Mozilla/3.0 (compatible; ...)",
// "Mozilla/4.0 (compatible; ...)" or a name of their own are not browsers.
bool IsBrowserUserAgent(std::string_view aUserAgent);

// Whether a web browser made the request: any Sec-Fetch-* header, an Origin,
// Upgrade-Insecure-Requests, or a browser's User-Agent.
bool IsBrowserRequest(const THeaderList& aHeaders);

// A host name as Host headers and AllowHosts hold it: letters, digits, "-"
// and "_" in dot-separated labels, in lower case, one trailing dot dropped.
// nullopt for anything else.
std::optional<std::string> NormaliseHostName(std::string_view aText);

// The names this computer answers to: its host name, its fully qualified name
// (looked up once, through the system's resolver) and "<name>.local".
std::vector<std::string> LocalHostNames();

// What the policy makes of one request.
struct TRequestVerdict {
  int Status = 0;           // 0: served; 421 or 403: answered with Text, nothing runs
  std::string Text;         // the refusal's body
  std::string AllowOrigin;  // a listed origin: its answer carries CORS headers for it
  bool Browser = false;     // made by a web browser
  bool MayWrite = true;     // may run a command that prints or stores
};

inline constexpr const char* kCrossSiteRefusal = "Forbidden : cross-site request";
inline constexpr const char* kHostRefusal = "Misdirected Request : unknown host name";

// How a request stands towards the origin rules.
enum class TSiteVerdict {
  Plain,          // not made by another site's web page: served as it is
  AllowedOrigin,  // made by a page of a listed origin: served, with CORS headers
  Refused,        // made by another site's web page: not served
};

class TNetPolicy {
 public:
  // Everyone may call; no other site's page may.
  TNetPolicy() = default;
  // aAllowFrom: addresses and CIDR ranges; empty allows every caller.
  // aAllowOrigins: origins whose pages may make cross-site requests.
  // aAllowHosts: host names, beyond the computer's own, that a Host header may
  // give. All blank- or comma-separated. Raises EKCBadRequest naming the first
  // entry that is not an address, range, origin or host name.
  TNetPolicy(std::string_view aAllowFrom, std::string_view aAllowOrigins, std::string_view aAllowHosts = "");

  // The computer's own names (LocalHostNames), accepted in Host headers.
  void SetOwnHostNames(const std::vector<std::string>& aNames);

  // Loopback callers always; others when the list is empty or holds them. A
  // caller whose address is unknown or unreadable only when the list is empty.
  bool CallerAllowed(std::string_view aRemoteIP) const;

  // From the browser's marks of a request: Sec-Fetch-Site ("cross-site" and
  // "same-site" are other sites' pages; "none" and "same-origin" are not; an
  // unknown value counts as another site), and without it Origin (another
  // site's page when it is not this server's own origin, taken from Host).
  TSiteVerdict CheckSite(std::string_view aSecFetchSite, std::string_view aOrigin, std::string_view aHost) const;

  // Whether a Host header names this service: an IP literal (IPv4, or IPv6 in
  // brackets), "localhost", one of the computer's own names or a name in
  // AllowHosts, with or without a port. A name chosen by someone else (what a
  // rebinding DNS server answers for) is not. An absent or empty Host only
  // when aMissingAllowed (an HTTP/1.0 request, which need not send one).
  bool HostAllowed(std::string_view aHost, bool aMissingAllowed) const;

  // The whole decision for a request, before any command runs, in this order:
  // a Host that is not ours: 421; another site's page, unless its origin is
  // listed: 403. A browser may then run commands that print or store only
  // when the request is positively from a listed origin or the service's own
  // origin, or is the browser's own navigation (Sec-Fetch-Site "none" or
  // "same-origin", sent only to a trustworthy URL: loopback or localhost).
  // Callers that are not browsers may always.
  TRequestVerdict Judge(const THeaderList& aHeaders, bool aHttp10) const;

  bool OriginAllowed(std::string_view aOrigin) const;
  bool AllowsEveryone() const { return zAllowFrom.empty(); }

 private:
  std::vector<TIPRange> zAllowFrom;
  std::vector<std::string> zAllowOrigins;  // normalised
  std::vector<std::string> zAllowHosts;    // normalised
  std::vector<std::string> zOwnHosts;      // normalised
};
