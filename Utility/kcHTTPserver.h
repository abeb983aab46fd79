#pragma once
// The HTTP command server: one thread per connection, one request per
// connection, decoded requests handed to a command handler that fills the
// response. Transport (this module) is kept apart from the commands.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// A request as the command handler sees it.
struct THTTPRequestInfo {
  std::string Command;         // the method: "GET", "HEAD" or "POST"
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
  std::string ContentText;  // UTF-8; sent as ISO-8859-1
  std::string ContentType;  // of a non-empty body; empty: "text/html; charset=ISO-8859-1"
  // Further headers of the answer (the transport sets the content type and length).
  std::vector<std::pair<std::string, std::string>> Headers;
};

// Headers of every answer, refusals of the transport included: no browser
// runs or sniffs what the service echoes, and nothing is cached.
inline constexpr std::pair<const char*, const char*> kHTTPSafetyHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", "default-src 'none'; sandbox"},
    {"Cache-Control", "no-store"},
};

// Counters of the transport for the service's metrics; lock-free, read at any time.
enum class THTTPRefusal { GlobalCap, PerAddressCap, ResourceError, HeadTimeout, Count };
struct THTTPStats {
  static constexpr int kMaxStatus = 600;
  std::atomic<uint64_t> ByStatus[kMaxStatus]{};                            // answers sent, by HTTP status
  std::atomic<uint64_t> Refused[static_cast<int>(THTTPRefusal::Count)]{};  // connections refused
  void CountAnswer(int aStatus) {
    if (aStatus >= 0 && aStatus < kMaxStatus) ByStatus[aStatus].fetch_add(1, std::memory_order_relaxed);
  }
  void CountRefusal(THTTPRefusal aWhy) { Refused[static_cast<int>(aWhy)].fetch_add(1, std::memory_order_relaxed); }
};
// The name of a refusal reason as the metrics show it ("global_cap", ...).
const char* HTTPRefusalName(THTTPRefusal aWhy);

using THTTPCommandEvent = std::function<void(const THTTPRequestInfo&, THTTPResponseInfo&)>;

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

struct THTTPLimits {
  size_t HeaderBytes = 8 * 1024;  // request line and headers
  size_t BodyBytes = 64 * 1024;
  std::chrono::milliseconds ReadTimeout{10000};
  std::chrono::milliseconds WriteTimeout{10000};
  size_t MaxConnections = 64;  // connections served at once
};

class THTTPServer {
 public:
  THTTPServer();
  ~THTTPServer();
  THTTPServer(const THTTPServer&) = delete;
  THTTPServer& operator=(const THTTPServer&) = delete;

  uint16_t DefaultPort() const { return zDefaultPort; }
  void SetDefaultPort(uint16_t aPort) { zDefaultPort = aPort; }
  // The port actually listened on (differs from DefaultPort only for port 0).
  uint16_t BoundPort() const { return zBoundPort; }
  const THTTPLimits& Limits() const { return zLimits; }
  void SetLimits(const THTTPLimits& aLimits) { zLimits = aLimits; }
  void SetOnCommandGet(THTTPCommandEvent aHandler) { zOnCommandGet = std::move(aHandler); }

  bool Active() const { return zActive; }
  // Activation binds all local IPv4 addresses and raises EKCError when the
  // port cannot be bound; deactivation closes the listener and every open
  // connection and waits for their threads.
  void SetActive(bool aActive);

  // Connections being served right now.
  size_t OpenConnections() const;
  const THTTPStats& Stats() const { return zStats; }

 private:
  struct TImpl;
  void Start();
  void Stop();
  void AcceptLoop();
  void Serve(std::shared_ptr<struct TConnection> aConnection);

  uint16_t zDefaultPort = 0;
  uint16_t zBoundPort = 0;
  THTTPLimits zLimits;
  THTTPCommandEvent zOnCommandGet;
  std::atomic<bool> zActive{false};
  THTTPStats zStats;
  std::unique_ptr<TImpl> zImpl;
};
