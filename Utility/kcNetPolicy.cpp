/*
 * Parses IP addresses, CIDR ranges, origins and host names, and judges HTTP requests by them.
 * Every address is held as 16 bytes, with IPv4 in the mapped form ::ffff:a.b.c.d, so one prefix
 * test (HasPrefix) serves both families and an IPv4 /n becomes prefix 96+n. TNetPolicy is built
 * from three lists split by commas or blanks, and it raises EKCBadRequest on the first bad item.
 * Judge checks the Host header first (421), then the Sec-Fetch-Site and Origin marks (403, or an
 * allowed origin), and last, for browser requests, whether they may change something.
 */
#include "kcNetPolicy.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kcTools.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty parts are kept: "a..b" gives three parts and "" gives one empty part. This lets callers
// reject doubled or trailing separators.
std::vector<std::string_view> Split(std::string_view aText, char aSep) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = aText.find(aSep, from);
    parts.push_back(aText.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

// Four decimal parts 0..255 without leading zeros (so that "010" is never
// read as octal by one reader and as decimal by another).
bool ParseV4(std::string_view aText, uint8_t* aOut) {
  const auto parts = Split(aText, '.');
  if (parts.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    const std::string_view p = parts[i];
    // At most three digits, so v stays below 1000 before the 255 check.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (!IsDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    aOut[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// Groups of an IPv6 address on one side of "::"; the last one may be an IPv4
// tail when aTailAllowed. Appends 16-bit values; false when malformed.
bool ParseGroups(std::string_view aText, bool aTailAllowed, std::vector<uint16_t>& aOut) {
  // An empty side of "::" adds no groups. A whole address without "::" that is empty still fails
  // in ParseV6, which wants exactly 8 groups.
  if (aText.empty()) return true;
  const auto parts = Split(aText, ':');
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view g = parts[i];
    if (aTailAllowed && i + 1 == parts.size() && g.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (!ParseV4(g, v4)) return false;
      aOut.push_back(static_cast<uint16_t>(v4[0] << 8 | v4[1]));
      aOut.push_back(static_cast<uint16_t>(v4[2] << 8 | v4[3]));
      continue;
    }
    // One to four hex digits, so v always fits in 16 bits.
    if (g.empty() || g.size() > 4) return false;
    unsigned v = 0;
    for (char c : g) {
      const int h = HexValue(c);
      if (h < 0) return false;
      v = v << 4 | static_cast<unsigned>(h);
    }
    aOut.push_back(static_cast<uint16_t>(v));
  }
  return true;
}

bool ParseV6(std::string_view aText, TIPAddress& aOut) {
  std::vector<uint16_t> head, tail;
  const size_t gap = aText.find("::");
  if (gap == std::string_view::npos) {
    if (!ParseGroups(aText, true, head) || head.size() != 8) return false;
  } else {
    // A second "::" is refused. Searching from gap+1 also catches ":::", whose second and third
    // colons form another "::".
    if (aText.find("::", gap + 1) != std::string_view::npos) return false;
    const std::string_view left = aText.substr(0, gap), right = aText.substr(gap + 2);
    if (!ParseGroups(left, false, head) || !ParseGroups(right, true, tail)) return false;
    // The "::" must stand for at least one group, so at most seven groups may be written out. The
    // groups it covers are not written here.
    if (head.size() + tail.size() > 7) return false;
  }
  for (size_t i = 0; i < head.size(); ++i) {
    aOut.zBytes[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    aOut.zBytes[2 * i + 1] = static_cast<uint8_t>(head[i]);
  }
  // The tail fills the last slots. "fe80::1" puts fe80 in bytes 0–1 and 1 in bytes 14–15.
  const size_t start = 8 - tail.size();
  for (size_t i = 0; i < tail.size(); ++i) {
    aOut.zBytes[2 * (start + i)] = static_cast<uint8_t>(tail[i] >> 8);
    aOut.zBytes[2 * (start + i) + 1] = static_cast<uint8_t>(tail[i]);
  }
  return true;
}

// The IPv4-mapped form (bytes 10 and 11 are 0xFF, the address in bytes 12–15) is how
// ParseIPAddress stores every IPv4 address.
TIPAddress MappedV4(const uint8_t* aV4) {
  TIPAddress a;
  a.zBytes[10] = a.zBytes[11] = 0xFF;
  std::copy(aV4, aV4 + 4, a.zBytes.begin() + 12);
  return a;
}

bool HasPrefix(const TIPAddress& aAddress, const TIPAddress& aNetwork, int aBits) {
  for (int i = 0; i < 16 && aBits > 0; ++i, aBits -= 8) {
    // Whole bytes are compared while 8 or more bits remain, then the top bits of one byte. For 20
    // bits, bytes 0 and 1 are compared whole and byte 2 under mask 0xF0. A prefix of 0 matches
    // everything.
    const uint8_t mask = aBits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - aBits));
    if ((aAddress.zBytes[i] & mask) != (aNetwork.zBytes[i] & mask)) return false;
  }
  return true;
}

// The value of the first header of that name, letter case ignored.
const std::string* FindHeader(const THeaderList& aHeaders, std::string_view aName) {
  for (const auto& [name, value] : aHeaders)
    if (SameText(name, aName)) return &value;
  return nullptr;
}

std::string HeaderValue(const THeaderList& aHeaders, std::string_view aName) {
  const std::string* value = FindHeader(aHeaders, aName);
  return value ? Trim(*value) : std::string();
}

// Splits a Host header into its host (IPv6 without brackets) and checks the
// port; false when malformed. aLiteral tells whether the host is an IP address.
bool SplitHost(std::string_view aHost, std::string& aName, bool& aLiteral) {
  std::string_view port;
  // In brackets, anything ParseIPAddress accepts is a literal, a dotted IPv4 address included.
  if (!aHost.empty() && aHost[0] == '[') {
    const size_t close = aHost.find(']');
    if (close == std::string_view::npos) return false;
    aName = std::string(aHost.substr(1, close - 1));
    if (close + 1 < aHost.size()) {
      if (aHost[close + 1] != ':') return false;
      port = aHost.substr(close + 2);
      if (port.empty()) return false;
    }
    if (!ParseIPAddress(aName)) return false;
    aLiteral = true;
  } else {
    // Without brackets the host ends at the first colon, so a bare "::1" leaves an empty name that
    // is no literal. Here only dotted IPv4 becomes a literal.
    const size_t colon = aHost.find(':');
    aName = std::string(aHost.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = aHost.substr(colon + 1);
      if (port.empty()) return false;
    }
    aLiteral = aName.find(':') == std::string::npos && ParseIPAddress(aName).has_value();
  }
  // The port is checked only as up to five digits. A colon with nothing after it was refused
  // above.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) return false;
  return true;
}

// "localhost" and the names below it, which browsers and resolvers keep on
// this computer.
bool IsLocalhostName(const std::string& aName) {
  static const std::string kSuffix = ".localhost";
  // The name is exactly "localhost", or a longer name ending in ".localhost". The size test
  // refuses ".localhost" on its own.
  return aName == "localhost" ||
         (aName.size() > kSuffix.size() && aName.compare(aName.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

// A host that only this computer can be: loopback addresses and localhost
// (browsers never ask the DNS for names under "localhost").
bool IsLoopbackHost(std::string_view aHost) {
  std::string name;
  bool literal = false;
  if (!SplitHost(aHost, name, literal)) return false;
  // The dereference always finds a value: SplitHost sets literal only after ParseIPAddress
  // succeeded.
  if (literal) return ParseIPAddress(name)->IsLoopback();
  const auto normal = NormaliseHostName(name);
  return normal && IsLocalhostName(*normal);
}

bool SchemeChar(char c) { return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '+' || c == '-' || c == '.'; }

}  // namespace

bool TIPAddress::IsV4() const {
  static const TIPAddress kMapped = MappedV4(std::array<uint8_t, 4>{}.data());
  return HasPrefix(*this, kMapped, 96);
}

bool TIPAddress::IsLoopback() const {
  if (IsV4()) return zBytes[12] == 127;
  TIPAddress one;
  one.zBytes[15] = 1;
  return *this == one;
}

std::optional<TIPAddress> ParseIPAddress(std::string_view aText, bool aAllowZone) {
  const size_t zone = aText.find('%');
  // A zone such as "fe80::1%eth0" is accepted only with aAllowZone and a non-empty zone name. It
  // is then dropped from the result.
  if (zone != std::string_view::npos) {
    if (!aAllowZone || zone + 1 == aText.size()) return std::nullopt;
    aText = aText.substr(0, zone);
  }
  // Text without a colon must be dotted IPv4, and a zone there is refused.
  if (aText.find(':') == std::string_view::npos) {
    if (zone != std::string_view::npos) return std::nullopt;  // zones belong to IPv6
    uint8_t v4[4];
    if (!ParseV4(aText, v4)) return std::nullopt;
    return MappedV4(v4);
  }
  TIPAddress a;
  if (!ParseV6(aText, a)) return std::nullopt;
  return a;
}

bool TIPRange::Contains(const TIPAddress& aAddress) const { return HasPrefix(aAddress, zFirst, zPrefix); }

std::optional<TIPRange> ParseIPRange(std::string_view aText) {
  const size_t slash = aText.find('/');
  const auto address = ParseIPAddress(aText.substr(0, slash));
  if (!address) return std::nullopt;
  // The family is decided as ParseIPAddress decides it: by a colon in the address text.
  const bool v4 = aText.substr(0, slash).find(':') == std::string_view::npos;
  TIPRange r;
  r.zPrefix = 128;
  if (slash != std::string_view::npos) {
    const std::string_view bits = aText.substr(slash + 1);
    // The prefix length is decimal without leading zeros, so "/08" is refused and "/0" is allowed.
    if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
    int n = 0;
    for (char c : bits) {
      if (!IsDigit(c)) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > (v4 ? 32 : 128)) return std::nullopt;
    // An IPv4 /n becomes 96+n over the mapped form, so /24 gives 120. Without a slash the range is
    // the single address (128).
    r.zPrefix = v4 ? 96 + n : n;
  }
  // The network address: host bits cleared, so that "10.1.2.3/8" means 10.0.0.0/8.
  r.zFirst = *address;
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(r.zPrefix - 8 * i, 0, 8);
    // keep is the number of network bits in byte i, and 0xFF00 >> keep leaves that many high bits
    // in the low byte. With keep 3 the mask is 0xE0, with keep 0 it is 0x00, and with keep 8 it is
    // 0xFF.
    r.zFirst.zBytes[i] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
  return r;
}

std::vector<std::string> SplitPolicyList(std::string_view aText) {
  std::vector<std::string> items;
  std::string item;
  for (char c : aText) {
    // Commas and any blank or control character separate items. A run of separators yields no
    // empty items.
    if (c == ',' || static_cast<unsigned char>(c) <= ' ') {
      if (!item.empty()) items.push_back(std::move(item));
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

std::optional<std::string> NormaliseOrigin(std::string_view aText) {
  // The whole text is lower-cased, so case differences in scheme, host or IPv6 hex vanish.
  std::string s = LowerCase(aText);
  const size_t sep = s.find("://");
  // A scheme starts with a letter and holds only letters, digits, '+', '-' and '.'.
  if (sep == std::string::npos || sep == 0 || !(s[0] >= 'a' && s[0] <= 'z')) return std::nullopt;
  const std::string scheme = s.substr(0, sep);
  if (!std::all_of(scheme.begin(), scheme.end(), SchemeChar)) return std::nullopt;
  std::string rest = s.substr(sep + 3);
  // Only a single trailing slash is dropped. Any other path ends up in the host or after ']' and
  // is refused below.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();  // "http://host/" as people write it
  std::string host, port;
  if (!rest.empty() && rest[0] == '[') {  // an IPv6 literal
    const size_t close = rest.find(']');
    if (close == std::string::npos || !ParseIPAddress(std::string_view(rest).substr(1, close - 1))) return std::nullopt;
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    // Bytes from 0x80 up pass unchecked, so non-ASCII host names are kept as written.
    for (char c : host)
      if (!((c >= 'a' && c <= 'z') || IsDigit(c) || c == '-' || c == '.' || c == '_' ||
            static_cast<unsigned char>(c) >= 0x80))
        return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) return std::nullopt;
    const long n = std::stol(port);
    if (n < 1 || n > 65535) return std::nullopt;
    port = std::to_string(n);
    if ((scheme == "http" && n == 80) || (scheme == "https" && n == 443)) port.clear();
  }
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

// The first invalid item of any list raises EKCBadRequest naming that item, so construction fails
// as a whole.
TNetPolicy::TNetPolicy(std::string_view aAllowFrom, std::string_view aAllowOrigins, std::string_view aAllowHosts) {
  for (const std::string& item : SplitPolicyList(aAllowFrom)) {
    const auto range = ParseIPRange(item);
    if (!range) throw EKCBadRequest("AllowFrom: \"" + item + "\" is not an IP address or CIDR range");
    zAllowFrom.push_back(*range);
  }
  for (const std::string& item : SplitPolicyList(aAllowOrigins)) {
    const auto origin = NormaliseOrigin(item);
    if (!origin) throw EKCBadRequest("AllowOrigins: \"" + item + "\" is not an origin (scheme://host[:port])");
    zAllowOrigins.push_back(*origin);
  }
  for (const std::string& item : SplitPolicyList(aAllowHosts)) {
    const auto name = NormaliseHostName(item);
    if (!name) throw EKCBadRequest("AllowHosts: \"" + item + "\" is not a host name");
    zAllowHosts.push_back(*name);
  }
}

bool TNetPolicy::CallerAllowed(std::string_view aRemoteIP) const {
  // With no AllowFrom list every caller passes. Otherwise an unparsable address fails, loopback
  // always passes, and a zone is accepted.
  if (zAllowFrom.empty()) return true;
  const auto address = ParseIPAddress(aRemoteIP, true);
  if (!address) return false;
  if (address->IsLoopback()) return true;
  return std::any_of(zAllowFrom.begin(), zAllowFrom.end(), [&](const TIPRange& r) { return r.Contains(*address); });
}

bool TNetPolicy::OriginAllowed(std::string_view aOrigin) const {
  const auto origin = NormaliseOrigin(aOrigin);
  return origin && std::find(zAllowOrigins.begin(), zAllowOrigins.end(), *origin) != zAllowOrigins.end();
}

TSiteVerdict TNetPolicy::CheckSite(std::string_view aSecFetchSite, std::string_view aOrigin,
                                   std::string_view aHost) const {
  const std::string site = LowerCase(Trim(aSecFetchSite));
  const std::string origin = Trim(aOrigin);
  bool otherSite;
  // Sec-Fetch-Site decides when it is present. Without it, the Origin is compared with the Host
  // header taken as an http origin.
  if (site == "none" || site == "same-origin")
    otherSite = false;
  else if (!site.empty())
    otherSite = true;  // "cross-site", "same-site", or a mark we do not know
  else if (origin.empty())
    otherSite = false;  // no browser marks: scripts, servers, the manager
  else {
    const auto own = NormaliseOrigin("http://" + Trim(aHost));
    // An unparsable Host or Origin counts as another site. An https page's Origin never equals the
    // http own origin, so it passes only when listed.
    otherSite = !own || NormaliseOrigin(origin) != own;
  }
  if (!otherSite) return TSiteVerdict::Plain;
  // Another site passes only with its Origin in AllowOrigins. Without an Origin it is refused,
  // because NormaliseOrigin fails on empty text.
  return OriginAllowed(origin) ? TSiteVerdict::AllowedOrigin : TSiteVerdict::Refused;
}

bool IsBrowserUserAgent(std::string_view aUserAgent) {
  const std::string ua = Trim(aUserAgent);
  // The text needs "Mozilla/" in any case and at least ten characters. The major version is read
  // from up to four digits after the slash, so "Mozilla/5.0 (...)" gives 5.
  if (ua.size() < 10 || !SameText(ua.substr(0, 8), "Mozilla/")) return false;
  int major = 0;
  size_t i = 8;
  for (; i < ua.size() && IsDigit(ua[i]) && i < 12; ++i) major = major * 10 + (ua[i] - '0');
  return i > 8 && major >= 5;
}

bool IsBrowserRequest(const THeaderList& aHeaders) {
  for (const auto& [name, value] : aHeaders) {
    // Any Sec-Fetch-* header, Origin or Upgrade-Insecure-Requests marks a browser. Without these
    // the User-Agent decides.
    if (name.size() >= 10 && SameText(name.substr(0, 10), "Sec-Fetch-")) return true;
    if (SameText(name, "Origin") || SameText(name, "Upgrade-Insecure-Requests")) return true;
  }
  const std::string* ua = FindHeader(aHeaders, "User-Agent");
  return ua && IsBrowserUserAgent(*ua);
}

std::optional<std::string> NormaliseHostName(std::string_view aText) {
  std::string s = LowerCase(aText);
  // One trailing dot is dropped, so "Host.Example." becomes "host.example". The name may have at
  // most 253 characters, and each label 1 to 63 letters, digits, '-' or '_'.
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty() || s.size() > 253) return std::nullopt;
  for (const std::string_view label : Split(s, '.')) {
    if (label.empty() || label.size() > 63) return std::nullopt;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || IsDigit(c) || c == '-' || c == '_')) return std::nullopt;
  }
  return s;
}

std::vector<std::string> LocalHostNames() {
  // Collects the names this computer answers to: the system host name, its first label, that label
  // with ".local", and the canonical names the resolver returns. Duplicates and invalid names are
  // dropped. If the host name cannot be read, the list is empty; if only the resolve fails, the
  // canonical names are left out.
  std::vector<std::string> names;
  auto add = [&](std::string_view aName) {
    const auto normal = NormaliseHostName(aName);
    if (normal && std::find(names.begin(), names.end(), *normal) == names.end()) names.push_back(*normal);
  };
  boost::system::error_code ec;
  const std::string host = boost::asio::ip::host_name(ec);
  if (ec || host.empty()) return names;
  // A host name without dots gives itself here, and add skips it as a duplicate.
  const std::string shortName = host.substr(0, host.find('.'));
  add(host);
  add(shortName);
  add(shortName + ".local");
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  const auto found = resolver.resolve(host, "", boost::asio::ip::tcp::resolver::canonical_name, ec);
  if (!ec)
    for (const auto& entry : found) add(entry.host_name());
  return names;
}

void TNetPolicy::SetOwnHostNames(const std::vector<std::string>& aNames) {
  // Invalid names are skipped silently here, while the constructor raises on them.
  zOwnHosts.clear();
  for (const std::string& name : aNames)
    if (const auto normal = NormaliseHostName(name)) zOwnHosts.push_back(*normal);
}

bool TNetPolicy::HostAllowed(std::string_view aHost, bool aMissingAllowed) const {
  const std::string host = Trim(aHost);
  // A missing Host passes only when the caller allows it; Judge allows it for HTTP/1.0.
  if (host.empty()) return aMissingAllowed;
  std::string name;
  bool literal = false;
  if (!SplitHost(host, name, literal)) return false;
  // Any IP literal passes. A name must be localhost, one of this computer's names, or in
  // AllowHosts.
  if (literal) return true;
  const auto normal = NormaliseHostName(name);
  if (!normal) return false;
  if (IsLocalhostName(*normal)) return true;
  auto listed = [&](const std::vector<std::string>& aList) {
    return std::find(aList.begin(), aList.end(), *normal) != aList.end();
  };
  return listed(zOwnHosts) || listed(zAllowHosts);
}

TRequestVerdict TNetPolicy::Judge(const THeaderList& aHeaders, bool aHttp10) const {
  TRequestVerdict v;
  const std::string* hostHeader = FindHeader(aHeaders, "Host");
  const std::string host = hostHeader ? Trim(*hostHeader) : std::string();
  // The Host check comes before every other check. A refused Host ends with 421 and no write.
  if (!HostAllowed(host, aHttp10)) {
    v.Status = 421;
    v.Text = kHostRefusal;
    v.MayWrite = false;
    return v;
  }
  const std::string site = LowerCase(HeaderValue(aHeaders, "Sec-Fetch-Site"));
  const std::string origin = HeaderValue(aHeaders, "Origin");
  v.Browser = IsBrowserRequest(aHeaders);
  switch (CheckSite(site, origin, host)) {
    case TSiteVerdict::Refused:
      v.Status = 403;
      v.Text = kCrossSiteRefusal;
      v.MayWrite = false;
      return v;
    case TSiteVerdict::AllowedOrigin:
      v.AllowOrigin = origin;
      return v;
    case TSiteVerdict::Plain:
      break;
  }
  // Requests without browser marks return here, and MayWrite is not changed.
  if (!v.Browser) return v;
  // A browser's request that is not another site's page by its marks: it may
  // change something only when it is positively our own.
  if (site == "none" || site == "same-origin")
    v.MayWrite = IsLoopbackHost(host);  // browsers send these marks only to trustworthy URLs
  else
    v.MayWrite = !origin.empty();  // CheckSite found it to be our own origin
  return v;
}
