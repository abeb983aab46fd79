#include "kcUDPchat.h"

#include "kcLists.h"

#include <array>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>

using boost::asio::ip::udp;

namespace {

std::string ToAsciiText(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (char32_t c : Utf8ToU32(aText)) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::string AsciiBytesToText(std::string_view aBytes) {
  std::string out(aBytes);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  }
  return out;
}

TMainLoop& LoopOrDefault(TMainLoop* aLoop) {
  if (!aLoop) aLoop = MainLoop;
  if (!aLoop) AssertFailure("TUDPchat needs a main loop", "kcUDPchat", __LINE__);
  return *aLoop;
}

}  // namespace

// The listening socket and its own io_context, run by the listener thread.
// The thread keeps its own reference, so the state outlives a channel that
// is freed from its own receive handler.
struct TUDPchat::TListener {
  boost::asio::io_context Context;
  udp::socket Socket{Context};
  // Room for the largest UDP datagram, so that no receive ever fails for a
  // datagram that does not fit (on Windows an immediate receive error also
  // takes a completion path that Wine does not support); datagrams longer
  // than kReceiveBufferSize are then dropped here.
  std::array<char, 65536> Buffer{};
  udp::endpoint From;
};

TUDPchat::TUDPchat(std::string aUDPid, uint16_t aPort, TUDPchatReceive aUDPevent, TMainLoop* aLoop)
    : zLoop(LoopOrDefault(aLoop)),
      zUDPid(std::move(aUDPid)),
      zPort(aPort),
      zUDPevent(std::move(aUDPevent)),
      zUDPclient(zSendContext) {
  zUDPclient.open(udp::v4());
}

TUDPchat::~TUDPchat() {
  *zAlive = false;
  StopListening();
}

bool TUDPchat::Active() const {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  return zUDPserver != nullptr;
}

void TUDPchat::SetActive(bool aActive) {
  if (aActive) StartListening();
  else StopListening();
}

std::string TUDPchat::UDPid() const {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  return zUDPid;
}

void TUDPchat::SetUDPid(std::string aUDPid) {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  zUDPid = std::move(aUDPid);
}

uint16_t TUDPchat::UDPport() const {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  return zPort;
}

void TUDPchat::SetUDPport(uint16_t aPort) {
  const bool wasActive = Active();
  StopListening();
  {
    std::lock_guard<std::recursive_mutex> lock(zLock);
    zPort = aPort;
  }
  if (wasActive) StartListening();
}

uint16_t TUDPchat::LocalPort() const {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  if (!zUDPserver) return 0;
  boost::system::error_code error;
  const auto endpoint = zUDPserver->Socket.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

TUDPchatReceive TUDPchat::UDPevent() const {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  return zUDPevent;
}

void TUDPchat::SetUDPevent(TUDPchatReceive aUDPevent) {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  zUDPevent = std::move(aUDPevent);
}

std::string TUDPchat::BroadcastAddress() const {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  return zBroadcastAddress;
}

void TUDPchat::SetBroadcastAddress(std::string aAddress) {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  zBroadcastAddress = std::move(aAddress);
}

void TUDPchat::StartListening() {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  if (zUDPserver) return;
  auto listener = std::make_shared<TListener>();
  try {
    listener->Socket.open(udp::v4());
    listener->Socket.bind(udp::endpoint(boost::asio::ip::address_v4::any(), zPort));
  } catch (const boost::system::system_error& e) {
    throw EUDPchatError("Cannot listen on UDP port " + std::to_string(zPort) + ": " + e.code().message());
  }

  // Receives one datagram at a time; each is handled on the main thread while
  // this thread waits, and a stop ends the wait. The handlers hold the state
  // by plain pointer: the thread's own reference keeps it alive while they run.
  TListener* state = listener.get();
  TMainLoop* loop = &zLoop;
  auto receive = std::make_shared<std::function<void(std::stop_token)>>();
  std::weak_ptr<std::function<void(std::stop_token)>> again = receive;
  *receive = [this, state, loop, again](std::stop_token aStop) {
    state->Socket.async_receive_from(
        boost::asio::buffer(state->Buffer), state->From,
        [this, state, loop, again, aStop](const boost::system::error_code& aError, std::size_t aSize) {
          if (aStop.stop_requested() || aError == boost::asio::error::operation_aborted) return;
          // An oversized datagram is dropped whole.
          if (!aError && aSize <= kReceiveBufferSize) {
            const std::string bytes(state->Buffer.data(), aSize);
            try {
              loop->RunOnMainThread([this, &bytes] { Deliver(bytes); }, aStop);
            } catch (...) {
              // The loop stopped or the channel is closing: the datagram is dropped.
            }
          }
          // The channel may be gone now; only the stop token tells.
          if (aStop.stop_requested()) return;
          if (auto next = again.lock()) (*next)(aStop);
        });
  };
  zListenerThread = std::jthread([listener, receive](std::stop_token aStop) {
    (*receive)(aStop);
    listener->Context.run();
  });
  zUDPserver = std::move(listener);
}

void TUDPchat::StopListening() {
  std::shared_ptr<TListener> listener;
  std::jthread thread;
  bool fromHandler;
  {
    std::lock_guard<std::recursive_mutex> lock(zLock);
    if (!zUDPserver) return;
    listener = std::move(zUDPserver);
    thread = std::move(zListenerThread);
    fromHandler = zDeliveringOn == std::this_thread::get_id();
  }
  thread.request_stop();
  listener->Context.stop();
  // Called from the receive handler, the listener thread is waiting for this
  // very call to end: it finishes on its own once the handler returns.
  if (fromHandler) thread.detach();
  else thread.join();
  // Free the port at once. A detached thread is waiting for the main thread
  // and touches the socket no more.
  boost::system::error_code ignored;
  listener->Socket.close(ignored);
}

void TUDPchat::Deliver(const std::string& aBytes) {
  TUDPchatReceive handler;
  std::optional<TMessage> message;
  {
    std::lock_guard<std::recursive_mutex> lock(zLock);
    handler = zUDPevent;
    message = ParseDatagram(zUDPid, aBytes);
  }
  if (!handler || !message) return;
  const std::shared_ptr<bool> alive = zAlive;
  {
    std::lock_guard<std::recursive_mutex> lock(zLock);
    zDeliveringOn = std::this_thread::get_id();
  }
  try {
    handler(*this, message->FromIP, message->FromPort, message->CMD, message->Params);
  } catch (...) {
    // A failing handler ends the handling of this datagram only.
  }
  if (!*alive) return;  // the handler freed the channel
  std::lock_guard<std::recursive_mutex> lock(zLock);
  zDeliveringOn = std::thread::id();
}

std::vector<std::string> TUDPchat::SplitLines(std::string_view aText) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] != '\r' && aText[i] != '\n') continue;
    lines.emplace_back(aText.substr(start, i - start));
    if (aText[i] == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < aText.size()) lines.emplace_back(aText.substr(start));
  return lines;
}

std::string TUDPchat::BuildDatagram(const std::string& aUDPid, const std::string& aCMD,
                                    std::vector<std::string>& aParams) {
  aParams.insert(aParams.begin(), aCMD);
  aParams.insert(aParams.begin(), aUDPid);
  return ToAsciiText(AnsiToUtf8(Utf8ToAnsi(LinesText(aParams))));
}

std::optional<TUDPchat::TMessage> TUDPchat::ParseDatagram(const std::string& aUDPid, std::string_view aBytes) {
  std::vector<std::string> lines = SplitLines(AsciiBytesToText(aBytes));
  if (lines.size() < 4) return std::nullopt;
  TMessage message;
  message.CMD = Trim(lines[1]);
  message.FromIP = Trim(lines[2]);
  message.FromPort = static_cast<uint16_t>(StrToIntDef(Trim(lines[3]), 0) & 0xFFFF);
  if (!SameText(Trim(lines[0]), aUDPid) || message.CMD.empty() || message.FromPort == 0) return std::nullopt;
  message.Params.assign(std::make_move_iterator(lines.begin() + 4), std::make_move_iterator(lines.end()));
  return message;
}

void TUDPchat::SendTo(const std::string& aHost, uint16_t aPort, const std::string& aBytes, bool aBroadcast) {
  std::lock_guard<std::mutex> lock(zSendLock);
  udp::endpoint target;
  try {
    udp::resolver resolver(zSendContext);
    const auto results = resolver.resolve(udp::v4(), aHost, std::to_string(aPort));
    if (results.empty()) throw EUDPchatError("Cannot resolve host \"" + aHost + "\"");
    target = results.begin()->endpoint();
  } catch (const boost::system::system_error& e) {
    throw EUDPchatError("Cannot resolve host \"" + aHost + "\": " + e.code().message());
  }
  try {
    zUDPclient.set_option(boost::asio::socket_base::broadcast(aBroadcast));
    zUDPclient.send_to(boost::asio::buffer(aBytes), target);
  } catch (const boost::system::system_error& e) {
    throw EUDPchatError("Cannot send to " + aHost + ":" + std::to_string(aPort) + ": " + e.code().message());
  }
}

void TUDPchat::Send(const std::string& aHost, uint16_t aPort, const std::string& aCMD,
                    std::vector<std::string>& aParams) {
  SendTo(aHost, aPort, BuildDatagram(UDPid(), aCMD, aParams), false);
}

void TUDPchat::Send(const std::string& aHost, uint16_t aPort, const std::string& aCMD,
                    std::vector<std::string>&& aParams) {
  Send(aHost, aPort, aCMD, aParams);
}

void TUDPchat::Respond(const std::string& aHost, uint16_t aPort, const std::string& aCMD,
                       std::vector<std::string>& aParams) {
  Send(aHost, aPort, "response" + aCMD, aParams);
}

void TUDPchat::Respond(const std::string& aHost, uint16_t aPort, const std::string& aCMD,
                       std::vector<std::string>&& aParams) {
  Respond(aHost, aPort, aCMD, aParams);
}

void TUDPchat::Broadcast(uint16_t aPort, const std::string& aCMD, std::vector<std::string>& aParams) {
  SendTo(BroadcastAddress(), aPort, BuildDatagram(UDPid(), aCMD, aParams), true);
}

void TUDPchat::Broadcast(uint16_t aPort, const std::string& aCMD, std::vector<std::string>&& aParams) {
  Broadcast(aPort, aCMD, aParams);
}
