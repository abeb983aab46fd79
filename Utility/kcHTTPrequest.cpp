/*
 * Decodes HTTP requests. THTTPRequestReader feeds received bytes to a Boost.Beast request parser
 * until the request is complete or refused with a status, and Decode then turns the parsed request
 * into a THTTPRequestInfo. The caller repeats Space, its own read into that space and Received,
 * and calls EndOfStream when the peer closes. Once the state leaves Incomplete it no longer
 * changes. Decoding cuts an absolute-form target to its path, percent-decodes the path into
 * Document, and splits the query and form bodies into name and value pairs.
 */
#include "kcHTTPrequest.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <limits>

#include "kcTools.h"

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The first pair whose name matches, ignoring case, wins. An absent name and an empty value both
// give empty text.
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

std::string PercentDecode(std::string_view aText, bool aPlusIsBlank) {
  std::string out;
  out.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    // An escape needs two hex digits after the '%'; otherwise the '%' is copied as it is, so
    // "100%" and "%zz" stay unchanged. "a%2Fb+c" gives "a/b c" with aPlusIsBlank and "a/b+c"
    // without.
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
  // Using <= lets the text after the last '&' be read; amp + 1 then passes the end and stops the
  // loop. "a=1&&b" gives a = "1" and b = "", and the empty entry between the ampersands is
  // skipped.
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

// --- reading a request -------------------------------------------------------

struct THTTPRequestReader::TParser {
  beast::flat_buffer Buffer;
  http::request_parser<http::string_body> Parser;
};

THTTPRequestReader::THTTPRequestReader(size_t aHeadBytes, size_t aBodyBytes)
    : zParser(std::make_unique<TParser>()), zHeadLimit(aHeadBytes) {
  // The head's size is counted here, over every piece as it arrives (the
  // parser's own count depends on how the bytes were split).
  zParser->Parser.header_limit(std::numeric_limits<std::uint32_t>::max());
  // A body above aBodyBytes makes the parser fail with body_limit, which Parse answers with 413.
  zParser->Parser.body_limit(aBodyBytes);
}

THTTPRequestReader::~THTTPRequestReader() = default;

char* THTTPRequestReader::Space(size_t aBytes) {
  return static_cast<char*>(zParser->Buffer.prepare(aBytes).data());
}

THTTPRequestReader::TState THTTPRequestReader::Received(size_t aBytes) {
  // After ReadWhole or Refused, further bytes are ignored and the settled state is returned.
  if (zState != TState::Incomplete) return zState;
  zParser->Buffer.commit(aBytes);
  return zState = Parse();
}

THTTPRequestReader::TState THTTPRequestReader::EndOfStream() {
  if (zState != TState::Incomplete) return zState;
  beast::error_code ec;
  zParser->Parser.put_eof(ec);
  // A message whose end is the connection's close completes here; a head or body cut short is
  // refused with 400.
  if (!ec && zParser->Parser.is_done()) return zState = TState::ReadWhole;
  return Refuse(400);
}

bool THTTPRequestReader::HeadRead() const { return zParser->Parser.is_header_done(); }

THTTPRequestReader::TState THTTPRequestReader::Refuse(int aStatus) {
  zRefusal = aStatus;
  return zState = TState::Refused;
}

THTTPRequestReader::TState THTTPRequestReader::Parse() {
  auto& parser = zParser->Parser;
  auto& buffer = zParser->Buffer;
  for (;;) {
    const bool inHead = !parser.is_header_done();
    beast::error_code ec;
    // Not eager: a put that completes the head consumes the head alone.
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (inHead) {
      zHeadBytes += used;
      // While the head is unfinished, bytes still waiting in the buffer count too. With a limit of
      // 8192, 5000 parsed and 4000 waiting, the request is refused with 431 before the rest
      // arrives.
      const size_t head = parser.is_header_done() ? zHeadBytes : zHeadBytes + buffer.size();
      if (head > zHeadLimit) return Refuse(431);
    }
    if (ec == http::error::need_more) return TState::Incomplete;
    if (ec == http::error::body_limit) return Refuse(413);
    if (ec == http::error::header_limit) return Refuse(431);
    if (ec) return Refuse(400);
    if (parser.is_done()) return TState::ReadWhole;
    // Without an error the parser can stop after the head with body bytes left, so the loop puts
    // again. A put that consumes nothing means waiting for more bytes.
    if (used == 0) return TState::Incomplete;
  }
}

std::string THTTPRequestReader::RequestLine() const {
  const auto& req = zParser->Parser.get();
  // The parser stores the version as ten times major plus minor, so 11 gives "HTTP/1.1".
  return std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/" +
         std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10);
}

bool THTTPRequestReader::IsHead() const { return zParser->Parser.get().method() == http::verb::head; }

bool THTTPRequestReader::MethodAnswered() const {
  const http::verb m = zParser->Parser.get().method();
  return m == http::verb::get || m == http::verb::head || m == http::verb::post || m == http::verb::options;
}

THTTPRequestInfo THTTPRequestReader::Decode(const std::string& aRemoteIP) const {
  const auto& req = zParser->Parser.get();
  THTTPRequestInfo info;
  info.Command = std::string(req.method_string());
  info.RawHTTPCommand = RequestLine();
  info.ContentType = std::string(req[http::field::content_type]);
  info.RemoteIP = aRemoteIP;
  for (const auto& field : req) info.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  DecodeRequestTarget(std::string_view(req.target().data(), req.target().size()), info.ContentType, info);
  // Query parameters come first, so Param prefers a query value over a form field of the same
  // name. The content type is matched as a lowercased substring, which also accepts a charset
  // suffix.
  if (req.method() == http::verb::post &&
      LowerCase(info.ContentType).find("application/x-www-form-urlencoded") != std::string::npos)
    DecodeFormParams(req.body(), info.ContentType, info);
  return info;
}
