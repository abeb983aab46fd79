#pragma once
// A small message channel over UDP. A datagram is a few text lines: the chat
// identifier, a command word and parameter lines. A channel sends such
// datagrams (to one host or as a broadcast) and listens on one UDP port for
// datagrams of its own chat identifier, which it hands to its receive handler
// on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "kcMainLoop.h"
#include "kcTools.h"

class TUDPchat;

// Called on the main thread for every accepted datagram. aParams lives only
// for the call.
using TUDPchatReceive = std::function<void(TUDPchat& Sender, const std::string& aFromIP, uint16_t aFromPort,
                                           const std::string& aCMD, const std::vector<std::string>& aParams)>;

// Raised when the channel cannot listen or send.
class EUDPchatError : public EKCError {
 public:
  using EKCError::EKCError;
};

class TUDPchat {
 public:
  // The size of the largest datagram accepted; larger ones are dropped whole.
  static constexpr std::size_t kReceiveBufferSize = 8192;

  // The listener starts inactive on aPort. aLoop nullptr: the process-wide
  // MainLoop, whose thread runs the receive handler.
  TUDPchat(std::string aUDPid, uint16_t aPort, TUDPchatReceive aUDPevent, TMainLoop* aLoop = nullptr);
  // Stops listening (a datagram still waiting for the main thread is dropped).
  ~TUDPchat();
  TUDPchat(const TUDPchat&) = delete;
  TUDPchat& operator=(const TUDPchat&) = delete;

  // Activating binds the listener to UDPport on every local IPv4 address and
  // raises EUDPchatError when that fails (the port in use, say). Setting the
  // current value changes nothing. Any thread; also from the receive handler.
  bool Active() const;
  void SetActive(bool aActive);
  std::string UDPid() const;
  void SetUDPid(std::string aUDPid);
  // Changing the port of an active channel rebinds it at once.
  uint16_t UDPport() const;
  void SetUDPport(uint16_t aPort);
  // The port the listener is bound to (useful after binding port 0); 0 when inactive.
  uint16_t LocalPort() const;
  TUDPchatReceive UDPevent() const;
  void SetUDPevent(TUDPchatReceive aUDPevent);
  // Where Broadcast sends; the limited broadcast address unless changed.
  std::string BroadcastAddress() const;
  void SetBroadcastAddress(std::string aAddress);

  // Sends one datagram to aHost (a name or an IPv4 address) on aPort, on the
  // caller's thread, active or not. aParams gets the identifier and the
  // command inserted at its top, as sent. Raises EUDPchatError when the host
  // cannot be resolved or the datagram cannot be sent.
  void Send(const std::string& aHost, uint16_t aPort, const std::string& aCMD, std::vector<std::string>& aParams);
  void Send(const std::string& aHost, uint16_t aPort, const std::string& aCMD, std::vector<std::string>&& aParams);
  // Send with the command "response" + aCMD.
  void Respond(const std::string& aHost, uint16_t aPort, const std::string& aCMD, std::vector<std::string>& aParams);
  void Respond(const std::string& aHost, uint16_t aPort, const std::string& aCMD,
               std::vector<std::string>&& aParams);
  // Sends one datagram to BroadcastAddress on aPort.
  void Broadcast(uint16_t aPort, const std::string& aCMD, std::vector<std::string>& aParams);
  void Broadcast(uint16_t aPort, const std::string& aCMD, std::vector<std::string>&& aParams);

  // The bytes of a datagram: aUDPid, aCMD and aParams as lines, each ended by
  // CR LF, taken through the ANSI code page and then to 7-bit ASCII ("?" for
  // every other character). aParams gets aUDPid and aCMD inserted at its top.
  static std::string BuildDatagram(const std::string& aUDPid, const std::string& aCMD,
                                   std::vector<std::string>& aParams);

  // What a received datagram holds, when it is one for aUDPid: identifier
  // (letter case ignored), a command, the sender's address and port (low 16
  // bits, not 0), then the parameter lines untrimmed.
  struct TMessage {
    std::string FromIP;
    uint16_t FromPort = 0;
    std::string CMD;
    std::vector<std::string> Params;
  };
  static std::optional<TMessage> ParseDatagram(const std::string& aUDPid, std::string_view aBytes);
  // Lines broken at CR LF, lone CR or lone LF; a break at the very end adds no
  // empty line.
  static std::vector<std::string> SplitLines(std::string_view aText);

 private:
  struct TListener;
  void StartListening();
  void StopListening();
  void Deliver(const std::string& aBytes);
  void SendTo(const std::string& aHost, uint16_t aPort, const std::string& aBytes, bool aBroadcast);

  TMainLoop& zLoop;
  mutable std::recursive_mutex zLock;  // the properties and the listener
  std::string zUDPid;
  uint16_t zPort;
  TUDPchatReceive zUDPevent;
  std::string zBroadcastAddress = "255.255.255.255";
  std::shared_ptr<TListener> zUDPserver;  // shared with its thread
  std::jthread zListenerThread;
  std::thread::id zDeliveringOn;  // the main thread while the handler runs
  std::shared_ptr<bool> zAlive = std::make_shared<bool>(true);  // false once destroyed

  std::mutex zSendLock;
  boost::asio::io_context zSendContext;
  boost::asio::ip::udp::socket zUDPclient;
};
