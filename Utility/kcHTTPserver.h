#pragma once
// The HTTP command server: one request per connection, decoded requests
// handed to a command handler that fills the response. Connections run on
// asynchronous I/O on a few threads, each with its own event loop; a command
// runs on the thread that read its request, and a thread held up in a command
// for more than a moment hands its other connections to a fresh thread, so a
// slow printer never stalls accepting, reading or answering. Transport (this
// module) is kept apart from the commands.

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
  std::string ContentText;  // UTF-8; sent as UTF-8 when ContentType names charset=UTF-8, else as ISO-8859-1
  bool ContentBinary = false;  // ContentText holds bytes sent as they are (an image)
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

// The limits of the transport, all in one place (the defaults are the
// service's; the README lists them).
struct THTTPLimits {
  size_t HeaderBytes = 8 * 1024;  // request line and headers (431 above)
  size_t BodyBytes = 64 * 1024;   // 413 above
  // A connection must send its first byte, then its complete request head,
  // then the whole request, within these times from its acceptance; it is
  // closed without an answer otherwise.
  std::chrono::milliseconds FirstByteTimeout{3000};
  std::chrono::milliseconds HeadTimeout{5000};
  std::chrono::milliseconds ReadTimeout{10000};
  std::chrono::milliseconds WriteTimeout{10000};  // writing the answer
  // Connections open at once, over all peers; lowered at start to what the
  // process's descriptor limit leaves room for.
  size_t MaxConnections = 4096;
  size_t MaxPerAddress = 32;  // open connections of one peer address
  size_t MaxCommands = 128;   // commands running at once (503 above)
  // How long deactivation waits for running commands and their answers.
  std::chrono::milliseconds StopTimeout{10000};
  // A command running longer than this hands its thread's other connections
  // over to a fresh thread.
  std::chrono::milliseconds HandOverAfter{2};
  unsigned IOThreads = 0;  // 0: one per processor, at most 4
};

// The platform half of the transport.
// Whether several listening sockets may share one port (Linux: SO_REUSEPORT);
// each I/O thread then accepts on its own listener.
bool HTTPListenersSharePort();
// Sets the platform options of a listening socket before it is bound: a port
// shared with our other listeners (aShared), or a port no other program can
// take over (Windows: exclusive use).
void PrepareHTTPListener(std::uintptr_t aSocket, bool aShared);
// How many descriptors the process may open (no limit: SIZE_MAX).
size_t HTTPDescriptorLimit();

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
  // port cannot be bound (also when another program listens on it).
  // Deactivation closes the listeners and every connection whose request is
  // not yet complete, waits up to StopTimeout for running commands and their
  // answers, then ends; commands still running then are abandoned and logged.
  void SetActive(bool aActive);

  // Connections open right now.
  size_t OpenConnections() const;
  // Commands running right now.
  size_t RunningCommands() const;
  const THTTPStats& Stats() const { return zStats; }

  struct TCore;

 private:
  void Start();
  void Stop();

  uint16_t zDefaultPort = 0;
  uint16_t zBoundPort = 0;
  THTTPLimits zLimits;
  THTTPCommandEvent zOnCommandGet;
  std::atomic<bool> zActive{false};
  THTTPStats zStats;
  std::shared_ptr<TCore> zCore;  // shared with threads that may outlive a stop
};
