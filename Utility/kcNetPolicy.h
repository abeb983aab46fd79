#pragma once
// Who may use the service over the network: an allow-list of caller addresses
// and networks (IPv4 and IPv6, loopback always allowed), and the web origins
// whose pages may make cross-site requests from a browser.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
  // Both blank- or comma-separated. Raises EKCBadRequest naming the first
  // entry that is not an address, range or origin.
  TNetPolicy(std::string_view aAllowFrom, std::string_view aAllowOrigins);

  // Loopback callers always; others when the list is empty or holds them. A
  // caller whose address is unknown or unreadable only when the list is empty.
  bool CallerAllowed(std::string_view aRemoteIP) const;

  // From the browser's marks of a request: Sec-Fetch-Site ("cross-site" and
  // "same-site" are other sites' pages; "none" and "same-origin" are not; an
  // unknown value counts as another site), and without it Origin (another
  // site's page when it is not this server's own origin, taken from Host).
  TSiteVerdict CheckSite(std::string_view aSecFetchSite, std::string_view aOrigin, std::string_view aHost) const;

  bool OriginAllowed(std::string_view aOrigin) const;
  bool AllowsEveryone() const { return zAllowFrom.empty(); }

 private:
  std::vector<TIPRange> zAllowFrom;
  std::vector<std::string> zAllowOrigins;  // normalised
};
