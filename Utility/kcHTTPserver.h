#pragma once
// The HTTP command server: one request per connection, decoded requests
// handed to a command handler that fills the response.
//
// Shape: one listener per address family (IPv4, IPv6), bound for exclusive
// use, hands each accepted connection to one of a few event loops, each run by
// an I/O thread. A connection's reads, its command and its answer all run on
// its event loop. The caller check and the caps apply at the door, before a
// connection is read. A command runs inline on the I/O thread that read its
// request; when it holds that thread longer than a moment (a slow printer),
// a fresh I/O thread takes over the event loop, so one slow command holds up
// only its own client. Request decoding lives in kcHTTPrequest.
//
// Lifetimes: the handler given to SetOnCommandGet is copied into the running
// server and may be called after SetActive(false) or the destructor returned,
// by a command abandoned at stop (one still running after StopTimeout); the
// copy is destroyed with the last thread that may call it. So the handler must
// own, or hold a shared_ptr to, everything it uses; a handler that captures a
// raw pointer makes its owner responsible for outliving every command it ever
// started. Stats() may be read from any thread while the server exists.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kcHTTPrequest.h"

// Headers of every answer, refusals of the transport included: no browser
// runs or sniffs what the service echoes, and nothing is cached.
inline constexpr std::pair<const char*, const char*> kHTTPSafetyHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", "default-src 'none'; sandbox"},
    {"Cache-Control", "no-store"},
};

// Why the transport refused or closed a connection before answering its
// request (the metrics' reasons, in this order).
enum class THTTPRefusal {
  GlobalCap,         // 503 at the door: every connection doing useful work
  PerAddressCap,     // 503 at the door: every connection of that address doing useful work
  ResourceError,     // 503 at the door: out of descriptors or memory
  Caller,            // 403 at the door: the caller check refused the address
  MadeRoom,          // closed (503) to make room for a newcomer: it waited longest for its request
  CommandCap,        // 503 for a request read whole: too many commands running
  FirstByteTimeout,  // nothing sent in time
  HeadTimeout,       // the head not complete in time
  BodyTimeout,       // the body not complete in time
  WriteTimeout,      // the answer not taken in time
  Reset,             // reset by the peer before its request was complete
  Count
};
// Counters of the transport for the service's metrics; lock-free, read at any time.
struct THTTPStats {
  static constexpr int kMaxStatus = 600;
  std::atomic<uint64_t> ByStatus[kMaxStatus]{};                            // answers sent, by HTTP status
  std::atomic<uint64_t> Refused[static_cast<int>(THTTPRefusal::Count)]{};  // see THTTPRefusal
  void CountAnswer(int aStatus) {
    if (aStatus >= 0 && aStatus < kMaxStatus) ByStatus[aStatus].fetch_add(1, std::memory_order_relaxed);
  }
  void CountRefusal(THTTPRefusal aWhy) { Refused[static_cast<int>(aWhy)].fetch_add(1, std::memory_order_relaxed); }
};
// The name of a refusal reason as the metrics show it ("global_cap", ...).
const char* HTTPRefusalName(THTTPRefusal aWhy);

using THTTPCommandEvent = std::function<void(const THTTPRequestInfo&, THTTPResponseInfo&)>;
// Whether a peer address ("192.168.1.5", "::1") may connect at all.
using THTTPCallerCheck = std::function<bool(const std::string& aRemoteIP)>;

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
  // Connections open at once, over all peers, and of one peer address. At
  // either cap the connection of that scope that has waited longest for its
  // request is closed to make room; a newcomer gets 503 only when every
  // connection of the scope has sent its request. The global cap is lowered to
  // what the process's descriptor limit leaves room for, at start and whenever
  // accepting runs out of descriptors.
  size_t MaxConnections = 4096;
  size_t MaxPerAddress = 32;
  size_t MaxCommands = 128;  // commands running at once (503 above)
  // How long deactivation waits for running commands and their answers.
  std::chrono::milliseconds StopTimeout{10000};
  // A command running longer than this hands its event loop over to a fresh
  // I/O thread.
  std::chrono::milliseconds HandOverAfter{2};
  unsigned IOThreads = 0;  // 0: one per processor, at most 4
};

// The platform half of the transport.
// Sets the platform options of a listening socket before it is bound: a port
// no other program can take over while we listen.
void PrepareHTTPListener(std::uintptr_t aSocket);
// How many descriptors the process may open right now (no limit: SIZE_MAX).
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
  // Peers the check refuses get a short 403 with aRefusalText at once and are
  // closed, taking no place under the caps. Set before activation.
  void SetCallerCheck(THTTPCallerCheck aCheck, std::string aRefusalText) {
    zCallerCheck = std::move(aCheck);
    zCallerRefusal = std::move(aRefusalText);
  }

  bool Active() const { return zActive; }
  // Activation listens on all local IPv4 and IPv6 addresses (IPv6 only where
  // the system has it) and raises EKCError when the port cannot be bound
  // (also when another program listens on it).
  // Deactivation closes the listeners and every connection whose request is
  // not yet read whole, waits up to StopTimeout for running commands and their
  // answers, then ends; commands still running then are abandoned and logged.
  void SetActive(bool aActive);

  // Connections open right now.
  size_t OpenConnections() const;
  // Commands running right now.
  size_t RunningCommands() const;
  const THTTPStats& Stats() const { return *zStats; }

  struct TCore;

 private:
  void Start();
  void Stop();

  uint16_t zDefaultPort = 0;
  uint16_t zBoundPort = 0;
  THTTPLimits zLimits;
  THTTPCommandEvent zOnCommandGet;
  THTTPCallerCheck zCallerCheck;
  std::string zCallerRefusal;
  std::atomic<bool> zActive{false};
  std::shared_ptr<THTTPStats> zStats = std::make_shared<THTTPStats>();  // shared with the running core
  std::shared_ptr<TCore> zCore;  // shared with threads that may outlive a stop
};
