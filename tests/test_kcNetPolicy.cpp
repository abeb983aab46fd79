// The caller policy: addresses and ranges, the allow-list, origins, and how a
// browser's marks on a request are judged.
#include <gtest/gtest.h>

#include "kcNetPolicy.h"
#include "kcTools.h"

// Each readable address must equal another spelling of itself. An IPv4 address equals its
// IPv4-mapped IPv6 form, hex case and zero compression do not matter, and the last 32 bits may be
// written as a dotted quad. Texts that are refused include leading zeros, blanks, wrong part
// counts, a second "::", hex groups longer than four digits, a dotted quad in front, and names.
TEST(NetPolicy, AddressesReadStrictly) {
  const struct {
    const char* text;
    const char* same;  // an equal address in another spelling; nullptr: not an address
  } cases[] = {
      {"192.168.1.5", "::ffff:192.168.1.5"},
      {"0.0.0.0", "::ffff:0:0"},
      {"255.255.255.255", "::ffff:ffff:ffff"},
      {"::1", "0:0:0:0:0:0:0:1"},
      {"::", "0::0"},
      {"2001:db8::1", "2001:DB8:0:0:0:0:0:1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:0.5.0.6"},
      {"1::", "1:0:0:0:0:0:0:0"},
      {"fe80::1%eth0", nullptr},  // a zone only where the caller allows it
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"010.1.1.1", nullptr},  // octal to some readers
      {"1.2.3.-4", nullptr},
      {" 1.2.3.4", nullptr},
      {"", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1::2::3", nullptr},
      {":::", nullptr},
      {"1:::2", nullptr},
      {":1::", nullptr},
      {"12345::", nullptr},
      {"g::", nullptr},
      {"1.2.3.4::", nullptr},
      {"::1.2.3", nullptr},
      {"localhost", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = ParseIPAddress(c.text);
    ASSERT_EQ(a.has_value(), c.same != nullptr);
    if (c.same) {
      EXPECT_TRUE(ParseIPAddress(c.same) == a);
    }
  }
  // Passing true allows a zone suffix on an IPv6 address, which is dropped before comparing; it is
  // still refused on IPv4 and when empty.
  EXPECT_TRUE(ParseIPAddress("fe80::1%eth0", true) == ParseIPAddress("fe80::1"));
  EXPECT_FALSE(ParseIPAddress("10.0.0.1%eth0", true));
  EXPECT_FALSE(ParseIPAddress("fe80::1%", true));
}

TEST(NetPolicy, CallersAgainstAllowLists) {
  const struct {
    const char* list;
    const char* caller;
    bool allowed;
  } cases[] = {
      // Empty: everyone, as the service always was.
      {"", "203.0.113.9", true},
      {"", "2001:db8::9", true},
      {"", "", true},
      // Single addresses, IPv4 also as mapped IPv6 (a dual-stack listener's form).
      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "::ffff:192.168.1.5", true},
      {"192.168.1.5", "192.168.1.6", false},
      {"2001:db8::5", "2001:db8:0::5", true},
      {"2001:db8::5", "2001:db8::6", false},
      {"2001:db8::5", "fe80::1%eth0", false},
      // CIDR edges.
      {"10.1.2.0/24", "10.1.2.0", true},
      {"10.1.2.0/24", "10.1.2.255", true},
      {"10.1.2.0/24", "10.1.3.0", false},
      {"10.1.2.0/24", "10.1.1.255", false},
      {"10.1.2.128/25", "10.1.2.127", false},
      {"10.1.2.128/25", "10.1.2.128", true},
      {"10.1.2.3/8", "10.200.0.1", true},  // host bits in the list are ignored
      {"10.0.0.0/32", "10.0.0.0", true},
      {"10.0.0.0/32", "10.0.0.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::9", false},  // every IPv4 address, no IPv6 one
      {"fd00::/8", "fdff:ffff::1", true},
      {"fd00::/8", "fe00::1", false},
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
      {"::/0", "2001:db8::9", true},
      // Lists: blanks and commas.
      {"192.168.1.5, 10.0.0.0/8", "10.9.9.9", true},
      {"192.168.1.5,,10.0.0.0/8", "10.9.9.9", true},
      {"192.168.1.5 fd00::/8", "fd12::1", true},
      {"192.168.1.5 fd00::/8", "172.16.0.1", false},
      // Loopback always, whatever the list.
      {"192.168.1.5", "127.0.0.1", true},
      {"192.168.1.5", "127.200.3.4", true},
      {"192.168.1.5", "::1", true},
      {"192.168.1.5", "::ffff:127.0.0.1", true},
      {"2001:db8::/32", "0:0:0:0:0:0:0:1", true},
      // An address that cannot be read is not in any list.
      {"192.168.1.5", "", false},
      {"192.168.1.5", "garbage", false},
      {"0.0.0.0/0", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " <- " + c.caller);
    EXPECT_EQ(TNetPolicy(c.list, "").CallerAllowed(c.caller), c.allowed);
  }
}

TEST(NetPolicy, BadListEntriesAreNamed) {
  const struct {
    const char* allowFrom;
    const char* allowOrigins;
    const char* message;
  } cases[] = {
      {"10.0.0.0/33", "", "AllowFrom: \"10.0.0.0/33\" is not an IP address or CIDR range"},
      {"192.168.1.5 ::/129", "", "AllowFrom: \"::/129\" is not an IP address or CIDR range"},
      {"10.0.0.0/", "", "AllowFrom: \"10.0.0.0/\" is not an IP address or CIDR range"},
      {"10.0.0.0/08", "", "AllowFrom: \"10.0.0.0/08\" is not an IP address or CIDR range"},
      {"fe80::1%eth0", "", "AllowFrom: \"fe80::1%eth0\" is not an IP address or CIDR range"},
      {"printer-host", "", "AllowFrom: \"printer-host\" is not an IP address or CIDR range"},
      {"", "null", "AllowOrigins: \"null\" is not an origin (scheme://host[:port])"},
      {"", "example.com", "AllowOrigins: \"example.com\" is not an origin (scheme://host[:port])"},
      {"", "http://a.example/app", "AllowOrigins: \"http://a.example/app\" is not an origin (scheme://host[:port])"},
      {"", "http://a.example:0", "AllowOrigins: \"http://a.example:0\" is not an origin (scheme://host[:port])"},
      {"", "http://user@a.example", "AllowOrigins: \"http://user@a.example\" is not an origin (scheme://host[:port])"},
  };
  // A bad entry makes the constructor throw EKCBadRequest, naming the setting and quoting just
  // that entry. Bad AllowFrom prefixes include any prefix over 32 or 128 bits, an empty prefix and
  // a leading zero. Bad origins include a path, port 0 and user info.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      TNetPolicy policy(c.allowFrom, c.allowOrigins);
      ADD_FAILURE() << "accepted";
    } catch (const EKCBadRequest& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// NormaliseOrigin lowercases the scheme and host, drops a port equal to the scheme's default (80
// for http, 443 for https, but not 80 on https), strips leading zeros from the port (08080 becomes
// 8080) and drops a trailing slash. It rejects an empty host, an empty or out-of-range port such
// as 65536, an unclosed bracket, a blank and a missing scheme.
TEST(NetPolicy, OriginsCompareAsBrowsersSendThem) {
  const struct {
    const char* text;
    const char* normal;  // nullptr: not an origin
  } cases[] = {
      {"http://Admin.Example", "http://admin.example"},
      {"HTTPS://admin.example:443", "https://admin.example"},
      {"http://admin.example:80", "http://admin.example"},
      {"https://admin.example:80", "https://admin.example:80"},
      {"http://admin.example:08080", "http://admin.example:8080"},
      {"http://admin.example/", "http://admin.example"},
      {"http://[::1]:17002", "http://[::1]:17002"},
      {"http://192.168.1.5:17002", "http://192.168.1.5:17002"},
      {"chrome-extension://abcdef", "chrome-extension://abcdef"},
      {"null", nullptr},
      {"http://", nullptr},
      {"http://a.example:", nullptr},
      {"http://a.example:65536", nullptr},
      {"http://[::1", nullptr},
      {"http://a b", nullptr},
      {"://a.example", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto n = NormaliseOrigin(c.text);
    ASSERT_EQ(n.has_value(), c.normal != nullptr);
    if (c.normal) {
      EXPECT_EQ(*n, c.normal);
    }
  }
}

TEST(NetPolicy, BrowserMarksDecideCrossSite) {
  const TNetPolicy policy("", "http://admin.example:8080, https://tools.example");
  const struct {
    const char* secFetchSite;
    const char* origin;
    const char* host;
    TSiteVerdict verdict;
  } cases[] = {
      // No browser marks: the Koravel server, curl, the manager, scripts.
      {"", "", "127.0.0.1:17002", TSiteVerdict::Plain},
      {"", "", "", TSiteVerdict::Plain},
      // A URL typed by the user, and the service's own pages.
      {"none", "", "127.0.0.1:17002", TSiteVerdict::Plain},
      {"same-origin", "http://127.0.0.1:17002", "127.0.0.1:17002", TSiteVerdict::Plain},
      // Other sites' pages, with or without an Origin (an image tag sends none).
      {"cross-site", "http://evil.example", "127.0.0.1:17002", TSiteVerdict::Refused},
      {"cross-site", "", "127.0.0.1:17002", TSiteVerdict::Refused},
      {"same-site", "http://other.example", "127.0.0.1:17002", TSiteVerdict::Refused},
      {"CROSS-SITE", "http://evil.example", "127.0.0.1:17002", TSiteVerdict::Refused},
      {"something-new", "", "127.0.0.1:17002", TSiteVerdict::Refused},
      {"cross-site", "null", "127.0.0.1:17002", TSiteVerdict::Refused},
      // Browsers without Sec-Fetch-Site: the Origin against our own.
      {"", "http://evil.example", "127.0.0.1:17002", TSiteVerdict::Refused},
      {"", "http://127.0.0.1:17002", "127.0.0.1:17002", TSiteVerdict::Plain},
      {"", "http://127.0.0.1:17003", "127.0.0.1:17002", TSiteVerdict::Refused},
      {"", "http://printer.example", "Printer.Example:80", TSiteVerdict::Plain},
      {"", "http://127.0.0.1:17002", "", TSiteVerdict::Refused},
      // Listed origins, as browsers spell them.
      {"cross-site", "http://admin.example:8080", "127.0.0.1:17002", TSiteVerdict::AllowedOrigin},
      {"same-site", "https://tools.example", "127.0.0.1:17002", TSiteVerdict::AllowedOrigin},
      {"", "https://tools.example", "127.0.0.1:17002", TSiteVerdict::AllowedOrigin},
      {"cross-site", "http://admin.example", "127.0.0.1:17002", TSiteVerdict::Refused},  // another port
      {"cross-site", "http://tools.example", "127.0.0.1:17002", TSiteVerdict::Refused},  // another scheme
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.secFetchSite) + " | " + c.origin + " | " + c.host);
    EXPECT_EQ(policy.CheckSite(c.secFetchSite, c.origin, c.host), c.verdict);
  }
  // Without AllowOrigins no other site's page is served.
  EXPECT_EQ(TNetPolicy().CheckSite("cross-site", "http://admin.example:8080", ""), TSiteVerdict::Refused);
}

// Header names match without regard to case. A User-Agent marks a browser only when it starts with
// "Mozilla/" and a major version of 5 or more, so 3.0, 4.0 and a bare "Mozilla/" do not.
// Upgrade-Insecure-Requests, any Sec-Fetch header, or an Origin (even "null") also marks a
// browser, while Host and Accept alone do not.
TEST(NetPolicy, BrowsersAreKnownByTheirHeaders) {
  const char* const kChrome = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0";
  const struct {
    THeaderList headers;
    bool browser;
  } cases[] = {
      {{}, false},
      {{{"Host", "10.0.0.5:17002"}, {"Accept", "*/*"}}, false},
      {{{"User-Agent", "curl/8.5.0"}}, false},
      {{{"User-Agent", "Mozilla/3.0 (compatible; Indy Library)"}}, false},
      {{{"User-Agent", "Mozilla/3.0 (compatible; KVbpacMGR)"}}, false},
      {{{"User-Agent", "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"}}, false},
      {{{"User-Agent", "python-requests/2.31"}}, false},
      {{{"User-Agent", "Mozilla/"}}, false},
      {{{"User-Agent", kChrome}}, true},
      {{{"user-agent", "Mozilla/5.0 (Windows NT 10.0; rv:128.0) Gecko/20100101 Firefox/128.0"}}, true},
      {{{"User-Agent", "Mozilla/6.0 (future)"}}, true},
      {{{"Upgrade-Insecure-Requests", "1"}}, true},
      {{{"Sec-Fetch-Mode", "no-cors"}}, true},
      {{{"sec-fetch-dest", "image"}}, true},
      {{{"Origin", "null"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no headers" : c.headers.back().first + ": " + c.headers.back().second);
    EXPECT_EQ(IsBrowserRequest(c.headers), c.browser);
  }
}

TEST(NetPolicy, HostHeadersMustNameThisService) {
  // The third argument lists extra allowed hosts. They are matched without regard to case, and a
  // trailing dot is dropped, so "Spare.Example." admits "spare.example".
  TNetPolicy policy("", "", "labels.corp.example, Spare.Example.");
  policy.SetOwnHostNames({"printhost", "PrintHost.corp.example", "printhost.local"});
  const struct {
    const char* host;
    bool http10;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:17002", false, true},
      {"10.77.0.1:17002", false, true},
      {"10.77.0.1", false, true},
      {"0.0.0.0:17002", false, true},
      {"[::1]:17002", false, true},
      {"[fe80::1]", false, true},
      {"localhost:17002", false, true},
      {"LOCALHOST", false, true},
      {"app.localhost:17002", false, true},
      {"printhost:17002", false, true},
      {"printhost.corp.example:17002", false, true},
      {"PRINTHOST.LOCAL", false, true},
      {"printhost.corp.example.:17002", false, true},  // the absolute form
      {"labels.corp.example:17002", false, true},      // AllowHosts
      {"spare.example", false, true},
      // A rebound name, and near misses of our own.
      {"attacker.example:17002", false, false},
      {"printhost.attacker.example", false, false},
      {"corp.example", false, false},
      {"127.0.0.1.attacker.example", false, false},
      {"localhost.attacker.example", false, false},
      // Malformed.
      {"[::1", false, false},
      {"[::1]x", false, false},
      {"[printhost]", false, false},
      {"::1", false, false},
      {"127.0.0.1:", false, false},
      {"127.0.0.1:abc", false, false},
      {"printhost:17002:1", false, false},
      {"print host", false, false},
      {"printhost@attacker.example", false, false},
      // Absent: only an HTTP/1.0 client may leave it out.
      {"", true, true},
      {"", false, false},
      {"attacker.example", true, false},
  };
  // Literal addresses pass with any port, and IPv6 must be bracketed. localhost and its subdomains
  // pass, and so do the names given to SetOwnHostNames and the AllowHosts entries. A name must
  // match whole, so a name that merely begins with an allowed address or name, or that ends with a
  // part of one, is refused. A port must be non-empty digits. An empty Host passes only for
  // HTTP/1.0, and a Host that is given is checked even then.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.http10 ? " (HTTP/1.0)" : ""));
    EXPECT_EQ(policy.HostAllowed(c.host, c.http10), c.allowed);
  }
  try {
    TNetPolicy("", "", "good.example bad/name");
    ADD_FAILURE() << "accepted";
  } catch (const EKCBadRequest& e) {
    // The error quotes only the bad entry, not the whole list.
    EXPECT_STREQ(e.what(), "AllowHosts: \"bad/name\" is not a host name");
  }
}

TEST(NetPolicy, JudgementOfWholeRequests) {
  TNetPolicy policy("", "http://admin.example:8080");
  policy.SetOwnHostNames({"printhost"});
  const std::string chrome = "Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0";
  const std::string lan = "10.77.0.1:17002";
  const std::string loop = "127.0.0.1:17002";
  const struct {
    const char* what;
    THeaderList headers;
    int status;
    bool mayWrite;
    bool browser;
  } cases[] = {
      // Not browsers: served and may write, at any of our addresses.
      {"curl at the LAN address", {{"Host", lan}, {"User-Agent", "curl/8.5.0"}}, 0, true, false},
      {"manager", {{"Host", loop}, {"User-Agent", "Mozilla/3.0 (compatible; KVbpacMGR)"}}, 0, true, false},
      {"a rebinding name, from curl", {{"Host", "attacker.example:17002"}}, 421, false, false},
      // Browsers at the LAN address send no Fetch Metadata: reads only.
      {"image or link to the LAN address", {{"Host", lan}, {"User-Agent", chrome}}, 0, false, true},
      {"navigation", {{"Host", lan}, {"Upgrade-Insecure-Requests", "1"}}, 0, false, true},
      {"navigation to 0.0.0.0", {{"Host", "0.0.0.0:17002"}, {"User-Agent", chrome}}, 0, false, true},
      {"Sec-Fetch-Site none, untrustworthy URL", {{"Host", lan}, {"Sec-Fetch-Site", "none"}}, 0, false, true},
      {"a rebound page", {{"Host", "attacker.example:17002"}, {"User-Agent", chrome}}, 421, false, true},
      {"a rebound page's POST",
       {{"Host", "attacker.example:17002"}, {"Origin", "http://attacker.example:17002"}},
       421,
       false,
       true},
      // Another site's page, by its marks.
      {"cross-site", {{"Host", loop}, {"Sec-Fetch-Site", "cross-site"}}, 403, false, true},
      {"foreign Origin at the LAN address", {{"Host", lan}, {"Origin", "http://evil.example"}}, 403, false, true},
      // Positively our own or listed.
      {"typed URL on loopback", {{"Host", loop}, {"Sec-Fetch-Site", "none"}, {"User-Agent", chrome}}, 0, true, true},
      {"typed URL on localhost", {{"Host", "localhost:17002"}, {"Sec-Fetch-Site", "same-origin"}}, 0, true, true},
      {"own Origin at the LAN address", {{"Host", lan}, {"Origin", "http://10.77.0.1:17002"}}, 0, true, true},
      {"listed origin", {{"Host", lan}, {"Origin", "http://admin.example:8080"}}, 0, true, true},
  };
  // Judge checks the Host first: a failure gives 421 with kHostRefusal, whether or not a browser
  // sent it. Otherwise a cross-site verdict gives 403 with kCrossSiteRefusal. Clients that are not
  // browsers may write. Browsers may write only with positive marks: Sec-Fetch-Site none or
  // same-origin at a loopback or localhost Host, an Origin matching the Host, or a listed origin.
  // A browser at the LAN address with no such mark, even with Sec-Fetch-Site none, is served
  // read-only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TRequestVerdict v = policy.Judge(c.headers, false);
    EXPECT_EQ(v.Status, c.status);
    EXPECT_EQ(v.MayWrite, c.mayWrite);
    if (c.status == 0) {
      EXPECT_EQ(v.Browser, c.browser);
    }
    EXPECT_EQ(v.Text, c.status == 421 ? kHostRefusal : c.status == 403 ? kCrossSiteRefusal : "");
  }
  // For a listed origin the verdict carries that origin back in AllowOrigin.
  EXPECT_EQ(policy.Judge({{"Host", lan}, {"Origin", "http://admin.example:8080"}}, false).AllowOrigin,
            "http://admin.example:8080");
  EXPECT_EQ(policy.Judge({}, true).Status, 0);  // HTTP/1.0 without Host
}

TEST(NetPolicy, LocalHostNamesHoldTheComputersName) {
  const std::vector<std::string> names = LocalHostNames();
  // The list must hold at least one name, and the first label of the first name plus ".local" must
  // be among them; each name must then pass HostAllowed once it is set as the service's own.
  ASSERT_FALSE(names.empty());
  const std::string first = names[0].substr(0, names[0].find('.'));
  EXPECT_NE(std::find(names.begin(), names.end(), first + ".local"), names.end());
  TNetPolicy policy;
  policy.SetOwnHostNames(names);
  for (const std::string& name : names) EXPECT_TRUE(policy.HostAllowed(name + ":17002", false)) << name;
}
