#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "kcHTTPserver.h"
#include "kcTools.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using kctest::HttpBody;
using kctest::RawExchange;

namespace {

using namespace std::chrono_literals;

// A client socket connected from a chosen loopback address.
tcp::socket ConnectFrom(asio::io_context& aIo, uint16_t aPort, const char* aFrom = "127.0.0.1") {
  tcp::socket s(aIo);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address(aFrom), 0));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), aPort));
  return s;
}

// Sends aBytes on an open socket and reads until the server closes it.
std::string Exchange(tcp::socket& aSocket, const std::string& aBytes) {
  boost::system::error_code ec;
  if (!aBytes.empty()) asio::write(aSocket, asio::buffer(aBytes), ec);
  std::string reply;
  char buf[4096];
  for (;;) {
    const size_t n = aSocket.read_some(asio::buffer(buf), ec);
    if (ec) break;
    reply.append(buf, n);
  }
  return reply;
}

std::string Get(uint16_t aPort, const std::string& aPath, const char* aFrom = "127.0.0.1") {
  asio::io_context io;
  tcp::socket s = ConnectFrom(io, aPort, aFrom);
  return Exchange(s, "GET " + aPath + " HTTP/1.1\r\nHost: t\r\n\r\n");
}

// Holds commands until released.
class TGate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> g(zLock);
    ++zWaiting;
    zChanged.notify_all();
    zChanged.wait(g, [&] { return zOpen; });
  }
  // Waits until aCount commands wait at the gate.
  bool AwaitWaiting(int aCount) {
    std::unique_lock<std::mutex> g(zLock);
    return zChanged.wait_for(g, 10s, [&] { return zWaiting >= aCount; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(zLock);
    zOpen = true;
    zChanged.notify_all();
  }
  // Closed again, nobody waiting.
  void Reset() {
    std::lock_guard<std::mutex> g(zLock);
    zOpen = false;
    zWaiting = 0;
  }

 private:
  std::mutex zLock;
  std::condition_variable zChanged;
  int zWaiting = 0;
  bool zOpen = false;
};

class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zServer.SetDefaultPort(0);
    zServer.SetOnCommandGet([this](const THTTPRequestInfo& aReq, THTTPResponseInfo& aRes) {
      if (aReq.Document == "/fail") throw EKCError("Printer jammed");
      if (aReq.Document == "/bad") throw EKCBadRequest("Origin not allowed");
      if (aReq.Document == "/stuck") zGate.Wait();
      if (aReq.Document == "/headers") {
        aRes.Headers.emplace_back("Access-Control-Allow-Origin", aReq.Header("origin"));
        aRes.ResponseNo = aReq.Command == "OPTIONS" ? 204 : 200;
      }
      if (aRes.ResponseNo == 204) return;
      aRes.ContentText = aReq.Command + "|" + aReq.Document + "|" + aReq.Param("lines") + "|" + aReq.Param("X");
      ++zCalls;
    });
    zServer.SetActive(true);
  }
  void TearDown() override { zGate.Open(); }
  uint16_t Port() const { return zServer.BoundPort(); }
  void Restart(const THTTPLimits& aLimits) {
    zServer.SetActive(false);
    zServer.SetLimits(aLimits);
    zServer.SetActive(true);
  }
  // Waits (at most 5 s) until the server counts aAtLeast open connections, or
  // none when aAtLeast is 0: with several listeners, connections are accepted
  // in no fixed order.
  void WaitOpen(size_t aAtLeast) const {
    for (int i = 0; i < 500; ++i) {
      const size_t open = zServer.OpenConnections();
      if (aAtLeast ? open >= aAtLeast : open == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // aCount clients at once, each with its own request; how many got their own answer.
  int ConcurrentClients(int aCount) const {
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < aCount; ++i)
      clients.emplace_back([&, i] {
        const std::string n = std::to_string(i);
        if (HttpBody(RawExchange(Port(), "GET /c?lines=" + n + " HTTP/1.1\r\n\r\n")) == "GET|/c|" + n + "|") ++ok;
      });
    for (auto& t : clients) t.join();
    return ok;
  }
  uint64_t Refused(THTTPRefusal aWhy) const { return zServer.Stats().Refused[static_cast<int>(aWhy)]; }

  TGate zGate;  // outlives the server: a command abandoned at stop may still wait here
  THTTPServer zServer;
  std::atomic<int> zCalls{0};
};

}  // namespace

TEST(HTTPDecode, QueryAndPath) {
  struct Case {
    const char* target;
    const char* contentType;
    const char* document;
    const char* lines;
  } cases[] = {
      {"/label?lines=ABC%20123", "", "/label", "ABC 123"},
      {"/label?lines=A+B", "", "/label", "A B"},
      {"/label?LINES=first&lines=second", "", "/label", "first"},
      {"/label?lines=%C3%A9", "", "/label", "\xC3\x83\xC2\xA9"},  // two Latin-1 characters
      {"/label?lines=%E9", "", "/label", "\xC3\xA9"},             // one Latin-1 byte: the letter
      {"/label?lines=%C3%A9", "text/plain; charset=UTF-8", "/label", "\xC3\xA9"},
      {"/caf%C3%A9?lines=%zz%4", "", "/caf\xC3\xA9", "%zz%4"},
      {"/label?novalue&lines=", "", "/label", ""},
      {"/", "", "/", ""},
      // Absolute form: the scheme and the host go, the path and the query stay.
      {"http://127.0.0.1:17002/info", "", "/info", ""},
      {"HTTP://host/label?lines=A+B", "", "/label", "A B"},
      {"http://host:1?lines=x", "", "/", "x"},
      {"http://host", "", "/", ""},
      {"/label?u=http://host/x", "", "/label", ""},
      {"/label?lines=%ED%A0%80", "text/plain; charset=utf-8", "/label", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    THTTPRequestInfo r;
    DecodeRequestTarget(c.target, c.contentType, r);
    EXPECT_EQ(r.Document, c.document);
    EXPECT_EQ(r.Param("lines"), c.lines);
    EXPECT_EQ(r.Param("absent"), "");
  }
}

TEST_F(HTTPServerTest, AnswersGetHeadAndPost) {
  const std::string get = RawExchange(Port(), "GET /label?lines=a%20b&x=%E9 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(get.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << get;
  EXPECT_NE(get.find("Content-Type: text/html; charset=ISO-8859-1"), std::string::npos);
  EXPECT_NE(get.find("Connection: close"), std::string::npos);
  EXPECT_EQ(HttpBody(get), "GET|/label|a b|\xE9");  // sent back as one ISO-8859-1 byte

  const std::string head = RawExchange(Port(), "HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(HttpBody(head), "");

  const std::string post = RawExchange(Port(),
                                       "POST /p?lines=q HTTP/1.1\r\nHost: t\r\n"
                                       "Content-Type: application/x-www-form-urlencoded\r\n"
                                       "Content-Length: 3\r\n\r\nx=1");
  EXPECT_EQ(HttpBody(post), "POST|/p|q|1");
}

TEST_F(HTTPServerTest, ErrorOfCommandIs500AndServerGoesOn) {
  const std::string r = RawExchange(Port(), "GET /fail HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 500", 0), 0u) << r;
  EXPECT_EQ(HttpBody(r), "Printer jammed");
  EXPECT_EQ(HttpBody(RawExchange(Port(), "GET /ok HTTP/1.0\r\n\r\n")), "GET|/ok||");
}

TEST_F(HTTPServerTest, BadInputGets4xxAndNeverStopsTheServer) {
  struct Case {
    std::string request;
    const char* status;
    const char* header = "";  // a line the answer must hold
  } cases[] = {
      {"\x01\x02garbage\r\n\r\n", "HTTP/1.1 400"},
      {"DELETE /x HTTP/1.1\r\n\r\n", "HTTP/1.1 405", "\r\nAllow: GET, HEAD, POST, OPTIONS\r\n"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'), "HTTP/1.1 413"},
      {"GET /" + std::string(9000, 'p') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string r = RawExchange(Port(), c.request);
    EXPECT_EQ(r.rfind(c.status, 0), 0u) << r.substr(0, 60);
    EXPECT_NE(r.find(c.header), std::string::npos) << r.substr(0, 300);
  }
  EXPECT_EQ(HttpBody(RawExchange(Port(), "GET /still HTTP/1.1\r\n\r\n")), "GET|/still||");
  EXPECT_EQ(zCalls, 1);
}

TEST_F(HTTPServerTest, SilentClientDoesNotHoldOthersAndIsDroppedOnStop) {
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port()));
  // The silent connection holds no thread; others are served meanwhile.
  EXPECT_EQ(HttpBody(RawExchange(Port(), "GET /other HTTP/1.1\r\n\r\n")), "GET|/other||");
  WaitOpen(1);
  EXPECT_GE(zServer.OpenConnections(), 1u);
  zServer.SetActive(false);  // must not wait for the silent client's time limit
  EXPECT_EQ(zServer.OpenConnections(), 0u);
  EXPECT_FALSE(zServer.Active());
}

TEST_F(HTTPServerTest, TimeLimitsCloseSilentAndSlowClients) {
  THTTPLimits limits;
  limits.FirstByteTimeout = 300ms;
  limits.HeadTimeout = 600ms;
  limits.ReadTimeout = 900ms;
  Restart(limits);
  EXPECT_EQ(RawExchange(Port(), ""), "");                        // nothing sent
  EXPECT_EQ(RawExchange(Port(), "GET /slow HTTP/1.1\r\n"), "");  // never finishes its headers
  // One byte at a time keeps no connection beyond the head's limit.
  asio::io_context io;
  tcp::socket slow = ConnectFrom(io, Port());
  const std::string head = "GET /drip HTTP/1.1\r\nX-Long: " + std::string(100, 'a');
  boost::system::error_code ec;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < head.size() && !ec; ++i) {
    asio::write(slow, asio::buffer(&head[i], 1), ec);
    std::this_thread::sleep_for(20ms);
    if (std::chrono::steady_clock::now() - start > 5s) break;
  }
  EXPECT_EQ(Exchange(slow, ""), "");
  // A complete head, then a body that never comes.
  EXPECT_EQ(RawExchange(Port(), "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"), "");
  // Each time-out counted by the phase it cut short.
  EXPECT_EQ(Refused(THTTPRefusal::FirstByteTimeout), 1u);
  EXPECT_EQ(Refused(THTTPRefusal::HeadTimeout), 2u);
  EXPECT_EQ(Refused(THTTPRefusal::BodyTimeout), 1u);
  EXPECT_EQ(HttpBody(RawExchange(Port(), "GET /next HTTP/1.1\r\n\r\n")), "GET|/next||");
  EXPECT_EQ(zCalls, 1);
}

TEST_F(HTTPServerTest, HeadersOfRequestAndAnswerAndSafetyHeadersOnEveryAnswer) {
  const std::string preflight = RawExchange(Port(), "OPTIONS /headers HTTP/1.1\r\nOrigin: http://a.example\r\n\r\n");
  EXPECT_EQ(preflight.rfind("HTTP/1.1 204", 0), 0u) << preflight;
  EXPECT_NE(preflight.find("Access-Control-Allow-Origin: http://a.example\r\n"), std::string::npos) << preflight;
  const std::string bad = RawExchange(Port(), "GET /bad HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bad.rfind("HTTP/1.1 400", 0), 0u) << bad;
  EXPECT_EQ(HttpBody(bad), "Origin not allowed");

  THTTPLimits limits;
  limits.MaxPerAddress = 1;
  Restart(limits);
  // The one place of 127.0.0.1 is taken by a command at work.
  std::thread holder([&] { RawExchange(Port(), "GET /stuck HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(zGate.AwaitWaiting(1));
  const std::string answers[] = {
      RawExchange(Port(), "GET /refused HTTP/1.1\r\n\r\n"),  // over the cap of its address
      Get(Port(), "/ok", "127.0.0.2"),
      Get(Port(), "/fail", "127.0.0.3"),
      Get(Port(), "/" + std::string(9000, 'p'), "127.0.0.4"),
  };
  for (const std::string& a : answers) {
    SCOPED_TRACE(a.substr(0, 40));
    for (const auto& [name, value] : kHTTPSafetyHeaders)
      EXPECT_NE(a.find(std::string(name) + ": " + value + "\r\n"), std::string::npos);
  }
  EXPECT_EQ(answers[0].rfind("HTTP/1.1 503", 0), 0u) << answers[0];
  const THTTPStats& stats = zServer.Stats();
  EXPECT_EQ(stats.ByStatus[503], 1u);
  EXPECT_EQ(stats.ByStatus[500], 1u);
  EXPECT_EQ(stats.ByStatus[431], 1u);
  EXPECT_EQ(stats.ByStatus[400], 1u);
  EXPECT_EQ(stats.ByStatus[204], 1u);
  EXPECT_EQ(Refused(THTTPRefusal::PerAddressCap), 1u);
  zGate.Open();
  holder.join();
}

// At a cap, the connection of that scope that has waited longest for its
// request makes room for the newcomer; only connections at work are kept.
TEST_F(HTTPServerTest, AtACapTheLongestWaitingMakesRoomAndWorkingOnesAreKept) {
  struct Case {
    const char* scope;
    size_t perAddress, global;
    const char* holders;  // the address of the connections that fill the scope
    THTTPRefusal refusal;
  } cases[] = {
      {"one address", 4, 100, "127.0.0.2", THTTPRefusal::PerAddressCap},
      {"all addresses", 100, 4, "127.0.0.3", THTTPRefusal::GlobalCap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    THTTPLimits limits;
    limits.MaxPerAddress = c.perAddress;
    limits.MaxConnections = c.global;
    Restart(limits);
    const uint64_t madeRoom = Refused(THTTPRefusal::MadeRoom), refused = Refused(c.refusal);
    asio::io_context io;
    std::vector<tcp::socket> slow;  // each sends part of its head, oldest first
    for (int i = 0; i < 4; ++i) {
      slow.push_back(ConnectFrom(io, Port(), "127.0.0.2"));
      asio::write(slow.back(), asio::buffer(std::string("GET /slow HTTP/1.1\r\n")));
      WaitOpen(i + 1);
    }
    // A newcomer of the scope is served; the oldest slow one was closed with 503.
    const char* newcomer = c.refusal == THTTPRefusal::PerAddressCap ? "127.0.0.2" : "127.0.0.4";
    EXPECT_EQ(HttpBody(Get(Port(), "/new", newcomer)), "GET|/new||");
    EXPECT_EQ(Exchange(slow[0], "").rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_EQ(Refused(THTTPRefusal::MadeRoom), madeRoom + 1);
    slow.clear();
    WaitOpen(0);
    // Connections whose commands run are never closed: the newcomer gets 503.
    std::vector<std::thread> working;
    for (size_t i = 0; i < 4; ++i)
      working.emplace_back([&] { Get(Port(), "/stuck", c.holders); });
    ASSERT_TRUE(zGate.AwaitWaiting(4));
    EXPECT_EQ(Get(Port(), "/refused", c.holders).rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_EQ(Refused(c.refusal), refused + 1);
    zGate.Open();
    for (auto& t : working) t.join();
    zGate.Reset();
  }
}

// However the head arrives, over 8 KiB it gets 431, and up to 8 KiB it is read.
TEST_F(HTTPServerTest, HeadLimitHoldsWhateverThePieces) {
  // Many small headers; the whole head is aHeadBytes long.
  auto head = [](size_t aHeadBytes) {
    std::string h = "GET /h HTTP/1.1\r\n";
    const std::string line = "X-Small: " + std::string(40, 'a') + "\r\n";
    while (h.size() + line.size() + 14 <= aHeadBytes) h += line;
    h += "X-Fill: " + std::string(aHeadBytes - h.size() - 2 - 10, 'f') + "\r\n";
    return h + "\r\n";
  };
  for (const size_t piece : {size_t{1024}, size_t{8192}, size_t{100000}})
    for (const auto& [bytes, status] : {std::pair<size_t, const char*>{8192, "HTTP/1.1 200"},
                                        {8193, "HTTP/1.1 431"},
                                        {16000, "HTTP/1.1 431"}}) {
      SCOPED_TRACE("head of " + std::to_string(bytes) + " bytes in pieces of " + std::to_string(piece));
      const std::string request = head(bytes);
      ASSERT_EQ(request.size(), bytes);
      asio::io_context io;
      tcp::socket s = ConnectFrom(io, Port());
      s.set_option(tcp::no_delay(true));
      boost::system::error_code ec;
      for (size_t at = 0; at < request.size() && !ec; at += piece) {
        asio::write(s, asio::buffer(request.substr(at, piece)), ec);
        std::this_thread::sleep_for(5ms);  // each piece its own read
      }
      const std::string reply = Exchange(s, "");
      EXPECT_EQ(reply.rfind(status, 0), 0u) << reply.substr(0, 40);
    }
}

// Callers the check refuses get 403 at once and take no place.
TEST_F(HTTPServerTest, CallerCheckedAtTheDoor) {
  zServer.SetActive(false);
  zServer.SetCallerCheck([](const std::string& aIP) { return aIP != "127.0.0.66"; }, "Forbidden : go away");
  THTTPLimits limits;
  limits.MaxConnections = 2;
  Restart(limits);
  asio::io_context io;
  std::vector<tcp::socket> outsiders;
  for (int i = 0; i < 5; ++i) {
    outsiders.push_back(ConnectFrom(io, Port(), "127.0.0.66"));
    const std::string a = Exchange(outsiders.back(), "");  // nothing sent: answered all the same
    EXPECT_EQ(a.rfind("HTTP/1.1 403", 0), 0u) << a;
    EXPECT_EQ(HttpBody(a), "Forbidden : go away");
  }
  EXPECT_EQ(zServer.OpenConnections(), 0u);
  EXPECT_EQ(HttpBody(Get(Port(), "/in")), "GET|/in||");
  EXPECT_EQ(Refused(THTTPRefusal::Caller), 5u);
  EXPECT_EQ(zCalls, 1);
}

// IPv6 is served too, its peers under the same caps; no other socket can
// share the port of either family while the server listens.
TEST_F(HTTPServerTest, ListensOnIPv6AndKeepsThePortToItself) {
  asio::io_context io;
  tcp::socket v6(io);
  boost::system::error_code ec;
  v6.connect(tcp::endpoint(asio::ip::make_address("::1"), Port()), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here (" << ec.message() << ")";
  EXPECT_EQ(HttpBody(Exchange(v6, "GET /six HTTP/1.1\r\n\r\n")), "GET|/six||");

  for (const tcp family : {tcp::v4(), tcp::v6()}) {
    SCOPED_TRACE(family == tcp::v4() ? "IPv4" : "IPv6");
    tcp::acceptor other(io);
    other.open(family);
    if (family == tcp::v6()) other.set_option(asio::ip::v6_only(true));
    other.set_option(asio::socket_base::reuse_address(true));
#ifdef SO_REUSEPORT
    const int on = 1;
    setsockopt(other.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
#endif
    other.bind(tcp::endpoint(family, Port()), ec);
    // Windows says "access denied" for a port bound for exclusive use.
    EXPECT_TRUE(ec == asio::error::address_in_use || ec == asio::error::access_denied) << ec.message();
  }
}

TEST_F(HTTPServerTest, StuckCommandDoesNotHoldUpOthers) {
  THTTPLimits limits;
  limits.IOThreads = 1;  // the stuck command holds the only I/O thread
  Restart(limits);
  std::string stuckAnswer;
  std::thread stuck([&] { stuckAnswer = RawExchange(Port(), "GET /stuck HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(zGate.AwaitWaiting(1));
  EXPECT_EQ(ConcurrentClients(20), 20);
  EXPECT_EQ(zServer.RunningCommands(), 1u);
  zGate.Open();
  stuck.join();
  EXPECT_EQ(HttpBody(stuckAnswer), "GET|/stuck||");
  EXPECT_EQ(HttpBody(RawExchange(Port(), "GET /after HTTP/1.1\r\n\r\n")), "GET|/after||");
}

TEST_F(HTTPServerTest, TooManyRunningCommandsAre503WithoutRunning) {
  THTTPLimits limits;
  limits.MaxCommands = 1;
  Restart(limits);
  std::thread stuck([&] { RawExchange(Port(), "GET /stuck HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(zGate.AwaitWaiting(1));
  EXPECT_EQ(RawExchange(Port(), "GET /x HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 503", 0), 0u);
  EXPECT_EQ(Refused(THTTPRefusal::CommandCap), 1u);
  EXPECT_EQ(Refused(THTTPRefusal::GlobalCap), 0u);  // nothing was refused at the door
  zGate.Open();
  stuck.join();
  EXPECT_EQ(zCalls, 1);
}

TEST_F(HTTPServerTest, StopAnswersCompleteRequestsAndClosesIncompleteOnes) {
  asio::io_context io;
  tcp::socket partial = ConnectFrom(io, Port());
  asio::write(partial, asio::buffer(std::string("GET /never HTTP/1.1\r\n")));
  std::string answer;
  std::thread running([&] { answer = RawExchange(Port(), "GET /stuck HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(zGate.AwaitWaiting(1));
  std::thread stopper([&] { zServer.SetActive(false); });
  std::this_thread::sleep_for(200ms);    // the stop waits for the running command
  EXPECT_EQ(Exchange(partial, ""), "");  // closed without an answer
  zGate.Open();
  stopper.join();
  running.join();
  EXPECT_EQ(HttpBody(answer), "GET|/stuck||");
  EXPECT_EQ(zCalls, 1);  // /never did not run
  EXPECT_EQ(zServer.OpenConnections(), 0u);
}

TEST_F(HTTPServerTest, StopAbandonsACommandThatNeverEnds) {
  THTTPLimits limits;
  limits.StopTimeout = 300ms;
  Restart(limits);
  std::thread running([&] { RawExchange(Port(), "GET /stuck HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(zGate.AwaitWaiting(1));
  zServer.SetActive(false);  // returns after its time limit
  EXPECT_FALSE(zServer.Active());
  zServer.SetActive(true);  // and starts again meanwhile
  EXPECT_EQ(HttpBody(RawExchange(Port(), "GET /new HTTP/1.1\r\n\r\n")), "GET|/new||");
  zGate.Open();
  running.join();
}

TEST_F(HTTPServerTest, PortInUseRaisesOnActivation) {
  THTTPServer second;
  second.SetDefaultPort(Port());
  EXPECT_THROW(second.SetActive(true), EKCError);
  EXPECT_FALSE(second.Active());
  // Also when the port's present owner is a plain listener.
  asio::io_context io;
  tcp::acceptor other(io, tcp::endpoint(tcp::v4(), 0));
  THTTPServer third;
  third.SetDefaultPort(other.local_endpoint().port());
  EXPECT_THROW(third.SetActive(true), EKCError);
  EXPECT_EQ(HttpBody(RawExchange(Port(), "GET /still HTTP/1.1\r\n\r\n")), "GET|/still||");
}

TEST_F(HTTPServerTest, ManyConcurrentClients) { EXPECT_EQ(ConcurrentClients(20), 20); }
