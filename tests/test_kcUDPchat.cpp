/*
 * Tests the UDP chat channel in two layers: the static helpers that build, split and parse its
 * line-based datagrams, and live channels that talk over loopback. The live channels deliver
 * through a TMainLoop that the test drives itself. A datagram is a list of lines: identifier,
 * command, sender IP and sender port, then parameters. A listener drops any datagram that names
 * another identifier or lacks a valid port. Handlers are dispatched through the loop, so each live
 * test sends first and then waits with RunUntil or RunFor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kcUDPchat.h"

namespace {

constexpr int kPatience = 10000;  // ms; an upper bound for waits, never a measurement
using TLines = std::vector<std::string>;

// Brackets each line so that empty lines stay visible in a failure trace.
std::string Join(const TLines& aLines) {
  std::string out;
  for (const auto& l : aLines) out += "[" + l + "]";
  return out;
}

TEST(UDPchatDatagram, BuildsLinesEndedByCrLfAndExtendsTheCallersList) {
  // BuildDatagram inserts the identifier and command in front of the parameters in the caller's
  // own list, so the vector is changed. It ends every line, the last included, with CR LF.
  TLines params{"kind=bPAC_printer", "port=17002"};
  EXPECT_EQ(TUDPchat::BuildDatagram("Koravel", "register", params),
            "Koravel\r\nregister\r\nkind=bPAC_printer\r\nport=17002\r\n");
  EXPECT_EQ(params, (TLines{"Koravel", "register", "kind=bPAC_printer", "port=17002"}));

  TLines none;
  EXPECT_EQ(TUDPchat::BuildDatagram("id", "ping", none), "id\r\nping\r\n");
  // Whatever the code page makes of it, nothing outside 7-bit ASCII is sent.
  TLines accented{"caf\xC3\xA9", "\xE2\x82\xAC 5"};
  // Each character outside ASCII becomes a single '?' whatever its byte length, so both multi-byte
  // sequences shrink to one '?' each.
  EXPECT_EQ(TUDPchat::BuildDatagram("id", "x", accented), "id\r\nx\r\ncaf?\r\n? 5\r\n");
}

TEST(UDPchatDatagram, SplitsLinesAtEveryKindOfBreak) {
  const struct {
    const char* Text;
    TLines Lines;
  } cases[] = {
      {"", {}},
      {"\r\n", {""}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\nc", {"a", "b", "c"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\n\r\nb\n\n", {"a", "", "b", ""}},
  };
  // A CR LF pair is one break, but a lone CR or LF counts on its own, so LF then CR leaves an
  // empty line between. A final break adds no empty line, and empty text gives no lines at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(TUDPchat::SplitLines(c.Text)));
    EXPECT_EQ(TUDPchat::SplitLines(c.Text), c.Lines);
  }
}

TEST(UDPchatDatagram, AcceptsOnlyDatagramsForItsIdentifierWithCommandAndPort) {
  const struct {
    const char* Name;
    std::string Bytes;
    bool Accepted;
    std::string CMD, IP;
    uint16_t Port;
    TLines Params;
  } cases[] = {
      {"other case, trimmed", " kORAVEL \r\n ping \r\n 10.0.0.5 \r\n 4000 \r\n a \r\nb", true, "ping", "10.0.0.5",
       4000, {" a ", "b"}},
      {"exactly four lines", "Koravel\r\nping\r\n127.0.0.1\r\n1\r\n", true, "ping", "127.0.0.1", 1, {}},
      {"port 65537 is port 1", "Koravel\nping\n127.0.0.1\n65537\n", true, "ping", "127.0.0.1", 1, {}},
      {"bytes outside ASCII", "Koravel\rping\r127.0.0.1\r9\rcaf\xC3\xA9", true, "ping", "127.0.0.1", 9, {"caf??"}},
      {"port 0", "Koravel\r\nping\r\n127.0.0.1\r\n0\r\n", false, "", "", 0, {}},
      {"port 65536", "Koravel\r\nping\r\n127.0.0.1\r\n65536\r\n", false, "", "", 0, {}},
      {"port not a number", "Koravel\r\nping\r\n127.0.0.1\r\nport\r\n", false, "", "", 0, {}},
      {"empty command", "Koravel\r\n \r\n127.0.0.1\r\n5\r\n", false, "", "", 0, {}},
      {"foreign identifier", "Other\r\nping\r\n127.0.0.1\r\n5\r\n", false, "", "", 0, {}},
      {"three lines", "Koravel\r\nping\r\n127.0.0.1\r\n", false, "", "", 0, {}},
      {"empty", "", false, "", "", 0, {}},
  };
  // An accepted datagram needs at least four lines. Identifier and command are trimmed and the
  // identifier is compared without case, while parameters after the fourth line keep their blanks.
  // The port wraps to 16 bits, so 65537 becomes 1 and is kept, while 65536 becomes 0 and is
  // refused. Outside ASCII this side turns each byte into '?', so a two-byte character yields two.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto message = TUDPchat::ParseDatagram("Koravel", c.Bytes);
    ASSERT_EQ(message.has_value(), c.Accepted);
    if (!message) continue;
    EXPECT_EQ(message->CMD, c.CMD);
    EXPECT_EQ(message->FromIP, c.IP);
    EXPECT_EQ(message->FromPort, c.Port);
    EXPECT_EQ(message->Params, c.Params);
  }
}

// One handler call as the fixture records it. OnMainThread notes whether the loop reported its own
// thread during the call.
struct TReceived {
  std::string IP, CMD;
  uint16_t Port = 0;
  TLines Params;
  bool OnMainThread = false;
};

// A listening channel on a free loopback port and a second one to send from,
// both on a private main loop that the test runs.
class UDPchatLoopback : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which LocalPort reports once the channel is active.
  // The sender spells the identifier in lower case and is still accepted, since identifiers
  // compare without case. Its null handler means it only sends.
  void SetUp() override {
    zListener = std::make_unique<TUDPchat>(
        "Koravel", 0,
        [this](TUDPchat&, const std::string& aIP, uint16_t aPort, const std::string& aCMD, const TLines& aParams) {
          zReceived.push_back({aIP, aCMD, aPort, aParams, zLoop.IsMainThread()});
          // The record is pushed before the throw, so the failing call is still counted while the
          // test checks that reception goes on.
          if (aCMD == "fail") throw EKCError("handler failed");
        },
        &zLoop);
    zListener->SetActive(true);
    zPort = zListener->LocalPort();
    ASSERT_NE(zPort, 0);
    zSender = std::make_unique<TUDPchat>("koravel", 0, nullptr, &zLoop);
  }

  // Pumps the loop until at least aCount calls have arrived, and returns false if kPatience runs
  // out first.
  bool WaitFor(std::size_t aCount) {
    return zLoop.RunUntil([&] { return zReceived.size() >= aCount; }, kPatience);
  }

  TMainLoop zLoop;
  std::unique_ptr<TUDPchat> zListener;
  std::unique_ptr<TUDPchat> zSender;
  uint16_t zPort = 0;
  std::vector<TReceived> zReceived;
};

TEST_F(UDPchatLoopback, DatagramsReachTheHandlerOnTheMainThreadInOrder) {
  TLines params{"127.0.0.1", "5000", "kind=bPAC_printer"};
  zSender->Send("127.0.0.1", zPort, "register", params);
  // Respond prefixes the command with "response" and accepts a host name, here localhost.
  zSender->Respond("localhost", zPort, "ping", TLines{"127.0.0.1", "5001"});
  zSender->Send("127.0.0.1", zPort, "fail", TLines{"127.0.0.1", "5002"});
  // Dropped: a foreign identifier, and one byte over the receive buffer.
  TUDPchat other("other", 0, nullptr, &zLoop);
  other.Send("127.0.0.1", zPort, "register", TLines{"127.0.0.1", "5003"});
  // The identifier, command and line breaks push a parameter of kReceiveBufferSize bytes past the
  // buffer, so this datagram is dropped.
  zSender->Send("127.0.0.1", zPort, "big", TLines{"127.0.0.1", "5004", std::string(TUDPchat::kReceiveBufferSize, 'x')});
  // The handler's failure above does not stop the listener.
  zSender->Send("127.0.0.1", zPort, "last", TLines{"127.0.0.1", "5005"});

  ASSERT_TRUE(WaitFor(4));
  // A short extra run after the fourth call gives any wrongly accepted datagram time to arrive,
  // which makes the exact count of four meaningful.
  zLoop.RunFor(20);
  ASSERT_EQ(zReceived.size(), 4u);
  EXPECT_EQ(zReceived[0].CMD, "register");
  EXPECT_EQ(zReceived[0].IP, "127.0.0.1");
  EXPECT_EQ(zReceived[0].Port, 5000);
  EXPECT_EQ(zReceived[0].Params, TLines{"kind=bPAC_printer"});
  EXPECT_EQ(zReceived[1].CMD, "responseping");
  EXPECT_EQ(zReceived[2].CMD, "fail");
  EXPECT_EQ(zReceived[3].CMD, "last");
  for (const auto& r : zReceived) EXPECT_TRUE(r.OnMainThread);
}

TEST_F(UDPchatLoopback, APortInUseRaisesToTheCodeThatActivates) {
  // Binding the port the fixture's listener holds fails inside SetActive, which throws to the
  // caller and leaves the channel inactive.
  TUDPchat second("Koravel", zPort, nullptr, &zLoop);
  EXPECT_THROW(second.SetActive(true), EUDPchatError);
  EXPECT_FALSE(second.Active());

  TUDPchat moving("Koravel", 0, nullptr, &zLoop);
  moving.SetActive(true);
  // Moving an active channel onto a busy port throws and leaves it inactive, yet the new port
  // number is kept.
  EXPECT_THROW(moving.SetUDPport(zPort), EUDPchatError);
  EXPECT_FALSE(moving.Active());
  EXPECT_EQ(moving.UDPport(), zPort);
}

TEST_F(UDPchatLoopback, ChangingThePortKeepsTheActiveState) {
  // Find a free port, then move the active listener onto it.
  uint16_t freePort;
  {
    // The probe releases its port when it leaves this scope, so the port can be taken by the move
    // below.
    TUDPchat probe("x", 0, nullptr, &zLoop);
    probe.SetActive(true);
    freePort = probe.LocalPort();
  }
  // Changing the port of an active channel rebinds at once and keeps it active.
  zListener->SetUDPport(freePort);
  EXPECT_TRUE(zListener->Active());
  EXPECT_EQ(zListener->LocalPort(), freePort);
  zSender->Send("127.0.0.1", freePort, "moved", TLines{"127.0.0.1", "1"});
  ASSERT_TRUE(WaitFor(1));
  EXPECT_EQ(zReceived[0].CMD, "moved");

  zListener->SetActive(false);
  // On an inactive channel the port is only stored: nothing is bound and LocalPort reads 0.
  zListener->SetUDPport(zPort);
  EXPECT_FALSE(zListener->Active());
  EXPECT_EQ(zListener->LocalPort(), 0);
  EXPECT_EQ(zListener->UDPport(), zPort);
}

// The handler may switch its own channel off, or free it, without a hang.
TEST_F(UDPchatLoopback, TheHandlerMayDeactivateOrFreeItsChannel) {
  // The replacement handler runs inside the listener's own dispatch, so switching the channel off
  // or destroying it from there must return without waiting on itself.
  zListener->SetUDPevent([this](TUDPchat& aSender, const std::string&, uint16_t, const std::string& aCMD,
                                const TLines&) {
    zReceived.push_back({"", aCMD, 0, {}, true});
    if (aCMD == "off") aSender.SetActive(false);
    if (aCMD == "free") zListener.reset();
  });
  zSender->Send("127.0.0.1", zPort, "off", TLines{"127.0.0.1", "1"});
  ASSERT_TRUE(WaitFor(1));
  EXPECT_FALSE(zListener->Active());

  zListener->SetUDPport(zPort);
  // Reopening the same port right after the handler switched the channel off shows that the socket
  // was closed at once.
  zListener->SetActive(true);  // the port was released at once
  zSender->Send("127.0.0.1", zPort, "free", TLines{"127.0.0.1", "1"});
  ASSERT_TRUE(WaitFor(2));
  EXPECT_EQ(zListener, nullptr);
}

// A stopped main loop must not leave the listener hanging on shutdown.
TEST_F(UDPchatLoopback, ShutdownWithAStoppedLoopDoesNotHang) {
  // With the loop stopped, the late datagram may arrive but is never dispatched. The sleep gives
  // it time before the listener is destroyed.
  zLoop.Stop();
  zSender->Send("127.0.0.1", zPort, "late", TLines{"127.0.0.1", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  zListener.reset();
  EXPECT_TRUE(zReceived.empty());
}

TEST_F(UDPchatLoopback, BroadcastReachesTheLoopbackNetwork) {
  // The default broadcast address is the all-ones address, and the sender is pointed at the
  // loopback network's broadcast address instead. A system that refuses to send or deliver
  // loopback broadcasts skips the test rather than failing it.
  zSender->SetBroadcastAddress("127.255.255.255");
  EXPECT_EQ(TUDPchat("x", 0, nullptr, &zLoop).BroadcastAddress(), "255.255.255.255");
  try {
    zSender->Broadcast(zPort, "hello", TLines{"127.0.0.1", "7"});
  } catch (const EUDPchatError& e) {
    GTEST_SKIP() << "no loopback broadcast on this system: " << e.what();
  }
  if (!WaitFor(1)) GTEST_SKIP() << "loopback broadcasts are not delivered on this system";
  EXPECT_EQ(zReceived[0].CMD, "hello");
  EXPECT_EQ(zReceived[0].Port, 7);
}

}  // namespace
