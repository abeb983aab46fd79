/*
 * Tests the manager's HTTP helpers: percent-encoding of query values, URL building, and the client
 * as seen by real servers. A round trip through the service's own HTTP server shows that its
 * decoding gives back each value unchanged. Loopback servers record every request head, so the
 * tests can check what the client sent. Those servers also drive status handling, charset
 * conversion to UTF-8, redirects with cookies, and failures.
 */
#include <gtest/gtest.h>

#include "KVbpacMGR_http.h"
#include "LoopbackServer.h"
#include "TestSupport.h"
#include "kcHTTPserver.h"

using kctest::TLoopbackServer;

// Only letters, digits and "-_.~" pass through unchanged. Every other byte becomes %XX in
// upper-case hex, including CR, LF and each byte of a UTF-8 sequence, and an empty value stays
// empty.
TEST(MGRhttp, PercentEncodingKeepsEveryCharacterInItsValue) {
  const struct {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"Spine-1_a.b~", "Spine-1_a.b~"},   {"A&B", "A%26B"},         {"a;b", "a%3Bb"}, {"#1", "%231"},
      {"1+1", "1%2B1"},                   {"100%", "100%25"},       {"a b", "a%20b"}, {"x\r\ny", "x%0D%0Ay"},
      {"a=b?c/d", "a%3Db%3Fc%2Fd"},       {"\xC3\xA9", "%C3%A9"},  {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PercentEncode(c.text), c.encoded);
  }
  EXPECT_EQ(BuildURL("http://h:1/label", {{"lbx", "A&B"}, {"cut", "1"}}), "http://h:1/label?lbx=A%26B&cut=1");
  EXPECT_EQ(BuildURL("http://h:1/info", {}), "http://h:1/info");
}

// What the service's own decoding makes of the values the manager sends.
TEST(MGRhttp, ServiceDecodesValuesExactlyAsSent) {
  THTTPServer server;
  THTTPRequestInfo seen;
  // Port 0 leaves the choice to the system, and BoundPort reports the chosen port once the server
  // is active.
  server.SetDefaultPort(0);
  server.SetOnCommandGet([&](const THTTPRequestInfo& aReq, THTTPResponseInfo& aRes) {
    seen = aReq;
    aRes.ContentText = "1 : Label sent to printer\r\n";
  });
  server.SetActive(true);
  // These values hold every query separator (space, &, =, ;, #, +, %), CR LF and UTF-8, so any
  // encoding slip would change or split a parameter.
  const std::string lbx = "Sp ine&x=1;y#z+%";
  const std::string lines = "A&B\r\n\xC3\xA9t\xC3\xA9\r\n1+1=2";
  TMGRHTTPClient client;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/label";
  EXPECT_EQ(client.Get(BuildURL(url, {{"lbx", lbx}, {"cut", "1"}, {"lines", lines}})), "1 : Label sent to printer\r\n");
  server.SetActive(false);
  // A stray "&" or "=" left unencoded would show up here as an extra parameter.
  ASSERT_EQ(seen.Params.size(), 3u);
  EXPECT_EQ(seen.Document, "/label");
  EXPECT_EQ(seen.Param("lbx"), lbx);
  EXPECT_EQ(seen.Param("cut"), "1");
  EXPECT_EQ(seen.Param("lines"), lines);
}

TEST(MGRhttp, AnyAnswerCountsAndBodiesAreReadInTheirCharset) {
  TLoopbackServer server([](const std::string& aHead) -> std::optional<std::string> {
    // The trailing space after the path makes each route match only that exact path.
    if (aHead.find("GET /missing ") == 0) return TLoopbackServer::Answer(404, "Not Found");
    if (aHead.find("GET /latin ") == 0)
      return TLoopbackServer::Answer(200, "caf\xE9", "Content-Type: text/plain; charset=ISO-8859-1\r\n");
    if (aHead.find("GET /none ") == 0) return TLoopbackServer::Answer(200, "caf\xE9");
    // The charset name is matched regardless of case and surrounding quotes.
    return TLoopbackServer::Answer(200, "caf\xC3\xA9", "Content-Type: text/plain; Charset=\"UTF-8\"\r\n");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  TMGRHTTPClient client;
  // An error status still returns its body without throwing, and LastStatus keeps the code.
  EXPECT_EQ(client.Get(base + "/missing"), "Not Found");
  EXPECT_EQ(client.LastStatus(), 404);
  EXPECT_EQ(client.Get(base + "/latin"), "caf\xC3\xA9");
  EXPECT_EQ(client.Get(base + "/none"), "caf\xC3\xA9");
  EXPECT_EQ(client.Get(" \t" + base + "/utf8\r\n "), "caf\xC3\xA9");  // blanks and breaks around the URL go
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].find("GET /utf8 HTTP/1.1\r\n"), 0u);
  EXPECT_NE(requests[3].find("Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_NE(requests[3].find("User-Agent: "), std::string::npos);
}

TEST(MGRhttp, FollowsRedirectsAndKeepsCookies) {
  TLoopbackServer server([](const std::string& aHead) -> std::optional<std::string> {
    if (aHead.find("GET /start ") == 0)
      return TLoopbackServer::Answer(302, "", "Location: /next?a=1\r\nSet-Cookie: sid=42; Path=/\r\n");
    if (aHead.find("GET /loop ") == 0) return TLoopbackServer::Answer(301, "", "Location: /loop\r\n");
    return TLoopbackServer::Answer(200, "arrived");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  TMGRHTTPClient client;
  EXPECT_EQ(client.Get(base + "/start"), "arrived");
  EXPECT_EQ(client.LastStatus(), 200);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].find("GET /next?a=1 "), 0u);
  EXPECT_NE(requests[1].find("Cookie: sid=42\r\n"), std::string::npos);
  // A location that redirects to itself ends in an EHTTPClientError instead of endless requests.
  EXPECT_THROW(client.Get(base + "/loop"), EHTTPClientError);
}

TEST(MGRhttp, FailuresRaiseClientErrors) {
  // A server that takes the connection but never answers.
  TLoopbackServer silent([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  TMGRHTTPClient client;
  THTTPClientLimits limits;
  // Short limits keep the silent-server case quick.
  limits.ConnectTimeout = std::chrono::milliseconds(500);
  limits.RequestTimeout = std::chrono::milliseconds(300);
  client.SetLimits(limits);
  // The bad URLs cover an out-of-range, zero and non-numeric port, a non-http scheme, an empty
  // host and user info; each must raise a client error.
  const std::string bad[] = {
      "http://127.0.0.1:" + std::to_string(silent.Port()) + "/info",    // no answer in time
      "http://127.0.0.1:" + std::to_string(kctest::FreeTcpPort()) + "/info",  // nobody listening
      "http://127.0.0.1:65536/info",  "http://127.0.0.1:0/info", "http://127.0.0.1:abc/info",
      "ftp://127.0.0.1/info",         "http:///info",            "http://user@127.0.0.1:1/info",
  };
  for (const auto& url : bad) {
    SCOPED_TRACE(url);
    EXPECT_THROW(client.Get(url), EHTTPClientError);
  }
}
