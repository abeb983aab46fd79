#pragma once
// Helpers of the end-to-end suites: free ports, a plain HTTP client, a UDP
// listener standing in for the Koravel server, waiting for a file's text.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace e2e {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

inline uint16_t FreeTcpPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(tcp::v4(), 0));
  return a.local_endpoint().port();
}

struct THttpReply {
  int Status = 0;
  std::string Body;
};

// Sends raw bytes to 127.0.0.1:aPort; everything the server sends back.
inline std::string RawExchange(uint16_t aPort, const std::string& aBytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), aPort));
  boost::system::error_code ec;
  asio::write(s, asio::buffer(aBytes), ec);  // the server may answer before all is sent
  std::string all;
  char buf[4096];
  for (size_t n; (n = s.read_some(asio::buffer(buf), ec)) > 0 || !ec;) all.append(buf, n);
  return all;
}

inline THttpReply HttpGet(uint16_t aPort, const std::string& aTarget) {
  const std::string all = RawExchange(aPort, "GET " + aTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  THttpReply r;
  if (all.size() > 12) r.Status = std::stoi(all.substr(9, 3));
  const size_t at = all.find("\r\n\r\n");
  if (at != std::string::npos) r.Body = all.substr(at + 4);
  return r;
}

// A UDP listener on loopback that stands in for the Koravel server.
class TKoravelListener {
 public:
  TKoravelListener() : zSocket(zIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t Port() const { return zSocket.local_endpoint().port(); }
  // The next datagram, or nullopt after aWait.
  std::optional<std::string> Receive(std::chrono::milliseconds aWait) {
    zSocket.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + aWait;
    char buf[8192];
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      udp::endpoint from;
      const size_t n = zSocket.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) return std::string(buf, n);
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  asio::io_context zIo;
  udp::socket zSocket;
};

inline std::string ReadIfExists(const std::filesystem::path& aPath) {
  std::error_code ec;
  return std::filesystem::exists(aPath, ec) ? kctest::ReadFile(aPath) : std::string();
}

// Waits until the file holds aText, at most aLimit.
inline bool WaitForText(const std::filesystem::path& aPath, const std::string& aText,
                        std::chrono::milliseconds aLimit = 15s) {
  const auto until = std::chrono::steady_clock::now() + aLimit;
  do {
    if (ReadIfExists(aPath).find(aText) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace e2e
