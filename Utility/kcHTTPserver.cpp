#include "kcHTTPserver.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <map>
#include <optional>

#include "kcComInit.h"
#include "kcLog.h"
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
// Transport
//
// Each I/O thread runs an io_context of its own (a "slot") with the
// connections it accepted; a connection's reads, command and write all run on
// its slot's thread, so nothing of a connection is shared between threads.
// A command runs inline on that thread. When one runs longer than
// HandOverAfter, the watchdog starts a fresh thread on the slot, which takes
// up the other connections; the held-up thread, once its command returns,
// posts the answer's writing to the slot and ends (it leaves run() through a
// TRetire exception, so at no time do two threads work on the same slot).

namespace {

using TClock = std::chrono::steady_clock;

constexpr auto kSweepPeriod = std::chrono::milliseconds(200);  // deadlines are checked this often
constexpr auto kWatchdogTick = std::chrono::milliseconds(1);
constexpr auto kWatchdogRest = std::chrono::milliseconds(200);  // idle this long: the watchdog sleeps
constexpr auto kAcceptPause = std::chrono::milliseconds(50);    // after a resource error on accept
constexpr auto kErrorBurstGap = std::chrono::seconds(10);
constexpr auto kDrainTime = std::chrono::milliseconds(500);
constexpr size_t kDrainBytes = 1024 * 1024;
constexpr size_t kReservedDescriptors = 64;  // for everything but connections
constexpr size_t kReadChunk = 8 * 1024;

struct TRetire {};  // unwinds a replaced I/O thread out of io_context::run

// Logs a line of the transport; a log that cannot be written (out of
// descriptors, say) loses the line and nothing else.
void LogLine(const std::string& aText) noexcept {
  try {
    if (Logger) Logger->Log(aText);
  } catch (...) {
  }
}

bool IsResourceError(const boost::system::error_code& aError) {
  return aError == asio::error::no_descriptors || aError == asio::error::no_buffer_space ||
         aError == asio::error::no_memory || aError == boost::system::errc::too_many_files_open_in_system;
}

// The transport's own refusal: 503, no body, the safety headers.
const std::string& BusyAnswer() {
  static const std::string text = [] {
    std::string t = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n";
    for (const auto& [name, value] : kHTTPSafetyHeaders) t += std::string(name) + ": " + value + "\r\n";
    return t + "Connection: close\r\n\r\n";
  }();
  return text;
}

struct TSlot;
struct TConnection;
struct TListener;

enum class TRunnerState { Idle, InCommand, Replaced, Retired, Abandoned };

// One I/O thread. Its state changes under the core's lock.
struct TRunner {
  TSlot* Slot = nullptr;
  std::thread Thread;
  TRunnerState State = TRunnerState::Idle;
  TClock::time_point Since;              // start of the running command
  std::shared_ptr<TConnection> Command;  // the connection whose command runs
};

thread_local TRunner* tRunner = nullptr;

}  // namespace

struct THTTPServer::TCore : std::enable_shared_from_this<THTTPServer::TCore> {
  THTTPLimits Limits;
  size_t GlobalCap = 0;
  THTTPCommandEvent Handler;
  THTTPStats* Stats = nullptr;

  std::vector<std::unique_ptr<TSlot>> Slots;
  std::vector<std::unique_ptr<TListener>> Listeners;

  std::atomic<size_t> Open{0};
  std::atomic<bool> Stopping{false};
  // When accepting last failed for want of resources; failures closer
  // together than kErrorBurstGap make one burst, logged once.
  std::atomic<TClock::rep> LastResourceError{0};
  bool StartsErrorBurst() {
    const auto now = TClock::now().time_since_epoch().count();
    const auto last = LastResourceError.exchange(now);
    return last == 0 || TClock::duration(now - last) >= kErrorBurstGap;
  }
  std::mutex AddressLock;
  std::map<asio::ip::address, size_t> PerAddress;

  // Runners, commands, the watchdog and the stop.
  mutable std::mutex Lock;
  std::condition_variable Idle;  // Open fell to 0 while stopping
  std::condition_variable Wake;  // the watchdog's
  std::list<std::unique_ptr<TRunner>> Runners;
  size_t Running = 0;
  bool Quit = false;
  bool WatchdogAsleep = false;
  bool HandOverFailed = false;
  TClock::time_point LastCommand;
  std::thread Watchdog;

  bool Admit(const asio::ip::address& aAddress, THTTPRefusal& aWhy);
  void Release(const asio::ip::address& aAddress);
  void Refuse(tcp::socket& aSocket, THTTPRefusal aWhy);
  // Starts an I/O thread on aSlot; called under Lock (or before any runs).
  TRunner* StartRunner(TSlot& aSlot);
  static void RunnerMain(std::shared_ptr<TCore> aCore, TRunner* aRunner);
  void WatchdogMain();
  bool EnterCommand(const std::shared_ptr<TConnection>& aConnection);
  enum class TLeave { Go, Retire, Abandoned };
  TLeave LeaveCommand();
  void Shutdown();
};

namespace {

using TCore = THTTPServer::TCore;

struct TSlot {
  TSlot(TCore& aCore) : Core(aCore), Work(asio::make_work_guard(Io)) {}
  TCore& Core;
  asio::io_context Io;
  asio::executor_work_guard<asio::io_context::executor_type> Work;
  asio::steady_timer Sweep{Io};
  bool SweepArmed = false;
  TConnection* First = nullptr;  // the open connections, linked through Prev/Next
  TRunner* Runner = nullptr;     // the thread that runs the slot now (under the core's lock)

  void Add(TConnection* aConnection);
  void Remove(TConnection* aConnection);
  void ArmSweep();
  void OnSweep();
  void CloseIncomplete();
};

struct TConnection : std::enable_shared_from_this<TConnection> {
  enum class TPhase { FirstByte, Head, Body, Command, Writing, Draining, Closed };

  TConnection(TSlot& aSlot, tcp::socket aSocket, asio::ip::address aAddress)
      : Slot(aSlot), Core(aSlot.Core), Socket(std::move(aSocket)), Address(std::move(aAddress)) {}

  TSlot& Slot;
  TCore& Core;
  tcp::socket Socket;
  asio::ip::address Address;
  TPhase Phase = TPhase::FirstByte;
  TClock::time_point Accepted = TClock::now();
  TClock::time_point Deadline;
  TConnection* Prev = nullptr;
  TConnection* Next = nullptr;
  bool Linked = false;
  bool Counted = true;  // against the caps

  beast::flat_buffer Buffer;
  http::request_parser<http::string_body> Parser;
  http::response<http::string_body> Response;
  std::optional<http::response_serializer<http::string_body>> Serializer;
  bool HeadOnly = false;
  bool Clean = true;  // the request was read whole (no drain after the answer)
  size_t Drained = 0;
  std::string RequestLine;

  void Start();
  void Read();
  void OnRead(const beast::error_code& aError, size_t aBytes);
  void Parse();
  void RefuseRequest(const beast::error_code& aError);
  void RunCommand();
  void Answer(THTTPResponseInfo& aOut);
  void Write();
  void StartWrite();
  void OnWritten(const beast::error_code& aError);
  void Drain();
  void Close();    // the socket only: pending operations end with an error
  void Finish();   // closed, unlinked and uncounted
  void Release();  // no longer counted against the caps
};

struct TListener {
  TListener(TSlot& aHome) : Home(aHome), Acceptor(aHome.Io), Pause(aHome.Io), Spare(aHome.Io) {
    beast::error_code ignore;
    Spare.open(tcp::v4(), ignore);
  }
  TSlot& Home;
  tcp::acceptor Acceptor;
  asio::steady_timer Pause;
  tcp::socket Spare;  // a descriptor held in reserve
  std::vector<TSlot*> Targets;
  size_t Next = 0;

  void Accept();
  void OnAccept(TSlot& aTarget, const beast::error_code& aError, tcp::socket aSocket);
};

// --- slots ------------------------------------------------------------------

void TSlot::Add(TConnection* aConnection) {
  aConnection->Next = First;
  if (First) First->Prev = aConnection;
  First = aConnection;
  aConnection->Linked = true;
  ArmSweep();
}

void TSlot::Remove(TConnection* aConnection) {
  if (!aConnection->Linked) return;
  if (aConnection->Prev) aConnection->Prev->Next = aConnection->Next;
  if (aConnection->Next) aConnection->Next->Prev = aConnection->Prev;
  if (First == aConnection) First = aConnection->Next;
  aConnection->Prev = aConnection->Next = nullptr;
  aConnection->Linked = false;
}

void TSlot::ArmSweep() {
  if (SweepArmed || !First) return;
  SweepArmed = true;
  Sweep.expires_after(kSweepPeriod);
  Sweep.async_wait([this](const beast::error_code& aError) {
    SweepArmed = false;
    if (!aError) OnSweep();
  });
}

void TSlot::OnSweep() {
  const auto now = TClock::now();
  for (TConnection* c = First; c; c = c->Next) {
    using P = TConnection::TPhase;
    if (c->Phase == P::Command || c->Phase == P::Closed || now < c->Deadline) continue;
    if (c->Phase == P::FirstByte || c->Phase == P::Head) Core.Stats->CountRefusal(THTTPRefusal::HeadTimeout);
    c->Close();  // its pending operation ends and finishes it
  }
  ArmSweep();
}

void TSlot::CloseIncomplete() {
  for (TConnection* c = First; c; c = c->Next) {
    using P = TConnection::TPhase;
    if (c->Phase == P::FirstByte || c->Phase == P::Head || c->Phase == P::Body) c->Close();
  }
}

// --- connections ------------------------------------------------------------

void TConnection::Start() {
  if (Core.Stopping) {
    Finish();
    return;
  }
  Parser.header_limit(static_cast<std::uint32_t>(Core.Limits.HeaderBytes));
  Parser.body_limit(Core.Limits.BodyBytes);
  const auto& l = Core.Limits;
  Deadline = Accepted + std::min({l.FirstByteTimeout, l.HeadTimeout, l.ReadTimeout});
  Slot.Add(this);
  Read();
}

void TConnection::Read() {
  Socket.async_read_some(
      Buffer.prepare(kReadChunk),
      [self = shared_from_this()](const beast::error_code& aError, size_t aBytes) { self->OnRead(aError, aBytes); });
}

void TConnection::OnRead(const beast::error_code& aError, size_t aBytes) {
  if (Phase == TPhase::Closed) return Finish();
  if (aError) {
    // The end of the stream within a request is answered as a bad request;
    // anything else (nothing sent, time out, reset, stop) ends silently.
    if (aError == asio::error::eof && Phase != TPhase::FirstByte) {
      beast::error_code ec;
      Parser.put_eof(ec);
      if (!ec && Parser.is_done()) return RunCommand();
      return RefuseRequest(ec ? ec : http::error::partial_message);
    }
    return Finish();
  }
  Buffer.commit(aBytes);
  if (Phase == TPhase::FirstByte) {
    Phase = TPhase::Head;
    Deadline = Accepted + std::min(Core.Limits.HeadTimeout, Core.Limits.ReadTimeout);
  }
  Parse();
}

void TConnection::Parse() {
  for (;;) {
    beast::error_code ec;
    const size_t used = Parser.put(Buffer.data(), ec);
    Buffer.consume(used);
    if (ec == http::error::need_more) break;
    if (ec) return RefuseRequest(ec);
    if (Parser.is_done()) return RunCommand();
    if (used == 0) break;
  }
  if (Phase == TPhase::Head && Parser.is_header_done()) {
    Phase = TPhase::Body;
    Deadline = Accepted + Core.Limits.ReadTimeout;
  }
  Read();
}

void TConnection::RefuseRequest(const beast::error_code& aError) {
  Clean = false;
  Response.version(11);
  Response.keep_alive(false);
  if (aError == http::error::header_limit)
    Response.result(http::status::request_header_fields_too_large);
  else if (aError == http::error::body_limit)
    Response.result(http::status::payload_too_large);
  else
    Response.result(http::status::bad_request);
  Response.set(http::field::content_type, "text/plain; charset=ISO-8859-1");
  Response.body() = std::string(Response.reason()) + "\r\n";
  Write();
}

void TConnection::RunCommand() {
  // The request is complete: from here on it runs to its end, also through a stop.
  Phase = TPhase::Command;
  const auto& req = Parser.get();
  HeadOnly = req.method() == http::verb::head;
  Response.version(11);
  Response.keep_alive(false);
  THTTPRequestInfo info;
  info.Command = std::string(req.method_string());
  info.RawHTTPCommand = info.Command + " " + std::string(req.target()) + " HTTP/" + std::to_string(req.version() / 10) +
                        "." + std::to_string(req.version() % 10);
  RequestLine = info.RawHTTPCommand;
  info.ContentType = std::string(req[http::field::content_type]);
  info.RemoteIP = Address.to_string();
  for (const auto& field : req) info.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

  const auto self = shared_from_this();
  if (!Core.EnterCommand(self)) {  // too many commands running: nothing runs
    Response.result(http::status::service_unavailable);
    Core.Stats->CountRefusal(THTTPRefusal::GlobalCap);
    return Write();
  }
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
      if (Core.Handler) Core.Handler(info, out);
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
  switch (Core.LeaveCommand()) {
    case TCore::TLeave::Go:
      return Answer(out);
    case TCore::TLeave::Retire:
      // Another thread runs the slot now: the answer is written there.
      asio::post(Slot.Io, [self, out = std::move(out)]() mutable { self->Answer(out); });
      throw TRetire{};
    case TCore::TLeave::Abandoned:
      throw TRetire{};
  }
}

void TConnection::Answer(THTTPResponseInfo& aOut) {
  try {
    Response.result(static_cast<unsigned>(aOut.ResponseNo));
    for (const auto& [name, value] : aOut.Headers) Response.set(name, value);
    if (!aOut.ContentText.empty()) {
      Response.set(http::field::content_type,
                   aOut.ContentType.empty() ? "text/html; charset=ISO-8859-1" : aOut.ContentType);
      // The body as bytes (an image), or in the character set its type names:
      // UTF-8 when it says so, else ISO-8859-1.
      const std::string charset = ContentTypeCharset(aOut.ContentType);
      Response.body() = aOut.ContentBinary || charset == "utf-8" || charset == "utf8" ? aOut.ContentText
                                                                                      : Utf8ToLatin1(aOut.ContentText);
    }
  } catch (const std::exception& e) {  // an answer that cannot be formed
    LogLine(std::string("HTTP: ") + e.what());
    return Finish();
  }
  Write();
}

void TConnection::Write() {
  try {
    StartWrite();
  } catch (const std::exception& e) {
    LogLine(std::string("HTTP: ") + e.what());
    Finish();
  }
}

void TConnection::StartWrite() {
  Phase = TPhase::Writing;
  Deadline = TClock::now() + Core.Limits.WriteTimeout;
  for (const auto& [name, value] : kHTTPSafetyHeaders) Response.set(name, value);
  const unsigned status = Response.result_int();
  if (status < 200 || status == 204 || status == 304) {  // answers that carry no body
    Response.body().clear();
    Response.erase(http::field::content_type);
  }
  Core.Stats->CountAnswer(static_cast<int>(status));
  Response.prepare_payload();
  Serializer.emplace(Response);
  auto done = [self = shared_from_this()](const beast::error_code& aError, size_t) { self->OnWritten(aError); };
  if (HeadOnly)  // HEAD: the headers of the answer, without its body
    http::async_write_header(Socket, *Serializer, std::move(done));
  else
    http::async_write(Socket, *Serializer, std::move(done));
}

void TConnection::OnWritten(const beast::error_code& aError) {
  beast::error_code ignore;
  if (aError || Phase == TPhase::Closed) return Finish();
  if (Clean) Release();  // the peer may open its next connection as soon as it has read this answer
  Socket.shutdown(tcp::socket::shutdown_send, ignore);
  if (Clean) return Finish();
  // A refused request may still be arriving: read and drop the rest for a
  // moment, so that closing does not reset the connection before the client
  // has read our answer.
  Phase = TPhase::Draining;
  Deadline = TClock::now() + kDrainTime;
  Buffer.clear();
  Drain();
}

void TConnection::Drain() {
  Socket.async_read_some(Buffer.prepare(16 * 1024),
                         [self = shared_from_this()](const beast::error_code& aError, size_t aBytes) {
                           self->Drained += aBytes;
                           if (aError || self->Phase == TPhase::Closed || self->Drained >= kDrainBytes)
                             return self->Finish();
                           self->Drain();
                         });
}

void TConnection::Close() {
  beast::error_code ignore;
  Socket.close(ignore);
  Phase = TPhase::Closed;
}

void TConnection::Finish() {
  beast::error_code ignore;
  Socket.close(ignore);
  Phase = TPhase::Closed;
  Slot.Remove(this);
  Release();
}

void TConnection::Release() {
  if (Counted) Core.Release(Address);
  Counted = false;
}

// --- listeners --------------------------------------------------------------

void TListener::Accept() {
  TSlot& target = *Targets[Next++ % Targets.size()];
  Acceptor.async_accept(target.Io, [this, &target](const beast::error_code& aError, tcp::socket aSocket) {
    OnAccept(target, aError, std::move(aSocket));
  });
}

void TListener::OnAccept(TSlot& aTarget, const beast::error_code& aError, tcp::socket aSocket) {
  TCore& core = Home.Core;
  if (aError == asio::error::operation_aborted || !Acceptor.is_open()) return;
  if (aError) {
    if (!IsResourceError(aError)) return Accept();  // the peer went away meanwhile
    // Out of descriptors or memory: this connection waits, the service goes on.
    core.Stats->CountRefusal(THTTPRefusal::ResourceError);
    if (core.StartsErrorBurst()) {
      // The spare descriptor makes room for writing the log line.
      beast::error_code ignore;
      Spare.close(ignore);
      LogLine("HTTP: cannot accept connections for now (" + aError.message() + ")");
      Spare.open(tcp::v4(), ignore);
    }
    Pause.expires_after(kAcceptPause);
    Pause.async_wait([this](const beast::error_code& aWait) {
      if (!aWait && Acceptor.is_open()) Accept();
    });
    return;
  }
  beast::error_code ec;
  const auto remote = aSocket.remote_endpoint(ec);
  THTTPRefusal why{};
  if (ec || core.Stopping) {
    aSocket.close(ec);
  } else if (!core.Admit(remote.address(), why)) {
    core.Refuse(aSocket, why);
  } else {
    try {
      auto conn = std::make_shared<TConnection>(aTarget, std::move(aSocket), remote.address());
      if (&aTarget == &Home)
        conn->Start();
      else
        asio::post(aTarget.Io, [conn] { conn->Start(); });
    } catch (const std::exception& e) {  // no memory for it
      core.Release(remote.address());
      core.Stats->CountRefusal(THTTPRefusal::ResourceError);
      if (core.StartsErrorBurst()) LogLine(std::string("HTTP: cannot serve a connection for now (") + e.what() + ")");
      aSocket.close(ec);
    }
  }
  Accept();
}

}  // namespace

// --- the core ---------------------------------------------------------------

bool TCore::Admit(const asio::ip::address& aAddress, THTTPRefusal& aWhy) {
  std::lock_guard<std::mutex> g(AddressLock);
  if (Open.load() >= GlobalCap) {
    aWhy = THTTPRefusal::GlobalCap;
    return false;
  }
  size_t& n = PerAddress[aAddress];
  if (n >= Limits.MaxPerAddress) {
    aWhy = THTTPRefusal::PerAddressCap;
    return false;
  }
  ++n;
  ++Open;
  return true;
}

void TCore::Release(const asio::ip::address& aAddress) {
  {
    std::lock_guard<std::mutex> g(AddressLock);
    const auto it = PerAddress.find(aAddress);
    if (it != PerAddress.end() && --it->second == 0) PerAddress.erase(it);
  }
  if (--Open == 0 && Stopping) {
    std::lock_guard<std::mutex> g(Lock);
    Idle.notify_all();
  }
}

void TCore::Refuse(tcp::socket& aSocket, THTTPRefusal aWhy) {
  // A short answer without waiting on the client. What it has sent already is
  // read first, so that closing does not reset the connection.
  Stats->CountRefusal(aWhy);
  Stats->CountAnswer(503);
  beast::error_code ec;
  aSocket.non_blocking(true, ec);
  char sink[4096];
  for (int i = 0; i < 4 && !ec; ++i) aSocket.read_some(asio::buffer(sink), ec);
  aSocket.write_some(asio::buffer(BusyAnswer()), ec);
  aSocket.shutdown(tcp::socket::shutdown_send, ec);
  aSocket.close(ec);
}

TRunner* TCore::StartRunner(TSlot& aSlot) {
  auto runner = std::make_unique<TRunner>();
  runner->Slot = &aSlot;
  TRunner* r = runner.get();
  r->Thread = std::thread(&TCore::RunnerMain, shared_from_this(), r);  // may throw: nothing changed then
  Runners.push_back(std::move(runner));
  aSlot.Runner = r;
  return r;
}

void TCore::RunnerMain([[maybe_unused]] std::shared_ptr<TCore> aCore, TRunner* aRunner) {
  const TComInit com;  // for the thread's whole life: commands may use COM
  tRunner = aRunner;
  for (;;) {
    try {
      aRunner->Slot->Io.run();
      return;
    } catch (const TRetire&) {
      return;
    } catch (const std::exception& e) {
      LogLine(std::string("HTTP: ") + e.what());
    } catch (...) {
      LogLine("HTTP: unknown error");
    }
  }
}

bool TCore::EnterCommand(const std::shared_ptr<TConnection>& aConnection) {
  std::lock_guard<std::mutex> g(Lock);
  if (Running >= Limits.MaxCommands || Quit) return false;
  ++Running;
  tRunner->State = TRunnerState::InCommand;
  tRunner->Since = LastCommand = TClock::now();
  tRunner->Command = aConnection;
  if (WatchdogAsleep) Wake.notify_one();
  return true;
}

TCore::TLeave TCore::LeaveCommand() {
  std::lock_guard<std::mutex> g(Lock);
  --Running;
  tRunner->Command.reset();
  switch (tRunner->State) {
    case TRunnerState::InCommand:
      tRunner->State = TRunnerState::Idle;
      return TLeave::Go;
    case TRunnerState::Replaced:
      tRunner->State = TRunnerState::Retired;
      Wake.notify_one();  // to be joined
      return TLeave::Retire;
    default:
      return TLeave::Abandoned;
  }
}

void TCore::WatchdogMain() {
  std::unique_lock<std::mutex> g(Lock);
  while (!Quit) {
    auto now = TClock::now();
    if (Running == 0 && now - LastCommand > kWatchdogRest) {
      WatchdogAsleep = true;
      Wake.wait(g);
      WatchdogAsleep = false;
    } else {
      Wake.wait_for(g, kWatchdogTick);
    }
    if (Quit) break;
    now = TClock::now();
    for (auto it = Runners.begin(); it != Runners.end();) {
      TRunner& r = **it;
      if (r.State == TRunnerState::Retired) {  // ends at once: it has left its command
        if (r.Thread.joinable()) r.Thread.join();
        it = Runners.erase(it);
        continue;
      }
      if (r.State == TRunnerState::InCommand && r.Slot->Runner == &r && now - r.Since >= Limits.HandOverAfter) {
        try {
          StartRunner(*r.Slot);
          r.State = TRunnerState::Replaced;
          HandOverFailed = false;
        } catch (const std::exception& e) {  // tried again at the next tick
          if (!HandOverFailed) LogLine(std::string("HTTP: cannot start a thread (") + e.what() + ")");
          HandOverFailed = true;
        }
      }
      ++it;
    }
  }
}

void TCore::Shutdown() {
  std::vector<std::thread> joinable;
  {
    std::lock_guard<std::mutex> g(Lock);
    Quit = true;
    Wake.notify_all();
    const auto now = TClock::now();
    for (auto& r : Runners) {
      if (r->State == TRunnerState::InCommand || r->State == TRunnerState::Replaced) {
        // Held up in a command: it keeps the core alive and ends when the command returns.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - r->Since).count();
        LogLine("HTTP stop: abandoned the request \"" + (r->Command ? r->Command->RequestLine : std::string()) +
                "\" running for " + std::to_string(ms) + " ms");
        r->State = TRunnerState::Abandoned;
        r->Thread.detach();
      } else if (r->Thread.joinable()) {
        joinable.push_back(std::move(r->Thread));
      }
    }
  }
  if (Watchdog.joinable()) Watchdog.join();
  for (auto& slot : Slots) {
    slot->Work.reset();
    slot->Io.stop();
  }
  for (auto& t : joinable) t.join();
}

// --- the server -------------------------------------------------------------

THTTPServer::THTTPServer() = default;

THTTPServer::~THTTPServer() { Stop(); }

size_t THTTPServer::OpenConnections() const { return zCore ? zCore->Open.load() : 0; }

size_t THTTPServer::RunningCommands() const {
  if (!zCore) return 0;
  std::lock_guard<std::mutex> g(zCore->Lock);
  return zCore->Running;
}

void THTTPServer::SetActive(bool aActive) {
  if (aActive == zActive) return;
  if (aActive)
    Start();
  else
    Stop();
}

void THTTPServer::Start() {
  auto core = std::make_shared<TCore>();
  core->Limits = zLimits;
  core->Handler = zOnCommandGet;
  core->Stats = &zStats;
  const size_t descriptors = HTTPDescriptorLimit();
  const size_t room = descriptors == SIZE_MAX                  ? SIZE_MAX
                      : descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors
                                                               : descriptors / 2;
  core->GlobalCap = std::max<size_t>(1, std::min(zLimits.MaxConnections, room));
  unsigned threads = zLimits.IOThreads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned i = 0; i < threads; ++i) core->Slots.push_back(std::make_unique<TSlot>(*core));

  const bool shared = HTTPListenersSharePort() && threads > 1;
  auto fail = [&](const beast::error_code& aError) {
    for (auto& l : core->Listeners) {
      beast::error_code ignore;
      l->Acceptor.close(ignore);
    }
    throw EKCError("Could not bind socket. Address and port are already in use. (TCP port " +
                   std::to_string(zDefaultPort) + ": " + aError.message() + ")");
  };
  beast::error_code ec;
  uint16_t port = zDefaultPort;
  if (shared && port != 0) {
    // Shared listeners would also share the port with any other listener
    // that asks for it: a trial bind without sharing tells whether the port
    // is free.
    tcp::acceptor trial(core->Slots[0]->Io);
    trial.open(tcp::v4(), ec);
    if (!ec) PrepareHTTPListener(static_cast<std::uintptr_t>(trial.native_handle()), false);
    if (!ec) trial.bind(tcp::endpoint(tcp::v4(), port), ec);
    if (ec) fail(ec);
  }
  for (unsigned i = 0; i < (shared ? threads : 1); ++i) {
    auto listener = std::make_unique<TListener>(*core->Slots[i]);
    auto& acc = listener->Acceptor;
    acc.open(tcp::v4(), ec);
    if (!ec) PrepareHTTPListener(static_cast<std::uintptr_t>(acc.native_handle()), shared);
    if (!ec) acc.bind(tcp::endpoint(tcp::v4(), port), ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port = acc.local_endpoint(ec).port();
    if (shared)
      listener->Targets.push_back(core->Slots[i].get());
    else
      for (auto& slot : core->Slots) listener->Targets.push_back(slot.get());
    core->Listeners.push_back(std::move(listener));
    if (ec) fail(ec);
  }
  zBoundPort = port;
  for (auto& l : core->Listeners) l->Accept();
  {
    std::lock_guard<std::mutex> g(core->Lock);
    try {
      for (auto& slot : core->Slots) core->StartRunner(*slot);
      core->Watchdog = std::thread(&TCore::WatchdogMain, core.get());
    } catch (const std::exception& e) {
      core->Quit = true;
      for (auto& slot : core->Slots) slot->Io.stop();
      for (auto& r : core->Runners) r->Thread.join();
      throw EKCError(std::string("The HTTP server could not start its threads: ") + e.what());
    }
  }
  zCore = std::move(core);
  zActive = true;
}

void THTTPServer::Stop() {
  if (!zCore) return;
  zActive = false;
  const auto core = std::move(zCore);
  core->Stopping = true;
  for (auto& l : core->Listeners)
    asio::post(l->Home.Io, [listener = l.get()] {
      beast::error_code ignore;
      listener->Acceptor.close(ignore);
      listener->Pause.cancel();
    });
  // Connections still waiting for their request are closed; those whose
  // request is complete run its command and write their answer.
  for (auto& slot : core->Slots) asio::post(slot->Io, [s = slot.get()] { s->CloseIncomplete(); });
  {
    std::unique_lock<std::mutex> g(core->Lock);
    if (!core->Idle.wait_for(g, core->Limits.StopTimeout, [&] { return core->Open.load() == 0; }))
      LogLine("HTTP stop: " + std::to_string(core->Open.load()) + " connection(s) still open after " +
              std::to_string(core->Limits.StopTimeout.count()) + " ms");
  }
  core->Shutdown();
}
