#include "kcSystemInfo.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "kcTools.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using TClock = std::chrono::steady_clock;

std::mutex& ExternalLookupLock() {
  static std::mutex m;
  return m;
}

TExternalLookup& ExternalLookupSlot() {
  static TExternalLookup lookup;
  return lookup;
}

// One GET of "/" on a private io_context. Connecting, sending and reading all
// end at aDeadline; name resolution is bounded by the caller instead.
std::string HttpGetBody(const std::string& aHost, const std::string& aPort, TClock::time_point aDeadline) {
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  const auto endpoints = resolver.resolve(aHost, aPort, ec);
  if (ec || TClock::now() >= aDeadline) return {};

  beast::tcp_stream stream(ioc);
  stream.expires_at(aDeadline);
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, aPort == "80" ? aHost : aHost + ":" + aPort);
  req.set(http::field::user_agent, "Koravel");
  req.set(http::field::connection, "close");
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(4096);
  std::string body;

  stream.async_connect(endpoints, [&](beast::error_code aEc, const tcp::endpoint&) {
    if (aEc) return;
    http::async_write(stream, req, [&](beast::error_code aEc, std::size_t) {
      if (aEc) return;
      http::async_read(stream, buffer, parser, [&](beast::error_code aEc, std::size_t) {
        if (!aEc && parser.get().result() == http::status::ok) body = parser.get().body();
      });
    });
  });
  ioc.run();
  return body;
}

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

std::string LookupExternalIPv4(const std::string& aHost, const std::string& aPort, std::chrono::milliseconds aLimit) {
  const auto deadline = TClock::now() + aLimit;
  struct TState {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    std::string Body;
  };
  auto state = std::make_shared<TState>();
  // The request runs on a thread of its own that is not waited for beyond the
  // deadline: name resolution cannot be cancelled, and a network that drops
  // packets must not hold up the caller.
  try {
    std::thread([state, aHost, aPort, deadline] {
      std::string body;
      try {
        body = HttpGetBody(aHost, aPort, deadline);
      } catch (...) {
      }
      std::lock_guard<std::mutex> lock(state->Lock);
      state->Body = std::move(body);
      state->Finished = true;
      state->Done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  std::unique_lock<std::mutex> lock(state->Lock);
  if (!state->Done.wait_until(lock, deadline, [&] { return state->Finished; })) return {};
  const std::string body = Trim(state->Body);
  return IsIPv4Address(body) ? body : std::string();
}

void SetExternalLookup(TExternalLookup aLookup) {
  std::lock_guard<std::mutex> lock(ExternalLookupLock());
  ExternalLookupSlot() = std::move(aLookup);
}

bool IsIPv4Address(const std::string& aText) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    while (i < aText.size() && aText[i] >= '0' && aText[i] <= '9' && digits < 4) {
      value = value * 10 + (aText[i++] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == aText.size()) return parts == 4;
    if (aText[i] != '.' || parts == 4) return false;
    ++i;
  }
}

std::string LocalIPFromList(const std::string& aList) {
  std::vector<std::string> entries;
  std::string cur;
  for (char c : aList) {
    if (c == ',' || IsBlank(c)) {
      if (!cur.empty()) entries.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) entries.push_back(std::move(cur));

  std::string result = "127.0.0.1";
  if (entries.size() == 1) return entries[0];
  for (const auto& e : entries) {
    if (!SameText(result, "127.0.0.1")) break;
    const std::string head = e.substr(0, 4);
    if (head != "127." && head != "169.") result = e;
  }
  return result;
}

std::string ProcessorText(uint16_t aArchitecture, unsigned aCount) {
  std::string name;
  switch (aArchitecture) {
    case 0: name = "x86"; break;
    case 5: name = "ARM"; break;
    case 6: name = "Intel Itanium-based"; break;
    case 9: name = "x64 (AMD or Intel)"; break;
    case 0xFFFF: name = "unkonwn"; break;
    default: name = "? CPU";
  }
  return name + " - " + std::to_string(aCount) + " CPUs";
}
