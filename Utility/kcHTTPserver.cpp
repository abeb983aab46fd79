#include "kcHTTPserver.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>

#include "kcTools.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string THTTPRequestInfo::Param(std::string_view aName) const {
  for (const auto& [name, value] : Params)
    if (SameText(name, aName)) return value;
  return {};
}

std::string THTTPRequestInfo::Header(std::string_view aName) const {
  for (const auto& [name, value] : Headers)
    if (SameText(name, aName)) return value;
  return {};
}

const char* HTTPRefusalName(THTTPRefusal aWhy) {
  switch (aWhy) {
    case THTTPRefusal::GlobalCap:
      return "global_cap";
    case THTTPRefusal::PerAddressCap:
      return "per_address_cap";
    case THTTPRefusal::ResourceError:
      return "resource_error";
    case THTTPRefusal::HeadTimeout:
      return "head_timeout";
    case THTTPRefusal::Count:
      break;
  }
  return "other";
}

std::string PercentDecode(std::string_view aText, bool aPlusIsBlank) {
  std::string out;
  out.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    if (c == '%' && i + 2 < aText.size() && HexValue(aText[i + 1]) >= 0 && HexValue(aText[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(aText[i + 1]) * 16 + HexValue(aText[i + 2]));
      i += 2;
    } else if (c == '+' && aPlusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void DecodeFormParams(std::string_view aQuery, std::string_view aContentType, THTTPRequestInfo& aRequest) {
  size_t pos = 0;
  while (pos <= aQuery.size()) {
    size_t amp = aQuery.find('&', pos);
    if (amp == std::string_view::npos) amp = aQuery.size();
    const std::string_view entry = aQuery.substr(pos, amp - pos);
    if (!entry.empty()) {
      const size_t eq = entry.find('=');
      const std::string_view name = entry.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : entry.substr(eq + 1);
      aRequest.Params.emplace_back(CharsetBytesToUtf8(PercentDecode(name, true), aContentType),
                                   CharsetBytesToUtf8(PercentDecode(value, true), aContentType));
    }
    pos = amp + 1;
  }
}

namespace {

// The target without "scheme://authority" when it has the absolute form
// ("http://host:port/info?x=1", as sent to proxies, which HTTP/1.1 servers
// accept too); a missing path is "/".
std::string OriginForm(std::string_view aTarget) {
  const size_t sep = aTarget.find("://");
  if (aTarget.empty() || aTarget[0] == '/' || sep == std::string_view::npos || sep == 0) return std::string(aTarget);
  for (size_t i = 0; i < sep; ++i) {
    const char c = aTarget[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return std::string(aTarget);
  }
  const size_t path = aTarget.find_first_of("/?#", sep + 3);
  if (path == std::string_view::npos) return "/";
  return aTarget[path] == '/' ? std::string(aTarget.substr(path)) : "/" + std::string(aTarget.substr(path));
}

}  // namespace

void DecodeRequestTarget(std::string_view aTarget, std::string_view aContentType, THTTPRequestInfo& aRequest) {
  const std::string origin = OriginForm(aTarget);
  aTarget = origin;
  const size_t q = aTarget.find('?');
  const std::string_view path = aTarget.substr(0, q);
  aRequest.Document = U32ToUtf8(Utf8ToU32(PercentDecode(path, false)));
  if (q != std::string_view::npos) DecodeFormParams(aTarget.substr(q + 1), aContentType, aRequest);
}

// ---------------------------------------------------------------------------

struct TConnection {
  enum class TPhase { Reading, Handling, Writing };
  asio::io_context Io{1};
  beast::tcp_stream Stream{Io};
  std::atomic<TPhase> Phase{TPhase::Reading};
};

struct THTTPServer::TImpl {
  asio::io_context AcceptIo{1};
  tcp::acceptor Acceptor{AcceptIo};
  std::thread AcceptThread;

  mutable std::mutex Lock;
  std::condition_variable Idle;
  std::set<std::shared_ptr<TConnection>> Open;
};

THTTPServer::THTTPServer() : zImpl(std::make_unique<TImpl>()) {}

THTTPServer::~THTTPServer() { Stop(); }

size_t THTTPServer::OpenConnections() const {
  std::lock_guard<std::mutex> g(zImpl->Lock);
  return zImpl->Open.size();
}

void THTTPServer::SetActive(bool aActive) {
  if (aActive == zActive) return;
  if (aActive)
    Start();
  else
    Stop();
}

void THTTPServer::Start() {
  zImpl = std::make_unique<TImpl>();
  auto& acc = zImpl->Acceptor;
  beast::error_code ec;
  const tcp::endpoint ep(tcp::v4(), zDefaultPort);
  acc.open(ep.protocol(), ec);
  if (!ec && ListenerMayReuseAddress()) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    zImpl->Acceptor.close();
    throw EKCError("Could not bind socket. Address and port are already in use. (TCP port " +
                   std::to_string(zDefaultPort) + ": " + ec.message() + ")");
  }
  zBoundPort = acc.local_endpoint().port();
  zActive = true;
  AcceptLoop();
  zImpl->AcceptThread = std::thread([impl = zImpl.get()] { impl->AcceptIo.run(); });
}

void THTTPServer::AcceptLoop() {
  auto conn = std::make_shared<TConnection>();
  zImpl->Acceptor.async_accept(beast::get_lowest_layer(conn->Stream).socket(), [this, conn](beast::error_code ec) {
    if (ec == asio::error::operation_aborted || !zImpl->Acceptor.is_open()) return;
    if (!ec) {
      std::unique_lock<std::mutex> g(zImpl->Lock);
      if (zImpl->Open.size() >= zLimits.MaxConnections) {
        g.unlock();
        // Over the cap: a short refusal without waiting on the client.
        auto& s = conn->Stream.socket();
        s.non_blocking(true, ec);
        zStats.CountRefusal(THTTPRefusal::GlobalCap);
        zStats.CountAnswer(503);
        static const char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; sandbox\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
        s.write_some(asio::buffer(kBusy, sizeof kBusy - 1), ec);
        s.close(ec);
      } else {
        zImpl->Open.insert(conn);
        g.unlock();
        std::thread([this, conn] { Serve(conn); }).detach();
      }
    }
    AcceptLoop();
  });
}

void THTTPServer::Stop() {
  if (!zImpl) return;
  zActive = false;
  if (zImpl->AcceptThread.joinable()) {
    asio::post(zImpl->AcceptIo, [impl = zImpl.get()] {
      beast::error_code ec;
      impl->Acceptor.close(ec);
    });
    zImpl->AcceptThread.join();
  }
  std::unique_lock<std::mutex> g(zImpl->Lock);
  // Connections still waiting for a request are closed; those already
  // running a command finish it and write their answer.
  for (const auto& conn : zImpl->Open)
    asio::post(conn->Io, [c = conn.get()] {
      if (c->Phase == TConnection::TPhase::Reading) {
        beast::error_code ec;
        c->Stream.socket().close(ec);
      }
    });
  zImpl->Idle.wait(g, [&] { return zImpl->Open.empty(); });
}

void THTTPServer::Serve(std::shared_ptr<TConnection> aConn) {
  auto& io = aConn->Io;
  auto& stream = aConn->Stream;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(zLimits.HeaderBytes));
  parser.body_limit(zLimits.BodyBytes);

  beast::error_code ec;
  stream.expires_after(zLimits.ReadTimeout);
  http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
  io.run();
  io.restart();

  http::response<http::string_body> res;
  res.version(11);
  res.keep_alive(false);
  bool answer = true;
  bool head = false;
  const bool clean = !ec;
  if (ec) {
    if (ec == http::error::header_limit)
      res.result(http::status::request_header_fields_too_large);
    else if (ec == http::error::body_limit)
      res.result(http::status::payload_too_large);
    else if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
             ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
             ec == asio::error::bad_descriptor)
      answer = false;  // the client went away or ran out of time: nothing to answer
    else
      res.result(http::status::bad_request);
    if (answer) {
      res.set(http::field::content_type, "text/plain; charset=ISO-8859-1");
      res.body() = std::string(res.reason()) + "\r\n";
    }
  } else {
    aConn->Phase = TConnection::TPhase::Handling;
    const auto& req = parser.get();
    head = req.method() == http::verb::head;
    THTTPRequestInfo info;
    info.Command = std::string(req.method_string());
    info.RawHTTPCommand = info.Command + " " + std::string(req.target()) + " HTTP/" +
                          std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10);
    info.ContentType = std::string(req[http::field::content_type]);
    beast::error_code rec;
    const auto remote = stream.socket().remote_endpoint(rec);
    if (!rec) info.RemoteIP = remote.address().to_string();
    for (const auto& field : req)
      info.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    THTTPResponseInfo out;
    if (req.method() != http::verb::get && req.method() != http::verb::head && req.method() != http::verb::post &&
        req.method() != http::verb::options) {
      out.ResponseNo = 405;
      out.ContentText = "Method Not Allowed";
    } else {
      try {
        DecodeRequestTarget(std::string_view(req.target().data(), req.target().size()), info.ContentType, info);
        if (req.method() == http::verb::post &&
            LowerCase(info.ContentType).find("application/x-www-form-urlencoded") != std::string::npos)
          DecodeFormParams(req.body(), info.ContentType, info);
        if (zOnCommandGet) zOnCommandGet(info, out);
      } catch (const EKCBadRequest& e) {
        out.ResponseNo = 400;
        out.ContentText = e.what();
      } catch (const std::exception& e) {
        out.ResponseNo = 500;
        out.ContentText = e.what();
      } catch (...) {
        out.ResponseNo = 500;
        out.ContentText = "Unknown error";
      }
    }
    res.result(static_cast<unsigned>(out.ResponseNo));
    for (const auto& [name, value] : out.Headers) res.set(name, value);
    if (!out.ContentText.empty()) {
      res.set(http::field::content_type, out.ContentType.empty() ? "text/html; charset=ISO-8859-1" : out.ContentType);
      res.body() = Utf8ToLatin1(out.ContentText);
    }
  }

  if (answer) {
    aConn->Phase = TConnection::TPhase::Writing;
    for (const auto& [name, value] : kHTTPSafetyHeaders) res.set(name, value);
    zStats.CountAnswer(static_cast<int>(res.result_int()));
    res.prepare_payload();
    http::response_serializer<http::string_body> sr{res};
    stream.expires_after(zLimits.WriteTimeout);
    if (head)  // HEAD: the headers of the answer, without its body
      http::async_write_header(stream, sr, [&](beast::error_code e, std::size_t) { ec = e; });
    else
      http::async_write(stream, sr, [&](beast::error_code e, std::size_t) { ec = e; });
    io.run();
    io.restart();
    beast::error_code ignore;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignore);
    if (!clean) {
      // A refused request may still be arriving: read and drop the rest for a
      // moment, so that closing does not reset the connection before the
      // client has read our answer.
      char sink[16 * 1024];
      size_t drained = 0;
      stream.expires_after(std::chrono::milliseconds(500));
      std::function<void(beast::error_code, std::size_t)> drain = [&](beast::error_code e, std::size_t n) {
        drained += n;
        if (!e && drained < 1024 * 1024) stream.async_read_some(asio::buffer(sink), drain);
      };
      stream.async_read_some(asio::buffer(sink), drain);
      io.run();
      io.restart();
    }
  }
  beast::error_code ignore;
  stream.socket().close(ignore);

  std::lock_guard<std::mutex> g(zImpl->Lock);
  zImpl->Open.erase(aConn);
  if (zImpl->Open.empty()) zImpl->Idle.notify_all();
}
