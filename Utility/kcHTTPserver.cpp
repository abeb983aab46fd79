#include "kcHTTPserver.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kcComInit.h"
#include "kcLog.h"
#include "kcTools.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const char* HTTPRefusalName(THTTPRefusal aWhy) {
  switch (aWhy) {
    case THTTPRefusal::GlobalCap: return "global_cap";
    case THTTPRefusal::PerAddressCap: return "per_address_cap";
    case THTTPRefusal::ResourceError: return "resource_error";
    case THTTPRefusal::Caller: return "caller";
    case THTTPRefusal::MadeRoom: return "made_room";
    case THTTPRefusal::CommandCap: return "command_cap";
    case THTTPRefusal::FirstByteTimeout: return "first_byte_timeout";
    case THTTPRefusal::HeadTimeout: return "head_timeout";
    case THTTPRefusal::BodyTimeout: return "body_timeout";
    case THTTPRefusal::WriteTimeout: return "write_timeout";
    case THTTPRefusal::Reset: return "reset";
    case THTTPRefusal::Count: break;
  }
  return "other";
}

// ---------------------------------------------------------------------------
// The pieces: a listener per address family accepts, checks the caller and
// takes an admission (a place under the caps) for each connection, then hands
// it to an event loop. A connection reads its request through a
// THTTPRequestReader, runs the command and writes the answer, all on its
// event loop. Each event loop is run by one I/O thread at a time; the
// hand-over of a loop whose thread is held up in a command is the last part.

namespace {

using TClock = std::chrono::steady_clock;

constexpr auto kSweepPeriod = std::chrono::milliseconds(200);  // deadlines are checked this often
constexpr auto kWatchTick = std::chrono::milliseconds(1);
constexpr auto kWatchRest = std::chrono::milliseconds(200);  // no command this long: the watch sleeps
constexpr auto kAcceptPause = std::chrono::milliseconds(50);  // after an error on accept
constexpr auto kErrorBurstGap = std::chrono::seconds(10);
constexpr auto kDrainTime = std::chrono::milliseconds(500);
constexpr size_t kDrainBytes = 1024 * 1024;
constexpr size_t kReservedDescriptors = 64;  // for everything but connections
constexpr size_t kReadChunk = 8 * 1024;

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

// The connection cap that a descriptor limit leaves room for.
size_t ConnectionRoom(size_t aMaxConnections) {
  const size_t descriptors = HTTPDescriptorLimit();
  const size_t room = descriptors == SIZE_MAX                  ? SIZE_MAX
                      : descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors
                                                               : descriptors / 2;
  return std::max<size_t>(1, std::min(aMaxConnections, room));
}

// A whole answer of the transport, with the safety headers, that closes the connection.
std::string DoorAnswer(const char* aStatusLine, const std::string& aBody) {
  std::string t = std::string("HTTP/1.1 ") + aStatusLine + "\r\n";
  if (!aBody.empty()) t += "Content-Type: text/html; charset=ISO-8859-1\r\n";
  t += "Content-Length: " + std::to_string(aBody.size()) + "\r\n";
  for (const auto& [name, value] : kHTTPSafetyHeaders) t += std::string(name) + ": " + value + "\r\n";
  return t + "Connection: close\r\n\r\n" + aBody;
}

const std::string& BusyAnswer() {
  static const std::string text = DoorAnswer("503 Service Unavailable", "");
  return text;
}

// Answers a connection that will not be served, without waiting on the peer,
// and closes it. What the peer has sent already is read first, so that
// closing does not reset the connection before it reads the answer.
void AnswerAndClose(tcp::socket& aSocket, const std::string& aAnswer) {
  beast::error_code ec;
  aSocket.non_blocking(true, ec);
  char sink[4096];
  for (int i = 0; i < 4 && !ec; ++i) aSocket.read_some(asio::buffer(sink), ec);
  aSocket.write_some(asio::buffer(aAnswer), ec);
  aSocket.shutdown(tcp::socket::shutdown_send, ec);
  aSocket.close(ec);
}

struct TEventLoop;
struct TConnection;
struct TListener;
class TAdmissions;

// A connection's place under the caps; given back when it is released or
// destroyed, whatever happened meanwhile. All of it is guarded by the
// admissions' lock; zOwner is also read without it, by the connection's own
// thread, while another thread may release the place to make room.
class TAdmission {
 public:
  TAdmission() = default;
  ~TAdmission() { Release(); }
  TAdmission(const TAdmission&) = delete;
  TAdmission& operator=(const TAdmission&) = delete;

  // The request was read whole: the connection no longer waits on its peer,
  // so it is never closed to make room.
  void RequestReadWhole();
  // The place is free again (a second call does nothing).
  void Release();

 private:
  friend class TAdmissions;
  std::atomic<TAdmissions*> zOwner{nullptr};  // while it holds a place
  TConnection* zConnection = nullptr;
  asio::ip::address zAddress;
  bool zWaiting = false;  // in the queues of connections waiting for their request
  std::list<TConnection*>::iterator zInAll, zInPeer;
};

// The caps: how many connections are open, in all and per peer address, and
// which of them still wait for their request, oldest first.
class TAdmissions {
 public:
  TAdmissions(size_t aGlobalCap, size_t aPerAddress) : zGlobalCap(aGlobalCap), zPerAddress(aPerAddress) {}

  // Takes a place for aConnection, closing the connections that waited
  // longest for their request when a cap is reached; false (and aWhy) when
  // every connection of the scope is doing useful work.
  bool Admit(TConnection& aConnection, const asio::ip::address& aAddress, THTTPRefusal& aWhy);
  void RequestReadWhole(TAdmission& aAdmission);
  void Release(TAdmission& aAdmission);

  size_t Open() const { return zOpen.load(); }
  void SetGlobalCap(size_t aCap) {
    std::lock_guard<std::mutex> g(zLock);
    zGlobalCap = aCap;
  }
  // Waits until no connection is open, at most aLimit; false on time-out.
  bool WaitAllClosed(std::chrono::milliseconds aLimit) {
    std::unique_lock<std::mutex> g(zLock);
    return zAllClosed.wait_for(g, aLimit, [&] { return zOpen.load() == 0; });
  }

 private:
  struct TPeer {
    size_t Open = 0;
    std::list<TConnection*> Waiting;  // oldest first
  };
  void ReleaseLocked(TAdmission& aAdmission);
  void StopWaitingLocked(TAdmission& aAdmission);
  // Closes the oldest connection of aQueue to make room; false when it is empty.
  bool MakeRoomLocked(std::list<TConnection*>& aQueue);

  mutable std::mutex zLock;
  std::condition_variable zAllClosed;
  size_t zGlobalCap;
  const size_t zPerAddress;
  std::atomic<size_t> zOpen{0};
  std::map<asio::ip::address, TPeer> zPeers;
  std::list<TConnection*> zWaiting;  // every connection still waiting for its request, oldest first
};

// One event loop with the connections it serves. Run by one I/O thread at a
// time (which one is the hand-over's business).
struct TEventLoop {
  explicit TEventLoop(THTTPServer::TCore& aCore) : Core(aCore), Work(asio::make_work_guard(Io)) {}
  THTTPServer::TCore& Core;
  // The connections, linked through Prev/Next; declared before Io, so that
  // connections destroyed with Io's pending handlers can still unlink.
  TConnection* First = nullptr;
  asio::io_context Io;
  asio::executor_work_guard<asio::io_context::executor_type> Work;
  asio::steady_timer Sweep{Io};
  bool SweepArmed = false;

  void Link(TConnection& aConnection);
  void Unlink(TConnection& aConnection);
  void ArmSweep();
  void CloseOverdue();
  void CloseUnread();  // at stop: every connection whose request is not read whole
};

struct TConnection : std::enable_shared_from_this<TConnection> {
  enum class TPhase { FirstByte, Head, Body, Command, Writing, Draining, Closed };

  TConnection(TEventLoop& aLoop, tcp::socket aSocket, asio::ip::address aAddress);
  ~TConnection() { Loop.Unlink(*this); }  // a no-op unless an error cut its course short

  TEventLoop& Loop;
  THTTPServer::TCore& Core;
  tcp::socket Socket;
  asio::ip::address Address;
  TAdmission Admission;
  TPhase Phase = TPhase::FirstByte;
  TClock::time_point Accepted = TClock::now();
  TClock::time_point Deadline;
  TConnection* Prev = nullptr;  // in Loop's list
  TConnection* Next = nullptr;
  bool Linked = false;

  THTTPRequestReader Request;
  http::response<http::string_body> Response;
  std::string Output;  // the answer as sent
  size_t Sent = 0;     // of Output
  bool HeadOnly = false;
  bool RequestReadWhole = false;  // else the rest of the request is drained after the answer
  size_t Drained = 0;
  std::string RequestLine;

  bool WaitsForRequest() const { return Phase == TPhase::FirstByte || Phase == TPhase::Head || Phase == TPhase::Body; }
  void Start();
  void Read();
  void OnRead(const beast::error_code& aError, size_t aBytes);
  void OnRequestState(THTTPRequestReader::TState aState);
  void RefuseRequest(int aStatus);
  void RunCommand();
  void Answer(THTTPResponseInfo& aOut);
  void Write();
  void OnWritten(const beast::error_code& aError);
  void Drain();
  void CloseToMakeRoom();
  void Close();  // the socket only: the pending operation ends with an error and finishes it
  void Finish();  // closed, unlinked and its place released
};

struct TListener {
  TListener(TEventLoop& aHome, tcp aFamily) : Home(aHome), Acceptor(aHome.Io), Pause(aHome.Io), Spare(aHome.Io) {
    beast::error_code ignore;
    Spare.open(aFamily, ignore);
  }
  TEventLoop& Home;
  tcp::acceptor Acceptor;
  asio::steady_timer Pause;
  tcp::socket Spare;  // a descriptor held in reserve, for answering when there are none
  std::vector<TEventLoop*> Loops;
  size_t Next = 0;

  void Accept();
  void AcceptAfterPause();
  void OnAccept(TEventLoop& aLoop, const beast::error_code& aError, tcp::socket aSocket);
  void Welcome(TEventLoop& aLoop, tcp::socket aSocket);
  void OutOfResources(const beast::error_code& aError);
};

// --- handing a held-up event loop to a fresh I/O thread ----------------------

enum class TIOThreadState { Idle, InCommand, HandedOver, Done, Abandoned };

// A thread that runs an event loop. Its state changes under the core's lock.
struct TIOThread {
  TEventLoop* Loop = nullptr;
  std::thread Thread;
  TIOThreadState State = TIOThreadState::Idle;
  TClock::time_point Since;              // start of the running command
  std::shared_ptr<TConnection> Command;  // the connection whose command runs
};

thread_local TIOThread* tIOThread = nullptr;

// Unwinds an I/O thread that handed its loop over out of io_context::run.
struct THandedOver {};

}  // namespace

struct THTTPServer::TCore : std::enable_shared_from_this<THTTPServer::TCore> {
  TCore(const THTTPLimits& aLimits, size_t aGlobalCap) : Limits(aLimits), Admissions(aGlobalCap, aLimits.MaxPerAddress) {}

  const THTTPLimits Limits;
  THTTPCommandEvent Handler;
  THTTPCallerCheck CallerCheck;
  std::string CallerRefusal;  // the whole answer
  std::shared_ptr<THTTPStats> Stats;
  // Declared before the loops: connections destroyed with a loop give their place back here.
  TAdmissions Admissions;
  std::vector<std::unique_ptr<TEventLoop>> Loops;
  std::vector<std::unique_ptr<TListener>> Listeners;
  std::atomic<bool> Stopping{false};

  // When accepting last failed for want of resources; failures closer
  // together than kErrorBurstGap make one burst, logged once.
  std::atomic<TClock::rep> LastResourceError{0};
  bool StartsErrorBurst() {
    const auto now = TClock::now().time_since_epoch().count();
    const auto last = LastResourceError.exchange(now);
    return last == 0 || TClock::duration(now - last) >= kErrorBurstGap;
  }

  // The I/O threads, running commands, the hand-over watch and the stop.
  mutable std::mutex Lock;
  std::condition_variable Wake;  // the watch's
  std::list<std::unique_ptr<TIOThread>> IOThreads;
  size_t Running = 0;
  bool Quit = false;
  bool WatchAsleep = false;
  bool HandOverFailed = false;
  TClock::time_point LastCommand;
  std::thread Watch;

  // Starts an I/O thread on aLoop; called under Lock.
  void StartIOThread(TEventLoop& aLoop);
  static void IOThreadMain(std::shared_ptr<TCore> aCore, TIOThread* aThread);
  // Hands the loop of every I/O thread held up in a command over to a fresh one.
  void WatchForHeldUpThreads();
  bool EnterCommand(const std::shared_ptr<TConnection>& aConnection);
  enum class TAfterCommand { Answer, AnswerOnNewThread, Abandoned };
  TAfterCommand LeaveCommand();
  // Ends the threads: joins the idle ones, abandons those held up in a command.
  void EndThreads();
};

namespace {

using TCore = THTTPServer::TCore;

// --- admissions ---------------------------------------------------------------

void TAdmission::RequestReadWhole() {
  if (TAdmissions* owner = zOwner.load()) owner->RequestReadWhole(*this);
}

void TAdmission::Release() {
  if (TAdmissions* owner = zOwner.load()) owner->Release(*this);
}

bool TAdmissions::Admit(TConnection& aConnection, const asio::ip::address& aAddress, THTTPRefusal& aWhy) {
  std::lock_guard<std::mutex> g(zLock);
  const auto peerOpen = [&] {
    const auto it = zPeers.find(aAddress);
    return it == zPeers.end() ? size_t{0} : it->second.Open;
  };
  if (peerOpen() >= zPerAddress && !MakeRoomLocked(zPeers[aAddress].Waiting)) {
    aWhy = THTTPRefusal::PerAddressCap;
    return false;
  }
  // After a lowered cap, several may have to go.
  while (zOpen.load() >= zGlobalCap)
    if (!MakeRoomLocked(zWaiting)) {
      aWhy = THTTPRefusal::GlobalCap;
      return false;
    }
  TPeer& peer = zPeers[aAddress];
  TAdmission& a = aConnection.Admission;
  a.zOwner = this;
  a.zConnection = &aConnection;
  a.zAddress = aAddress;
  a.zWaiting = true;
  a.zInAll = zWaiting.insert(zWaiting.end(), &aConnection);
  a.zInPeer = peer.Waiting.insert(peer.Waiting.end(), &aConnection);
  ++peer.Open;
  ++zOpen;
  return true;
}

bool TAdmissions::MakeRoomLocked(std::list<TConnection*>& aQueue) {
  if (aQueue.empty()) return false;
  TConnection* oldest = aQueue.front();
  ReleaseLocked(oldest->Admission);
  // Closed on its own loop. The object is alive: its destructor would have
  // released the admission under the lock we hold.
  // No reference stays here: the last one must never be dropped under our lock.
  if (auto victim = oldest->weak_from_this().lock()) {
    asio::io_context& io = victim->Loop.Io;
    asio::post(io, [victim = std::move(victim)] { victim->CloseToMakeRoom(); });
  }
  return true;
}

void TAdmissions::StopWaitingLocked(TAdmission& aAdmission) {
  if (!aAdmission.zWaiting) return;
  aAdmission.zWaiting = false;
  zWaiting.erase(aAdmission.zInAll);
  zPeers[aAdmission.zAddress].Waiting.erase(aAdmission.zInPeer);
}

void TAdmissions::RequestReadWhole(TAdmission& aAdmission) {
  std::lock_guard<std::mutex> g(zLock);
  StopWaitingLocked(aAdmission);
}

void TAdmissions::Release(TAdmission& aAdmission) {
  std::lock_guard<std::mutex> g(zLock);
  ReleaseLocked(aAdmission);
}

void TAdmissions::ReleaseLocked(TAdmission& aAdmission) {
  if (!aAdmission.zOwner) return;
  StopWaitingLocked(aAdmission);
  aAdmission.zOwner = nullptr;
  const auto it = zPeers.find(aAdmission.zAddress);
  if (it != zPeers.end() && --it->second.Open == 0 && it->second.Waiting.empty()) zPeers.erase(it);
  if (--zOpen == 0) zAllClosed.notify_all();
}

// --- event loops --------------------------------------------------------------

void TEventLoop::Link(TConnection& aConnection) {
  aConnection.Next = First;
  if (First) First->Prev = &aConnection;
  First = &aConnection;
  aConnection.Linked = true;
  ArmSweep();
}

void TEventLoop::Unlink(TConnection& aConnection) {
  if (!aConnection.Linked) return;
  if (aConnection.Prev) aConnection.Prev->Next = aConnection.Next;
  if (aConnection.Next) aConnection.Next->Prev = aConnection.Prev;
  if (First == &aConnection) First = aConnection.Next;
  aConnection.Prev = aConnection.Next = nullptr;
  aConnection.Linked = false;
}

void TEventLoop::ArmSweep() {
  if (SweepArmed || !First) return;
  SweepArmed = true;
  Sweep.expires_after(kSweepPeriod);
  Sweep.async_wait([this](const beast::error_code& aError) {
    SweepArmed = false;
    if (!aError) CloseOverdue();
  });
}

void TEventLoop::CloseOverdue() {
  const auto now = TClock::now();
  for (TConnection* c = First; c; c = c->Next) {
    using P = TConnection::TPhase;
    if (c->Phase == P::Command || c->Phase == P::Closed || now < c->Deadline) continue;
    switch (c->Phase) {
      case P::FirstByte: Core.Stats->CountRefusal(THTTPRefusal::FirstByteTimeout); break;
      case P::Head: Core.Stats->CountRefusal(THTTPRefusal::HeadTimeout); break;
      case P::Body: Core.Stats->CountRefusal(THTTPRefusal::BodyTimeout); break;
      case P::Writing: Core.Stats->CountRefusal(THTTPRefusal::WriteTimeout); break;
      default: break;
    }
    c->Close();
  }
  ArmSweep();
}

void TEventLoop::CloseUnread() {
  for (TConnection* c = First; c; c = c->Next)
    if (c->WaitsForRequest()) c->Close();
}

// --- connections --------------------------------------------------------------

// The answer as sent: its head and, unless aHeadOnly, its body. The bytes
// are those of beast's stream output, without going through a stream.
std::string Serialized(http::response<http::string_body>& aResponse, bool aHeadOnly) {
  std::string out;
  http::serializer<false, http::string_body> sr{aResponse};
  sr.split(aHeadOnly);
  beast::error_code ec;
  do {
    sr.next(ec, [&](beast::error_code&, const auto& aBuffers) {
      out.reserve(out.size() + beast::buffer_bytes(aBuffers));
      for (const auto b : beast::buffers_range_ref(aBuffers)) out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(aBuffers));
    });
  } while (!ec && !(aHeadOnly ? sr.is_header_done() : sr.is_done()));
  if (ec) throw beast::system_error(ec);
  return out;
}

TConnection::TConnection(TEventLoop& aLoop, tcp::socket aSocket, asio::ip::address aAddress)
    : Loop(aLoop),
      Core(aLoop.Core),
      Socket(std::move(aSocket)),
      Address(std::move(aAddress)),
      Request(aLoop.Core.Limits.HeaderBytes, aLoop.Core.Limits.BodyBytes) {}

void TConnection::Start() {
  if (Core.Stopping) return Finish();
  const auto& l = Core.Limits;
  Deadline = Accepted + std::min({l.FirstByteTimeout, l.HeadTimeout, l.ReadTimeout});
  Loop.Link(*this);
  // Non-blocking from the start: the reads need it anyway, and the answer's
  // first write (which must not block) then costs no further system call.
  beast::error_code ec;
  Socket.non_blocking(true, ec);
  Read();
}

void TConnection::Read() {
  Socket.async_read_some(
      asio::buffer(Request.Space(kReadChunk), kReadChunk),
      [self = shared_from_this()](const beast::error_code& aError, size_t aBytes) { self->OnRead(aError, aBytes); });
}

void TConnection::OnRead(const beast::error_code& aError, size_t aBytes) {
  if (Phase == TPhase::Closed) return Finish();
  if (aError) {
    // The end of the stream within a request is answered as a bad request;
    // anything else (nothing sent, time out, reset, stop) ends silently.
    if (aError == asio::error::eof && Phase != TPhase::FirstByte) return OnRequestState(Request.EndOfStream());
    if (aError == asio::error::connection_reset) Core.Stats->CountRefusal(THTTPRefusal::Reset);
    return Finish();
  }
  if (Phase == TPhase::FirstByte) {
    Phase = TPhase::Head;
    Deadline = Accepted + std::min(Core.Limits.HeadTimeout, Core.Limits.ReadTimeout);
  }
  OnRequestState(Request.Received(aBytes));
}

void TConnection::OnRequestState(THTTPRequestReader::TState aState) {
  switch (aState) {
    case THTTPRequestReader::TState::ReadWhole:
      RequestReadWhole = true;
      return RunCommand();
    case THTTPRequestReader::TState::Refused:
      return RefuseRequest(Request.RefusalStatus());
    case THTTPRequestReader::TState::Incomplete:
      if (Phase == TPhase::Head && Request.HeadRead()) {
        Phase = TPhase::Body;
        Deadline = Accepted + Core.Limits.ReadTimeout;
      }
      return Read();
  }
}

void TConnection::RefuseRequest(int aStatus) {
  Admission.RequestReadWhole();  // as good as read: answered now, never closed to make room
  Response.version(11);
  Response.keep_alive(false);
  Response.result(static_cast<unsigned>(aStatus));
  Response.set(http::field::content_type, "text/plain; charset=ISO-8859-1");
  Response.body() = std::string(Response.reason()) + "\r\n";
  Write();
}

void TConnection::RunCommand() {
  // The request is read whole: from here on it runs to its end, also through a stop.
  Phase = TPhase::Command;
  Admission.RequestReadWhole();
  HeadOnly = Request.IsHead();
  RequestLine = Request.RequestLine();
  Response.version(11);
  Response.keep_alive(false);

  const auto self = shared_from_this();
  if (!Core.EnterCommand(self)) {  // too many commands running: nothing runs
    Response.result(http::status::service_unavailable);
    Core.Stats->CountRefusal(THTTPRefusal::CommandCap);
    return Write();
  }
  THTTPResponseInfo out;
  if (!Request.MethodAnswered()) {
    out.ResponseNo = 405;
    out.Headers.emplace_back("Allow", "GET, HEAD, POST, OPTIONS");  // a 405 names the methods that are answered
    out.ContentText = "Method Not Allowed";
  } else {
    try {
      const THTTPRequestInfo info = Request.Decode(Address.to_string());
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
    case TCore::TAfterCommand::Answer:
      return Answer(out);
    case TCore::TAfterCommand::AnswerOnNewThread:
      // Another thread runs the loop now: the answer is written there.
      asio::post(Loop.Io, [self, out = std::move(out)]() mutable { self->Answer(out); });
      throw THandedOver{};
    case TCore::TAfterCommand::Abandoned:
      throw THandedOver{};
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
    Output = Serialized(Response, HeadOnly);
    // Most answers fit the socket's buffer: written at once, the place under
    // the caps is free before this thread turns to anything else.
    beast::error_code ec;
    if (!Socket.non_blocking()) Socket.non_blocking(true, ec);  // already so since Start, as a rule
    if (!ec) Sent = Socket.write_some(asio::buffer(Output), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec || Sent == Output.size()) return OnWritten(ec);
    asio::async_write(Socket, asio::buffer(Output.data() + Sent, Output.size() - Sent),
                      [self = shared_from_this()](const beast::error_code& aError, size_t) { self->OnWritten(aError); });
  } catch (const std::exception& e) {
    LogLine(std::string("HTTP: ") + e.what());
    Finish();
  }
}

void TConnection::OnWritten(const beast::error_code& aError) {
  beast::error_code ignore;
  if (aError || Phase == TPhase::Closed) return Finish();
  if (RequestReadWhole) Admission.Release();  // the peer may open its next connection once it has read this
  Socket.shutdown(tcp::socket::shutdown_send, ignore);
  if (RequestReadWhole) return Finish();
  // A refused request may still be arriving: read and drop the rest for a
  // moment, so that closing does not reset the connection before the client
  // has read our answer.
  Phase = TPhase::Draining;
  Deadline = TClock::now() + kDrainTime;
  Drain();
}

void TConnection::Drain() {
  Socket.async_read_some(asio::buffer(Request.Space(kReadChunk), kReadChunk),  // never read
                         [self = shared_from_this()](const beast::error_code& aError, size_t aBytes) {
    self->Drained += aBytes;
    if (aError || self->Phase == TPhase::Closed || self->Drained >= kDrainBytes) return self->Finish();
    self->Drain();
  });
}

void TConnection::CloseToMakeRoom() {
  if (!WaitsForRequest()) return;  // read whole meanwhile: it keeps its course (and no longer counts)
  Core.Stats->CountRefusal(THTTPRefusal::MadeRoom);
  Core.Stats->CountAnswer(503);
  beast::error_code ec;
  Socket.non_blocking(true, ec);
  Socket.write_some(asio::buffer(BusyAnswer()), ec);
  Close();
}

void TConnection::Close() {
  beast::error_code ignore;
  Socket.close(ignore);
  Phase = TPhase::Closed;
}

void TConnection::Finish() {
  Close();
  Loop.Unlink(*this);
  Admission.Release();
}

// --- listeners ----------------------------------------------------------------

void TListener::Accept() {
  try {
    TEventLoop& loop = *Loops[Next++ % Loops.size()];
    Acceptor.async_accept(loop.Io, [this, &loop](const beast::error_code& aError, tcp::socket aSocket) {
      OnAccept(loop, aError, std::move(aSocket));
    });
  } catch (const std::exception& e) {
    LogLine(std::string("HTTP: cannot accept connections for now (") + e.what() + ")");
    AcceptAfterPause();
  }
}

void TListener::AcceptAfterPause() {
  try {
    Pause.expires_after(kAcceptPause);
    Pause.async_wait([this](const beast::error_code& aWait) {
      if (!aWait && Acceptor.is_open()) Accept();
    });
  } catch (...) {  // cannot even wait: try at once
    asio::post(Home.Io, [this] {
      if (Acceptor.is_open()) Accept();
    });
  }
}

void TListener::OnAccept(TEventLoop& aLoop, const beast::error_code& aError, tcp::socket aSocket) {
  TCore& core = Home.Core;
  if (aError == asio::error::operation_aborted || !Acceptor.is_open()) return;
  if (IsResourceError(aError)) return OutOfResources(aError);
  if (aError) {  // the peer went away meanwhile
    core.Stats->CountRefusal(THTTPRefusal::Reset);
    return Accept();
  }
  try {
    Welcome(aLoop, std::move(aSocket));
  } catch (const std::exception& e) {  // no memory for it: closed with the socket
    core.Stats->CountRefusal(THTTPRefusal::ResourceError);
    if (core.StartsErrorBurst()) LogLine(std::string("HTTP: cannot serve a connection for now (") + e.what() + ")");
  }
  Accept();
}

void TListener::Welcome(TEventLoop& aLoop, tcp::socket aSocket) {
  TCore& core = Home.Core;
  beast::error_code ec;
  const auto remote = aSocket.remote_endpoint(ec);
  if (ec) {  // reset before we got to it
    core.Stats->CountRefusal(THTTPRefusal::Reset);
    return;
  }
  if (core.Stopping) return;
  // The caller check comes first: a refused peer takes no place and nothing of it is read.
  if (core.CallerCheck && !core.CallerCheck(remote.address().to_string())) {
    core.Stats->CountRefusal(THTTPRefusal::Caller);
    core.Stats->CountAnswer(403);
    return AnswerAndClose(aSocket, core.CallerRefusal);
  }
  auto conn = std::make_shared<TConnection>(aLoop, std::move(aSocket), remote.address());
  THTTPRefusal why{};
  if (!core.Admissions.Admit(*conn, remote.address(), why)) {
    core.Stats->CountRefusal(why);
    core.Stats->CountAnswer(503);
    return AnswerAndClose(conn->Socket, BusyAnswer());
  }
  if (&aLoop == &Home)
    conn->Start();
  else
    asio::post(aLoop.Io, [conn] { conn->Start(); });
}

// Out of descriptors (or memory): the limit may have been lowered while we
// run, so the cap follows it. The spare descriptor makes room for taking the
// waiting connection, answering it 503 and writing the log line.
void TListener::OutOfResources(const beast::error_code& aError) {
  TCore& core = Home.Core;
  core.Admissions.SetGlobalCap(ConnectionRoom(core.Limits.MaxConnections));
  beast::error_code ec;
  Spare.close(ec);
  tcp::socket waiting(Home.Io);
  Acceptor.non_blocking(true, ec);
  Acceptor.accept(waiting, ec);
  const bool answered = !ec;
  if (answered) {
    core.Stats->CountRefusal(THTTPRefusal::ResourceError);
    core.Stats->CountAnswer(503);
    AnswerAndClose(waiting, BusyAnswer());
  }
  if (core.StartsErrorBurst()) LogLine("HTTP: cannot accept connections for now (" + aError.message() + ")");
  Spare.open(Acceptor.local_endpoint(ec).protocol(), ec);
  if (answered && Spare.is_open())
    Accept();
  else
    AcceptAfterPause();  // nothing was freed: give the descriptors time to come back
}

}  // namespace

// --- the hand-over ------------------------------------------------------------
//
// A command runs inline on the I/O thread of its connection's event loop.
// When one holds its thread longer than HandOverAfter, the watch starts a
// fresh I/O thread on that loop, which takes up the loop's other connections.
// The held-up thread, once its command returns, posts the answer's writing to
// the loop and leaves io_context::run (through THandedOver), so at no time do
// two threads work on the same loop.

void TCore::StartIOThread(TEventLoop& aLoop) {
  auto thread = std::make_unique<TIOThread>();
  thread->Loop = &aLoop;
  TIOThread* t = thread.get();
  t->Thread = std::thread(&TCore::IOThreadMain, shared_from_this(), t);  // may throw: nothing changed then
  IOThreads.push_back(std::move(thread));
}

void TCore::IOThreadMain([[maybe_unused]] std::shared_ptr<TCore> aCore, TIOThread* aThread) {
  const TComInit com;  // for the thread's whole life: commands may use COM
  tIOThread = aThread;
  for (;;) {
    try {
      aThread->Loop->Io.run();
      return;
    } catch (const THandedOver&) {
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
  tIOThread->State = TIOThreadState::InCommand;
  tIOThread->Since = LastCommand = TClock::now();
  tIOThread->Command = aConnection;
  if (WatchAsleep) Wake.notify_one();
  return true;
}

TCore::TAfterCommand TCore::LeaveCommand() {
  std::lock_guard<std::mutex> g(Lock);
  --Running;
  tIOThread->Command.reset();
  switch (tIOThread->State) {
    case TIOThreadState::InCommand:
      tIOThread->State = TIOThreadState::Idle;
      return TAfterCommand::Answer;
    case TIOThreadState::HandedOver:
      tIOThread->State = TIOThreadState::Done;
      Wake.notify_one();  // to be joined
      return TAfterCommand::AnswerOnNewThread;
    default:
      return TAfterCommand::Abandoned;
  }
}

void TCore::WatchForHeldUpThreads() {
  std::unique_lock<std::mutex> g(Lock);
  while (!Quit) {
    auto now = TClock::now();
    if (Running == 0 && now - LastCommand > kWatchRest) {
      WatchAsleep = true;
      Wake.wait(g);
      WatchAsleep = false;
    } else {
      Wake.wait_for(g, kWatchTick);
    }
    if (Quit) break;
    now = TClock::now();
    std::vector<std::thread> done;
    for (auto it = IOThreads.begin(); it != IOThreads.end();) {
      TIOThread& t = **it;
      if (t.State == TIOThreadState::Done) {  // ends at once: it has left its command
        done.push_back(std::move(t.Thread));
        it = IOThreads.erase(it);
        continue;
      }
      if (t.State == TIOThreadState::InCommand && now - t.Since >= Limits.HandOverAfter) {
        try {
          StartIOThread(*t.Loop);
          t.State = TIOThreadState::HandedOver;
          HandOverFailed = false;
        } catch (const std::exception& e) {  // tried again at the next tick
          if (!HandOverFailed) LogLine(std::string("HTTP: cannot start a thread (") + e.what() + ")");
          HandOverFailed = true;
        }
      }
      ++it;
    }
    if (!done.empty()) {  // joined without the lock, which they may still be leaving
      g.unlock();
      for (auto& t : done)
        if (t.joinable()) t.join();
      g.lock();
    }
  }
}

void TCore::EndThreads() {
  std::vector<std::thread> joinable;
  {
    std::lock_guard<std::mutex> g(Lock);
    Quit = true;
    Wake.notify_all();
    const auto now = TClock::now();
    for (auto& t : IOThreads) {
      if (t->State == TIOThreadState::InCommand || t->State == TIOThreadState::HandedOver) {
        // Held up in a command: it keeps the core alive and ends when the command returns.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->Since).count();
        LogLine("HTTP stop: abandoned the request \"" + (t->Command ? t->Command->RequestLine : std::string()) +
                "\" running for " + std::to_string(ms) + " ms");
        t->State = TIOThreadState::Abandoned;
        t->Thread.detach();
      } else if (t->Thread.joinable()) {
        joinable.push_back(std::move(t->Thread));
      }
    }
  }
  if (Watch.joinable()) Watch.join();
  for (auto& loop : Loops) {
    loop->Work.reset();
    loop->Io.stop();
  }
  for (auto& t : joinable) t.join();
}

// --- the server -----------------------------------------------------------------

THTTPServer::THTTPServer() = default;

THTTPServer::~THTTPServer() { Stop(); }

size_t THTTPServer::OpenConnections() const { return zCore ? zCore->Admissions.Open() : 0; }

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
  auto core = std::make_shared<TCore>(zLimits, ConnectionRoom(zLimits.MaxConnections));
  core->Handler = zOnCommandGet;
  core->CallerCheck = zCallerCheck;
  core->CallerRefusal = DoorAnswer("403 Forbidden", zCallerRefusal);
  core->Stats = zStats;
  unsigned threads = zLimits.IOThreads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned i = 0; i < threads; ++i) core->Loops.push_back(std::make_unique<TEventLoop>(*core));

  auto closeListeners = [&] {
    for (auto& l : core->Listeners) {
      beast::error_code ignore;
      l->Acceptor.close(ignore);
    }
  };
  // IPv4 first: it must work, and it settles the port when 0 was asked for.
  // IPv6 follows on the same port where the system has IPv6; a port that
  // another program holds for IPv6 fails the start as well.
  uint16_t port = zDefaultPort;
  for (const tcp family : {tcp::v4(), tcp::v6()}) {
    const bool v6 = family == tcp::v6();
    auto listener = std::make_unique<TListener>(*core->Loops[v6 ? 1 % threads : 0], family);
    auto& acc = listener->Acceptor;
    beast::error_code ec;
    acc.open(family, ec);
    if (!ec && v6) acc.set_option(asio::ip::v6_only(true), ec);
    if (!ec) PrepareHTTPListener(static_cast<std::uintptr_t>(acc.native_handle()));
    if (!ec) acc.bind(tcp::endpoint(family, port), ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port = acc.local_endpoint(ec).port();
    if (ec) {
      if (v6 && ec != asio::error::address_in_use && ec != asio::error::access_denied) {
        LogLine("HTTP: no IPv6 listener (" + ec.message() + ")");
        break;
      }
      closeListeners();
      throw EKCError("Could not bind socket. Address and port are already in use. (TCP port " +
                     std::to_string(zDefaultPort) + ": " + ec.message() + ")");
    }
    for (auto& loop : core->Loops) listener->Loops.push_back(loop.get());
    core->Listeners.push_back(std::move(listener));
  }
  zBoundPort = port;
  for (auto& l : core->Listeners) l->Accept();
  std::vector<std::thread> started;
  try {
    std::lock_guard<std::mutex> g(core->Lock);
    for (auto& loop : core->Loops) core->StartIOThread(*loop);
    core->Watch = std::thread(&TCore::WatchForHeldUpThreads, core.get());
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> g(core->Lock);
      core->Quit = true;
      for (auto& t : core->IOThreads) started.push_back(std::move(t->Thread));
    }
    for (auto& loop : core->Loops) loop->Io.stop();
    for (auto& t : started) t.join();  // outside the lock, which they may need on their way out
    closeListeners();
    throw EKCError(std::string("The HTTP server could not start its threads: ") + e.what());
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
  // request is read whole run its command and write their answer.
  for (auto& loop : core->Loops) asio::post(loop->Io, [l = loop.get()] { l->CloseUnread(); });
  if (!core->Admissions.WaitAllClosed(core->Limits.StopTimeout))
    LogLine("HTTP stop: " + std::to_string(core->Admissions.Open()) + " connection(s) still open after " +
            std::to_string(core->Limits.StopTimeout.count()) + " ms");
  core->EndThreads();
}
