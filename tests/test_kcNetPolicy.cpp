// The caller policy: addresses and ranges, the allow-list, origins, and how a
// browser's marks on a request are judged.
#include <gtest/gtest.h>

#include "kcNetPolicy.h"
#include "kcTools.h"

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
