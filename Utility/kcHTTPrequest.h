#pragma once
// HTTP requests as the commands see them, and their decoding from the bytes
// of a connection. No sockets here: the connection code (kcHTTPserver) feeds
// what it receives to a THTTPRequestReader and hands the decoded request to
// the command handler.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A request as the command handler sees it.
struct THTTPRequestInfo {
  std::string Command;         // the method: "GET", "HEAD", "POST" or "OPTIONS"
  std::string RawHTTPCommand;  // the request line as received
  std::string Document;        // the decoded path, UTF-8
  std::string ContentType;     // the Content-Type header, if any
  std::string RemoteIP;
  std::vector<std::pair<std::string, std::string>> Params;   // decoded name=value, in order
  std::vector<std::pair<std::string, std::string>> Headers;  // request headers as received, in order

  // The first parameter of that name (letter case ignored); empty when absent.
  std::string Param(std::string_view aName) const;
  // The first header of that name (letter case ignored); empty when absent.
  std::string Header(std::string_view aName) const;
};

struct THTTPResponseInfo {
  int ResponseNo = 200;
  std::string ContentText;  // UTF-8; sent as UTF-8 when ContentType names charset=UTF-8, else as ISO-8859-1
  bool ContentBinary = false;  // ContentText holds bytes sent as they are (an image)
  std::string ContentType;  // of a non-empty body; empty: "text/html; charset=ISO-8859-1"
  // Further headers of the answer (the transport sets the content type and length).
  std::vector<std::pair<std::string, std::string>> Headers;
};

// Decodes a request target ("/path?query", or the absolute form
// "http://host:port/path?query", of which only path and query count) the way
// the commands expect: the path as UTF-8; the query split at "&", "+" as a blank, each percent escape
// one byte, the bytes read in the character set named by aContentType
// (ISO-8859-1 unless it names UTF-8).
void DecodeRequestTarget(std::string_view aTarget, std::string_view aContentType, THTTPRequestInfo& aRequest);
// Appends the name=value pairs of a form-encoded text to aRequest.Params.
void DecodeFormParams(std::string_view aQuery, std::string_view aContentType, THTTPRequestInfo& aRequest);
// Percent-decodes to raw bytes ("+" becomes a blank when aPlusIsBlank).
std::string PercentDecode(std::string_view aText, bool aPlusIsBlank);

// Reads one HTTP/1.x request from the bytes of a connection as they arrive,
// in pieces of any size. The head (request line and headers, with the blank
// line that ends them) may take at most aHeadBytes, the body aBodyBytes.
class THTTPRequestReader {
 public:
  enum class TState {
    Incomplete,  // more bytes are needed
    ReadWhole,   // the request is complete
    Refused,     // malformed or over a limit: answer RefusalStatus()
  };

  THTTPRequestReader(size_t aHeadBytes, size_t aBodyBytes);
  ~THTTPRequestReader();
  THTTPRequestReader(const THTTPRequestReader&) = delete;
  THTTPRequestReader& operator=(const THTTPRequestReader&) = delete;

  // Room for aBytes more received bytes; Received(n) then takes the first n.
  char* Space(size_t aBytes);
  TState Received(size_t aBytes);
  // The peer ended its side of the connection.
  TState EndOfStream();

  TState State() const { return zState; }
  // Whether the head has been read whole.
  bool HeadRead() const;
  // 400, 413 or 431 once Refused.
  int RefusalStatus() const { return zRefusal; }

  // The request line as received ("GET /info HTTP/1.1"); once ReadWhole.
  std::string RequestLine() const;
  bool IsHead() const;
  // Whether the method is one the service answers (GET, HEAD, POST, OPTIONS).
  bool MethodAnswered() const;
  // The request as the command handler sees it, its target and a form body
  // decoded; once ReadWhole. Raises on text that cannot be decoded.
  THTTPRequestInfo Decode(const std::string& aRemoteIP) const;

 private:
  TState Parse();
  TState Refuse(int aStatus);

  struct TParser;
  std::unique_ptr<TParser> zParser;
  size_t zHeadLimit;
  size_t zHeadBytes = 0;  // of the head, consumed so far
  TState zState = TState::Incomplete;
  int zRefusal = 0;
};
