// The real service as a hostile web page or LAN peer meets it: answers that a
// browser never runs, cross-site requests refused unless their origin is
// listed, callers outside AllowFrom refused, and starts that fail loudly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "E2EService.h"

namespace fs = std::filesystem;
using namespace e2e;

namespace {

const char kListed[] = "http://admin.example:8080";
const char kLabel[] = "GET /label?lbx=Spine&lines=ABC";
const char kChrome[] = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/156.0 Safari/537.36";
const char kSecurityRefusal[] = "Forbidden : security settings change only from this computer";

// One request sent with the given Host header line (none when empty) and
// protocol version, over loopback.
THttpAnswer ExchangeAs(uint16_t aPort, const std::string& aRequest, const std::string& aHostLine,
                       const std::vector<std::string>& aHeaders = {}, const char* aVersion = "HTTP/1.1") {
  std::string text = aRequest + " " + aVersion + "\r\n";
  if (!aHostLine.empty()) text += aHostLine + "\r\n";
  for (const std::string& h : aHeaders) text += h + "\r\n";
  return ParseHttpAnswer(kctest::RawExchange(aPort, text + "\r\n"));
}

void ExpectSafetyHeaders(const THttpAnswer& aAnswer) {
  EXPECT_EQ(aAnswer.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(aAnswer.Header("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(aAnswer.Header("Cache-Control"), "no-store");
}

// One running service, with one listed origin, for the whole suite.
class ServiceSecurity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zSvc = std::make_unique<TServiceRun>();
    zPort = FreeTcpPort();
    zSvc->Configure(zPort, std::string("AllowOrigins=https://tools.example ") + kListed + "\n");
    zSvc->Start();
    ASSERT_TRUE(zSvc->WaitForLog("READY : listening on TCP port " + std::to_string(zPort))) << zSvc->Output();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(zSvc->Stop(), 0);
    zSvc.reset();
  }

  static inline std::unique_ptr<TServiceRun> zSvc;
  static inline uint16_t zPort = 0;
};

}  // namespace

TEST_F(ServiceSecurity, EchoedTextIsNeverRunByABrowser) {
  const struct {
    const char* request;
    int status;
    const char* body;
  } cases[] = {
      {"GET /settingget?p=xss&d=%3CScript%3Ealert(document.domain)%3C/Script%3E", 200,
       "<Script>alert(document.domain)</Script>"},
      {"GET /settingget?p=xss", 200, "<Script>alert(document.domain)</Script>"},  // stored
      {"GET /%3Cscript%3Ealert(1)%3C/script%3E", 200, "???  <script>alert(1)</script>"},
      {"GET /settingput?p=%3Cscript%3E%3D&v=1", 400, "Invalid INI key name \"<script>=\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const THttpAnswer a = HttpExchange(zPort, c.request);
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Body, c.body);  // callers parse bodies: unchanged
    EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=ISO-8859-1");
    ExpectSafetyHeaders(a);
  }
}

TEST_F(ServiceSecurity, CrossSiteRequestsNeedAListedOrigin) {
  // Other sites' pages first: nothing runs, so the printer sees nothing more
  // than the service's own check at start.
  const std::string ini = kctest::ReadFile(zSvc->Ini());
  const std::string started = ReadIfExists(zSvc->Journal());
  const struct {
    const char* request;
    std::vector<std::string> headers;
  } refused[] = {
      {kLabel, {"Sec-Fetch-Site: cross-site", "Origin: http://evil.example"}},
      {kLabel, {"Sec-Fetch-Site: cross-site"}},  // an image tag sends no Origin
      {kLabel, {"Sec-Fetch-Site: same-site", "Origin: http://intranet.example"}},
      {kLabel, {"Origin: http://evil.example"}},                                 // a browser without Sec-Fetch-Site
      {kLabel, {"Sec-Fetch-Site: cross-site", "Origin: http://admin.example"}},  // not the listed port
      {"GET /settingput?p=Port&v=17099", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"}},
      {"POST /settingput?p=Name&v=Evil", {"Sec-Fetch-Site: cross-site", "Origin: null"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.request) + " | " + c.headers[0]);
    const THttpAnswer a = HttpExchange(zPort, c.request, c.headers);
    EXPECT_EQ(a.Status, 403);
    EXPECT_EQ(a.Body, "Forbidden : cross-site request");
    EXPECT_FALSE(a.HasHeader("Access-Control-Allow-Origin"));
    ExpectSafetyHeaders(a);
  }
  EXPECT_EQ(ReadIfExists(zSvc->Journal()), started);
  EXPECT_EQ(kctest::ReadFile(zSvc->Ini()), ini);

  const struct {
    std::vector<std::string> headers;
    const char* allowOrigin;  // nullptr: no CORS headers
  } served[] = {
      {{}, nullptr},                        // the Koravel server, curl, the manager
      {{"Sec-Fetch-Site: none"}, nullptr},  // a URL typed by the user
      {{"Sec-Fetch-Site: same-origin"}, nullptr},
      {{"Origin: http://127.0.0.1:" + std::to_string(zPort)}, nullptr},
      {{"Sec-Fetch-Site: cross-site", std::string("Origin: ") + kListed}, kListed},
      {{"Origin: https://tools.example"}, "https://tools.example"},
  };
  for (const auto& c : served) {
    SCOPED_TRACE(c.headers.empty() ? "no browser marks" : c.headers.back());
    const std::string before = ReadIfExists(zSvc->Journal());
    const THttpAnswer a = HttpExchange(zPort, kLabel, c.headers);
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, "1 : Label sent to printer");
    EXPECT_GT(ReadIfExists(zSvc->Journal()).size(), before.size());
    if (c.allowOrigin) {
      EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), c.allowOrigin);
      EXPECT_EQ(a.Header("Vary"), "Origin");
    } else {
      EXPECT_FALSE(a.HasHeader("Access-Control-Allow-Origin"));
    }
    ExpectSafetyHeaders(a);
  }
}

TEST_F(ServiceSecurity, ForeignHostNamesAreMisdirectedAndRunNothing) {
  const std::string ini = kctest::ReadFile(zSvc->Ini());
  const std::string journal = ReadIfExists(zSvc->Journal());
  const std::string port = ":" + std::to_string(zPort);
  const struct {
    std::string request;
    std::string host;
    std::vector<std::string> headers;
  } cases[] = {
      {kLabel, "Host: attacker.example" + port, {}},  // curl -H 'Host: ...'
      {"GET /info", "Host: attacker.example" + port, {kChrome}},
      {"POST /settingput?p=AllowOrigins&v=http://attacker.example" + port, "Host: attacker.example" + port,
       {"Origin: http://attacker.example" + port}},
      {"GET /settingget?p=Rebound&d=1", "Host: 127.0.0.1.attacker.example" + port, {}},
      {"GET /info", "", {}},  // HTTP/1.1 requires a Host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + " | " + c.host);
    const THttpAnswer a = ExchangeAs(zPort, c.request, c.host, c.headers);
    EXPECT_EQ(a.Status, 421);
    EXPECT_EQ(a.Body, "Misdirected Request : unknown host name");
    ExpectSafetyHeaders(a);
  }
  EXPECT_EQ(ReadIfExists(zSvc->Journal()), journal);
  EXPECT_EQ(kctest::ReadFile(zSvc->Ini()), ini);

  // Our own names and literals, and an HTTP/1.0 client without Host.
  for (const std::string& host : {"localhost" + port, "[::1]" + port, "10.77.0.1" + port, std::string("localhost")}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(ExchangeAs(zPort, "GET /lbxlist", "Host: " + host).Body, "Spine\r\n");
  }
  EXPECT_EQ(ExchangeAs(zPort, "GET /lbxlist", "", {}, "HTTP/1.0").Body, "Spine\r\n");
}

TEST_F(ServiceSecurity, BrowsersWithoutProofOfOriginOnlyRead) {
  // What a page gets through an image, a link, a navigation or a redirect to
  // the LAN address: no Fetch Metadata, no Origin, only a browser's headers.
  const std::string lan = "Host: 10.77.0.1:" + std::to_string(zPort);
  const std::vector<std::vector<std::string>> browsers{
      {kChrome},
      {"Upgrade-Insecure-Requests: 1"},
      {kChrome, "Sec-Fetch-Site: none"},  // no Fetch Metadata to this URL: it is not ours
  };
  ASSERT_EQ(HttpExchange(zPort, "GET /settingput?p=Existing&v=kept").Body, "kept");
  const std::string ini = kctest::ReadFile(zSvc->Ini());
  const std::string journal = ReadIfExists(zSvc->Journal());
  const char* const writes[] = {kLabel, "GET /settingput?p=Name&v=Evil", "GET /settingget?p=Fresh&d=1",
                                "POST /settingput?p=Existing&v="};
  for (const auto& headers : browsers) {
    for (const char* request : writes) {
      SCOPED_TRACE(std::string(request) + " | " + headers.back());
      const THttpAnswer a = ExchangeAs(zPort, request, lan, headers);
      EXPECT_EQ(a.Status, 403);
      EXPECT_EQ(a.Body, "Forbidden : cross-site request");
    }
  }
  EXPECT_EQ(ReadIfExists(zSvc->Journal()), journal);
  EXPECT_EQ(kctest::ReadFile(zSvc->Ini()), ini);
  for (const auto& headers : browsers) {
    SCOPED_TRACE(headers.back());
    EXPECT_EQ(ExchangeAs(zPort, "GET /settingget?p=Existing&d=other", lan, headers).Body, "kept");
    EXPECT_EQ(ExchangeAs(zPort, "GET /lbxlist", lan, headers).Body, "Spine\r\n");
    EXPECT_EQ(ExchangeAs(zPort, "GET /info", lan, headers).Status, 200);
    EXPECT_EQ(ExchangeAs(zPort, "GET /metrics", lan, headers).Status, 200);
  }
  EXPECT_EQ(kctest::ReadFile(zSvc->Ini()), ini);

  // The same browser proves its page: a listed origin, or a URL typed on this
  // computer (Fetch Metadata from a trustworthy URL).
  const std::string loop = "Host: 127.0.0.1:" + std::to_string(zPort);
  EXPECT_EQ(ExchangeAs(zPort, kLabel, lan, {kChrome, std::string("Origin: ") + kListed}).Body,
            "1 : Label sent to printer");
  EXPECT_EQ(ExchangeAs(zPort, kLabel, loop, {kChrome, "Sec-Fetch-Site: none"}).Body, "1 : Label sent to printer");
  // Libraries that are not browsers, at the LAN address.
  EXPECT_EQ(ExchangeAs(zPort, kLabel, lan, {"User-Agent: Mozilla/3.0 (compatible; Indy Library)"}).Body,
            "1 : Label sent to printer");
}

TEST_F(ServiceSecurity, SecuritySettingsChangeOnlyFromThisComputerWithoutABrowser) {
  const std::string ini = kctest::ReadFile(zSvc->Ini());
  const std::string loop = "Host: 127.0.0.1:" + std::to_string(zPort);
  const std::string listed = std::string("Origin: ") + kListed;
  const char* const requests[] = {
      "GET /settingput?p=AllowOrigins&v=http://attacker.example", "GET /settingput?p=allowfrom&v=127.0.0.1",
      "GET /settingput?p=AllowHosts&v=attacker.example",          "GET /settingput?p=Port&v=17099",
      "GET /settingput?p=AllowOrigins&v=",                        "GET /settingget?p=AllowHosts&d=attacker.example",
  };
  for (const char* request : requests) {
    for (const auto& headers : {std::vector<std::string>{kChrome, "Sec-Fetch-Site: none"},  // typed on this computer
                                std::vector<std::string>{listed}}) {                         // a listed page
      SCOPED_TRACE(std::string(request) + " | " + headers.back());
      const THttpAnswer a = ExchangeAs(zPort, request, loop, headers);
      EXPECT_EQ(a.Status, 403);
      EXPECT_EQ(a.Body, kSecurityRefusal);
    }
  }
  EXPECT_EQ(kctest::ReadFile(zSvc->Ini()), ini);
  // The manager and local scripts keep their way in; reading stays open.
  EXPECT_EQ(HttpExchange(zPort, "GET /settingget?p=AllowOrigins", {listed}).Body,
            std::string("https://tools.example ") + kListed);
  EXPECT_EQ(HttpExchange(zPort, "GET /settingput?p=AllowHosts&v=labels.example",
                         {"User-Agent: Mozilla/3.0 (compatible; KVbpacMGR)"})
                .Body,
            "labels.example");
  EXPECT_EQ(HttpExchange(zPort, "GET /settingput?p=AllowHosts&v=").Body, "");
  EXPECT_EQ(HttpExchange(zPort, "GET /settingput?p=AllowHosts&v=a/b").Status, 400);
}

TEST_F(ServiceSecurity, PreflightAnswersOnlyListedOrigins) {
  const std::string journal = ReadIfExists(zSvc->Journal());
  const std::string listed = std::string("Origin: ") + kListed;
  const std::vector<std::string> preflight{"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: cors",
                                           "Access-Control-Request-Method: GET"};
  auto with = [&](std::vector<std::string> aMore) {
    std::vector<std::string> h = preflight;
    h.insert(h.end(), aMore.begin(), aMore.end());
    return h;
  };
  const struct {
    const char* what;
    std::vector<std::string> headers;
    int status;
    bool allowOrigin;
    bool privateNetwork;
  } cases[] = {
      {"listed, private network", with({listed, "Access-Control-Request-Private-Network: true"}), 204, true, true},
      {"listed", with({listed}), 204, true, false},
      {"not listed, private network",
       with({"Origin: http://evil.example", "Access-Control-Request-Private-Network: true"}), 403, false, false},
      {"no browser marks", {}, 204, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const THttpAnswer a = HttpExchange(zPort, "OPTIONS /label?lbx=Spine&lines=X", c.headers);
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), c.allowOrigin ? kListed : "");
    EXPECT_EQ(a.Header("Access-Control-Allow-Private-Network"), c.privateNetwork ? "true" : "");
    if (c.allowOrigin) {
      EXPECT_EQ(a.Header("Access-Control-Allow-Methods"), "GET, HEAD, POST");
      EXPECT_EQ(a.Header("Access-Control-Allow-Headers"), "Content-Type");
    }
    if (c.status == 204) {
      EXPECT_EQ(a.Body, "");
    }
    ExpectSafetyHeaders(a);
  }
  EXPECT_EQ(HttpExchange(zPort, "OPTIONS /info").Header("Allow"), "GET, HEAD, POST, OPTIONS");
  EXPECT_EQ(ReadIfExists(zSvc->Journal()), journal);  // a preflight runs no command
}

TEST_F(ServiceSecurity, PortAndSizeRefusalsAre400AndStoreNothing) {
  const std::string ini = kctest::ReadFile(zSvc->Ini());
  const struct {
    std::string request;
    const char* body;
  } cases[] = {
      {"GET /settingput?p=Port&v=0", "Port must be a whole number from 1 to 65535"},
      {"GET /settingput?p=Port&v=65536", "Port must be a whole number from 1 to 65535"},
      {"GET /settingput?p=Port&v=-1", "Port must be a whole number from 1 to 65535"},
      {"GET /settingput?p=Port&v=abc", "Port must be a whole number from 1 to 65535"},
      {"GET /settingput?p=Port&v=" + std::string(5 * 1024, '7'), "Setting values are limited to 4096 bytes"},
      {"GET /settingput?p=k&v=a%0Ab", "INI names and values cannot hold line breaks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 50));
    const THttpAnswer a = HttpExchange(zPort, c.request);
    EXPECT_EQ(a.Status, 400);
    EXPECT_EQ(a.Body, c.body);
    EXPECT_EQ(kctest::ReadFile(zSvc->Ini()), ini);
  }
  const THttpAnswer a = HttpExchange(zPort, "GET /settingput?p=Port&v=" + std::to_string(zPort));
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, std::to_string(zPort));
}

// ---------------------------------------------------------------------------
// The caller allow-list, from an address other than loopback

namespace {

// Moves the calling thread into a network namespace of its own (what
// "unshare --net" makes), with the loopback interface up and the IPv4
// addresses aExtra on it as well. Empty when done, else why not.
std::string EnterPrivateNetwork(const std::vector<std::string>& aExtra) {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  std::string why;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &lo) != 0) why = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  if (why.empty() && ioctl(fd, SIOCSIFFLAGS, &lo) != 0) why = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
  for (size_t i = 0; why.empty() && i < aExtra.size(); ++i) {
    ifreq alias{};
    const std::string label = "lo:" + std::to_string(i + 1);
    std::strncpy(alias.ifr_name, label.c_str(), IFNAMSIZ - 1);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, aExtra[i].c_str(), &sin.sin_addr);
    std::memcpy(&alias.ifr_addr, &sin, sizeof sin);
    if (ioctl(fd, SIOCSIFADDR, &alias) != 0) why = "SIOCSIFADDR " + aExtra[i] + ": " + std::strerror(errno);
  }
  close(fd);
  return why;
}

}  // namespace

TEST(ServiceAllowFrom, CallersOutsideTheListAreRefusedAndNothingRuns) {
  std::string skip;
  // Everything here runs in one thread that owns the private network: the
  // service started from it and every connection made by it.
  std::thread inside([&] {
    skip = EnterPrivateNetwork({"10.77.0.1", "10.77.0.2"});
    if (!skip.empty()) return;
    TServiceRun svc;
    svc.Configure(17002, "AllowFrom=192.0.2.0/24, 10.77.0.2\n");
    svc.Start();
    ASSERT_TRUE(svc.WaitForLog("READY : listening on TCP port 17002")) << svc.Output();
    const std::string ini = kctest::ReadFile(svc.Ini());
    const std::string started = ReadIfExists(svc.Journal());  // the service's own check at start

    for (const char* request : {kLabel, "GET /settingput?p=Port&v=17099", "GET /metrics"}) {
      SCOPED_TRACE(request);
      const THttpAnswer a = HttpExchange(17002, request, {}, "10.77.0.1", "10.77.0.1");
      EXPECT_EQ(a.Status, 403);
      EXPECT_EQ(a.Body, "Forbidden : caller not allowed");
      ExpectSafetyHeaders(a);
    }
    EXPECT_EQ(ReadIfExists(svc.Journal()), started);
    EXPECT_EQ(kctest::ReadFile(svc.Ini()), ini);

    // An allowed LAN peer cannot change who may call: the first step of a
    // takeover (a page's origin listed, the fence moved) is refused.
    for (const char* request : {"GET /settingput?p=AllowOrigins&v=http://attacker.example",
                                "GET /settingput?p=AllowFrom&v=10.77.0.0/16", "GET /settingget?p=AllowHosts&d=evil",
                                "GET /settingput?p=Port&v=17099"}) {
      SCOPED_TRACE(request);
      const THttpAnswer a = HttpExchange(17002, request, {}, "10.77.0.2", "10.77.0.1");
      EXPECT_EQ(a.Status, 403);
      EXPECT_EQ(a.Body, kSecurityRefusal);
    }
    EXPECT_EQ(kctest::ReadFile(svc.Ini()), ini);
    EXPECT_EQ(HttpExchange(17002, "GET /settingput?p=Name&v=Peer", {}, "10.77.0.2", "10.77.0.1").Body, "Peer");

    // A listed address, and loopback that is never refused (the manager).
    EXPECT_EQ(HttpExchange(17002, kLabel, {}, "10.77.0.2", "10.77.0.1").Body, "1 : Label sent to printer");
    EXPECT_EQ(HttpExchange(17002, kLabel, {}, "127.0.0.1", "127.0.0.1").Body, "1 : Label sent to printer");
    EXPECT_NE(
        HttpExchange(17002, "GET /metrics").Body.find("\nkvbpac_http_requests_forbidden_total{reason=\"caller\"} 3\n"),
        std::string::npos);
    EXPECT_EQ(svc.Stop(), 0);
  });
  inside.join();
  if (!skip.empty()) GTEST_SKIP() << "no private network namespace here (" << skip << ")";
}

// ---------------------------------------------------------------------------
// Starts that cannot serve as configured fail, and say why

TEST(ServiceStartFailures, BrokenCreationFailsTheStart) {
  const struct {
    const char* what;
    const char* ini;  // nullptr: the settings file is a folder
    const char* reason;
  } cases[] = {
      {"settings file is a folder", nullptr, "Service DID NOT Initialise correctly: "},
      {"port 0", "[KVbpacSVC]\nPort=0\n", "gives TCP port 0: set a port from 1 to 65535"},
      {"port 65536", "[KVbpacSVC]\nPort=65536\n", "gives TCP port 0: set a port from 1 to 65535"},
      {"bad AllowFrom", "[KVbpacSVC]\nPort=17002\nAllowFrom=10.0.0.0/33\n",
       "AllowFrom: \"10.0.0.0/33\" is not an IP address or CIDR range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TServiceRun svc;
    if (c.ini)
      kctest::WriteFile(svc.Ini(), c.ini);
    else
      fs::create_directories(svc.Ini());
    svc.Start();
    EXPECT_NE(svc.WaitExit(), 0);             // systemd sees the failure
    const std::string output = svc.Output();  // what syslog and standard error receive
    EXPECT_NE(output.find("Service failed on start: Service DID NOT Initialise correctly: "), std::string::npos)
        << output;
    EXPECT_NE(output.find(c.reason), std::string::npos) << output;
    const std::string log = ReadIfExists(svc.Log());
    EXPECT_NE(log.find("Service DID NOT Initialise correctly"), std::string::npos) << log;
    EXPECT_NE(log.find("Service NOT started : "), std::string::npos) << log;
    EXPECT_EQ(log.find("READY"), std::string::npos) << log;
  }
}
