/*
 * Implements a small blocking HTTP/1.1 client plus the percent-encoding used to build query
 * strings and form bodies. Get and PostForm both go through Exchange, which parses the URL with
 * ParseURL and then, for each hop, resolves, connects, writes and reads on a fresh io_context,
 * each phase under its own time-out from zLimits. Cookies from Set-Cookie headers are kept in
 * zCookies under the Host header value and sent back on later requests to the same key. A redirect
 * loops back with the new target, and after any redirect the request is a GET; the final body is
 * converted to UTF-8.
 */
#include "KVbpacMGR_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

const char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void AppendEscaped(std::string& aOut, unsigned char c) {
  aOut += '%';
  aOut += kHex[c >> 4];
  aOut += kHex[c & 15];
}

// Escapes what may not stand in a request line; existing escapes stay.
std::string SafeTarget(std::string_view aTarget) {
  std::string out;
  for (const char ch : aTarget) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos)
      AppendEscaped(out, c);
    else
      out += ch;
  }
  return out;
}

struct TURL {
  std::string Host;  // without brackets
  uint16_t Port = 80;
  std::string Target = "/";
};

TURL ParseURL(std::string_view aURL) {
  const std::string url = Trim(aURL);
  if (LowerCase(url.substr(0, 7)) != "http://") throw EHTTPClientError("Unsupported URL: " + url);
  const std::string rest = url.substr(7);
  const size_t end = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, end);
  TURL result;
  if (end != std::string::npos) {
    std::string target = rest.substr(end);
    // The fragment is never sent; a target that was only "#f" becomes empty and then "/".
    target = target.substr(0, target.find('#'));
    // A target that starts with a query gets a leading slash: "?x=1" becomes "/?x=1".
    if (target.empty() || target[0] != '/') target.insert(0, "/");
    result.Target = SafeTarget(target);
  }
  std::string port;
  // A bracketed host such as "[::1]:8080" gives Host "::1" and port "8080"; anything after ']'
  // other than ":port" is refused.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) throw EHTTPClientError("Invalid host in URL: " + url);
    result.Host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw EHTTPClientError("Invalid host in URL: " + url);
      port = authority.substr(close + 2);
    }
  } else {
    // rfind on an unbracketed authority: "h:8080" gives Host "h" and port "8080", while "h:"
    // leaves port empty so Port stays 80.
    const size_t colon = authority.rfind(':');
    result.Host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  // An '@' means user information, which is refused rather than sent.
  if (result.Host.empty() || result.Host.find('@') != std::string::npos)
    throw EHTTPClientError("Invalid host in URL: " + url);
  if (!port.empty()) {
    // Only plain digits are converted; "+80", " 80" or "" after a colon-bearing check become -1
    // and fail the range test.
    const int64_t n = port.find_first_not_of("0123456789") == std::string::npos ? StrToInt64Def(port, -1) : -1;
    if (n < 1 || n > 65535) throw EHTTPClientError("Invalid port in URL: " + url);
    result.Port = static_cast<uint16_t>(n);
  }
  return result;
}

std::string HostHeader(const TURL& aURL) {
  // A host holding ':' is an IPv6 literal and needs brackets again; port 80 is left out, so "h" on
  // 80 gives "h" and "h" on 8080 gives "h:8080".
  const std::string host = aURL.Host.find(':') != std::string::npos ? "[" + aURL.Host + "]" : aURL.Host;
  return aURL.Port == 80 ? host : host + ":" + std::to_string(aURL.Port);
}

std::string ErrorText(const beast::error_code& aError) {
  // A resolve cancelled by its guard timer reports operation_aborted and a stream past its expiry
  // reports timeout; both read as a time-out.
  if (aError == beast::error::timeout || aError == asio::error::operation_aborted) return "Read timed out.";
  return aError.message();
}

}  // namespace

std::string PercentEncode(std::string_view aText) {
  std::string out;
  // Every byte can grow to three ("%XX"), so this reserve covers the worst case.
  out.reserve(aText.size() * 3);
  for (const char ch : aText) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) out += ch;
    else AppendEscaped(out, c);
  }
  return out;
}

std::string BuildForm(const std::vector<std::pair<std::string, std::string>>& aPairs) {
  std::string form;
  for (const auto& [name, value] : aPairs) {
    // Pairs are written in the given order; an empty vector gives an empty string.
    if (!form.empty()) form += '&';
    form += PercentEncode(name) + "=" + PercentEncode(value);
  }
  return form;
}

std::string BuildURL(const std::string& aBase, const std::vector<std::pair<std::string, std::string>>& aQuery) {
  // aBase is taken as is, so it must not already hold a query.
  return aQuery.empty() ? aBase : aBase + "?" + BuildForm(aQuery);
}

std::string TMGRHTTPClient::Get(const std::string& aURL) { return Exchange(aURL, nullptr); }

std::string TMGRHTTPClient::PostForm(const std::string& aURL, const std::string& aForm) {
  return Exchange(aURL, &aForm);
}

std::string TMGRHTTPClient::Exchange(const std::string& aURL, const std::string* aForm) {
  TURL url = ParseURL(aURL);
  // Cleared before the first request so a failure before any answer leaves 0.
  zLastStatus = 0;
  for (int redirects = 0;; ++redirects) {
    // Each hop gets its own io_context; run() returns once no work is left, and restart() is
    // needed before it can run again.
    asio::io_context io;
    beast::error_code ec;

    // Resolve, bounded by the connect time-out.
    tcp::resolver resolver(io);
    asio::steady_timer guard(io);
    tcp::resolver::results_type endpoints;
    guard.expires_after(zLimits.ConnectTimeout);
    guard.async_wait([&](const beast::error_code& e) {
      // Only a timer that really expired cancels the resolver; a cancelled wait arrives with an
      // error and does nothing.
      if (!e) resolver.cancel();
    });
    resolver.async_resolve(url.Host, std::to_string(url.Port), tcp::resolver::numeric_service,
                           [&](const beast::error_code& e, tcp::resolver::results_type r) {
                             ec = e;
                             endpoints = std::move(r);
                             // Cancelling the guard removes its pending wait, so run() returns as
                             // soon as resolution ends.
                             guard.cancel();
                           });
    io.run();
    io.restart();
    if (ec) throw EHTTPClientError("Could not resolve " + url.Host + ": " + ErrorText(ec));

    beast::tcp_stream stream(io);
    stream.expires_after(zLimits.ConnectTimeout);
    // tcp_stream's expiry turns a slow connect into beast::error::timeout.
    stream.async_connect(endpoints, [&](const beast::error_code& e, const tcp::endpoint&) { ec = e; });
    io.run();
    io.restart();
    if (ec) throw EHTTPClientError("Could not connect to " + HostHeader(url) + ": " + ErrorText(ec));

    // Version 11 is HTTP/1.1; the Content-Type below is set on GET requests as well.
    http::request<http::string_body> req{aForm ? http::verb::post : http::verb::get, url.Target, 11};
    if (aForm) req.body() = *aForm;
    req.set(http::field::host, HostHeader(url));
    req.set(http::field::user_agent, zUserAgent);
    req.set(http::field::accept, "text/html, */*");
    // Query values are UTF-8; saying so lets the server decode them as such.
    req.set(http::field::content_type, "application/x-www-form-urlencoded; charset=UTF-8");
    // With the connection closed after each answer, every hop and every call opens a new socket.
    req.set(http::field::connection, "close");
    req.prepare_payload();
    const std::string hostKey = HostHeader(url);
    // Cookies are looked up under the same key HostHeader gives, so "h" on port 80 and "h:8080"
    // keep separate jars.
    if (const auto jar = zCookies.find(hostKey); jar != zCookies.end() && !jar->second.empty()) {
      std::string cookies;
      for (const auto& [name, value] : jar->second) cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
      req.set(http::field::cookie, cookies);
    }

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A body beyond MaxBodyBytes makes the read fail, which raises EHTTPClientError below.
    parser.body_limit(zLimits.MaxBodyBytes);
    stream.expires_after(zLimits.RequestTimeout);
    http::async_write(stream, req, [&](const beast::error_code& e, std::size_t) {
      ec = e;
      // The read starts only after the write succeeded; both share the one RequestTimeout set just
      // above.
      if (!e) http::async_read(stream, buffer, parser, [&](const beast::error_code& e2, std::size_t) { ec = e2; });
    });
    io.run();
    beast::error_code ignore;
    // The shutdown's own error is ignored: the exchange is over whatever it reports.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignore);
    if (ec) throw EHTTPClientError("No answer from " + hostKey + ": " + ErrorText(ec));

    const auto& res = parser.get();
    zLastStatus = static_cast<int>(res.result_int());
    const auto cookies = res.equal_range(http::field::set_cookie);
    for (auto field = cookies.first; field != cookies.second; ++field) {
      const std::string cookie(field->value());
      // Only "name=value" before the first ';' is kept; attributes such as Path or Expires are
      // dropped, and a later cookie of the same name replaces the earlier one.
      const std::string pair = cookie.substr(0, cookie.find(';'));
      const size_t eq = pair.find('=');
      if (eq == std::string::npos || Trim(pair.substr(0, eq)).empty()) continue;
      zCookies[hostKey][Trim(pair.substr(0, eq))] = Trim(pair.substr(eq + 1));
    }

    const bool redirect = zLastStatus == 301 || zLastStatus == 302 || zLastStatus == 303 || zLastStatus == 307 ||
                          zLastStatus == 308;
    const std::string location(res[http::field::location]);
    // A redirect status without a Location header counts as the final answer.
    if (!redirect || location.empty()) return CharsetBytesToUtf8(res.body(), std::string(res[http::field::content_type]));
    // The first request runs with redirects 0, so with MaxRedirects 5 five redirects are followed
    // and a sixth raises this error.
    if (redirects >= zLimits.MaxRedirects) throw EHTTPClientError("Too many redirects");
    // The form is dropped for every redirect status in the list above, 307 and 308 included.
    aForm = nullptr;  // a redirected form is fetched with GET, as browsers do
    // A Location starting with '/' keeps host and port and replaces only the target; anything else
    // must be a full http URL or ParseURL raises.
    if (location[0] == '/') url.Target = SafeTarget(location.substr(0, location.find('#')));
    else url = ParseURL(location);
  }
}
