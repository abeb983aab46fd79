#pragma once
// A raw HTTP server on 127.0.0.1 for the manager's tests: each connection's
// request head goes to a handler that returns the raw answer to send, or
// nullopt to keep the connection open without answering.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kctest {

class TLoopbackServer {
 public:
  using THandler = std::function<std::optional<std::string>(const std::string& aRequestHead)>;

  explicit TLoopbackServer(THandler aHandler)
      : zHandler(std::move(aHandler)),
        zAcceptor(zIo, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    zPort = zAcceptor.local_endpoint().port();
    zThread = std::thread([this] { Serve(); });
  }

  ~TLoopbackServer() {
    zStopping = true;
    boost::system::error_code ec;
    // Wake the accept with a connection of our own, then close everything.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect(zAcceptor.local_endpoint(), ec);
    zThread.join();
  }

  uint16_t Port() const { return zPort; }

  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> g(zLock);
    return zRequests;
  }

  // A plain answer with a body, for handlers.
  static std::string Answer(int aStatus, const std::string& aBody, const std::string& aHeaders = "") {
    return "HTTP/1.1 " + std::to_string(aStatus) + " X\r\nContent-Length: " + std::to_string(aBody.size()) +
           "\r\nConnection: close\r\n" + aHeaders + "\r\n" + aBody;
  }

 private:
  static size_t ContentLength(const std::string& aHead) {
    std::string lower = aHead;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(aHead.substr(at + 17));
  }

  void Serve() {
    std::vector<boost::asio::ip::tcp::socket> held;
    while (!zStopping) {
      boost::asio::ip::tcp::socket s(zIo);
      boost::system::error_code ec;
      zAcceptor.accept(s, ec);
      if (ec || zStopping) break;
      boost::asio::streambuf buf;
      boost::asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
      head = head.substr(0, head.find("\r\n\r\n") + 4);
      // A body is read whole before the answer, so that closing never resets the connection.
      const size_t length = ContentLength(head);
      buf.consume(head.size());
      if (buf.size() < length) boost::asio::read(s, buf, boost::asio::transfer_exactly(length - buf.size()), ec);
      {
        std::lock_guard<std::mutex> g(zLock);
        zRequests.push_back(head);
      }
      const auto answer = zHandler(head);
      if (!answer) {
        held.push_back(std::move(s));
        continue;
      }
      boost::asio::write(s, boost::asio::buffer(*answer), ec);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  THandler zHandler;
  boost::asio::io_context zIo;
  boost::asio::ip::tcp::acceptor zAcceptor;
  uint16_t zPort = 0;
  std::atomic<bool> zStopping{false};
  mutable std::mutex zLock;
  std::vector<std::string> zRequests;
  std::thread zThread;
};

}  // namespace kctest
