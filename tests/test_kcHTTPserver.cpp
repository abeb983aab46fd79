#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "TestSupport.h"
#include "kcHTTPserver.h"
#include "kcTools.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using kctest::HttpBody;
using kctest::RawExchange;

namespace {

class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zServer.SetDefaultPort(0);
    zServer.SetOnCommandGet([this](const THTTPRequestInfo& aReq, THTTPResponseInfo& aRes) {
      if (aReq.Document == "/fail") throw EKCError("Printer jammed");
      aRes.ContentText = aReq.Command + "|" + aReq.Document + "|" + aReq.Param("lines") + "|" + aReq.Param("X");
      ++zCalls;
    });
    zServer.SetActive(true);
  }
  uint16_t Port() const { return zServer.BoundPort(); }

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
  } cases[] = {
      {"\x01\x02garbage\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'), "HTTP/1.1 413"},
      {"GET /" + std::string(9000, 'p') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string r = RawExchange(Port(), c.request);
    EXPECT_EQ(r.rfind(c.status, 0), 0u) << r.substr(0, 60);
  }
  EXPECT_EQ(HttpBody(RawExchange(Port(), "GET /still HTTP/1.1\r\n\r\n")), "GET|/still||");
  EXPECT_EQ(zCalls, 1);
}

TEST_F(HTTPServerTest, SilentClientDoesNotHoldOthersAndIsDroppedOnStop) {
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), Port()));
  // The silent connection has its own thread; others are served meanwhile.
  EXPECT_EQ(HttpBody(RawExchange(Port(), "GET /other HTTP/1.1\r\n\r\n")), "GET|/other||");
  EXPECT_GE(zServer.OpenConnections(), 1u);
  zServer.SetActive(false);  // must not wait for the silent client's time limit
  EXPECT_EQ(zServer.OpenConnections(), 0u);
  EXPECT_FALSE(zServer.Active());
}

TEST_F(HTTPServerTest, ReadTimeLimitClosesTheConnection) {
  zServer.SetActive(false);
  THTTPLimits limits;
  limits.ReadTimeout = std::chrono::milliseconds(200);
  zServer.SetLimits(limits);
  zServer.SetActive(true);
  EXPECT_EQ(RawExchange(Port(), "GET /slow HTTP/1.1\r\n"), "");  // never finishes its headers
  EXPECT_EQ(HttpBody(RawExchange(Port(), "GET /next HTTP/1.1\r\n\r\n")), "GET|/next||");
}

TEST_F(HTTPServerTest, PortInUseRaisesOnActivation) {
  THTTPServer second;
  second.SetDefaultPort(Port());
  EXPECT_THROW(second.SetActive(true), EKCError);
  EXPECT_FALSE(second.Active());
}

TEST_F(HTTPServerTest, ManyConcurrentClients) {
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 20; ++i)
    clients.emplace_back([&, i] {
      if (HttpBody(RawExchange(Port(), "GET /c?lines=" + std::to_string(i) + " HTTP/1.1\r\n\r\n")) ==
          "GET|/c|" + std::to_string(i) + "|")
        ++ok;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 20);
}
