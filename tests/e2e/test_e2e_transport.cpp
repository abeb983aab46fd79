// The real service program under hostile and heavy use of its HTTP port:
// one peer holding hundreds of connections, a command stuck in the printer
// SDK, a process short of descriptors, and a stop in the middle of printing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "E2ESupport.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace e2e;

namespace {

// The service installed in a temporary folder with the simulated printer.
class TService {
 public:
  explicit TService(const std::string& aSimExtra = "") {
    fs::create_directories(zRoot.Path() / "app");
    fs::copy_file(KVBPAC_SVC_EXE, Exe());
    kctest::WriteFile(zRoot.Path() / "app" / "Sample.lbx", "template");
    kctest::WriteFile(zRoot.Path() / "sim.ini",
                      "[Printers]\n1=Label Printer A\n[Journal]\nFile=" + Journal().string() + "\n" + aSimExtra);
    zPort = FreeTcpPort();
    kctest::WriteFile(Data() / "Koravel" / "v8" / "Koravel.ini",
                      "[KVbpacSVC]\nPort=" + std::to_string(zPort) +
                          "\n\n[KVserver]\nPort=" + std::to_string(zKoravel.Port()) + "\n\n");
  }
  fs::path Exe() const { return zRoot.Path() / "app" / "KVbpacSVC"; }
  fs::path Data() const { return zRoot.Path() / "data"; }
  fs::path Journal() const { return zRoot.Path() / "journal.jsonl"; }
  fs::path Log() const { return Data() / "Koravel" / "v8" / "Log" / "KVbpacSVC.log"; }
  uint16_t Port() const { return zPort; }
  std::string Output() const { return ReadIfExists(zRoot.Path() / "output.txt"); }

  // Starts it (with at most aDescriptors open files when given) and waits for READY.
  bool Start(int aDescriptors = 0) {
    std::remove(Log().c_str());
    std::vector<std::string> args{Exe().string()};
    if (aDescriptors > 0)
      args = {"/bin/sh", "-c", "ulimit -n " + std::to_string(aDescriptors) + " && exec \"$0\"", Exe().string()};
    if (!zProgram.Start(args,
                        {"XDG_DATA_HOME=" + Data().string(), "XDG_CONFIG_HOME=" + (zRoot.Path() / "config").string(),
                         "KVBPAC_SIM=" + (zRoot.Path() / "sim.ini").string(), "KORAVEL_NO_EXTERNAL_IP=1",
                         "PATH=/usr/bin:/bin", "HOME=" + zRoot.Path().string()},
                        (zRoot.Path() / "output.txt").string()))
      return false;
    return WaitForText(Log(), "READY : listening on TCP port " + std::to_string(zPort));
  }
  bool Running() { return zProgram.Running(); }
  void Signal(int aSignal) { zProgram.Signal(aSignal); }
  int WaitExit(std::chrono::milliseconds aLimit) { return zProgram.WaitExit(aLimit); }

 private:
  kctest::TTempDir zRoot;
  TKoravelListener zKoravel;
  uint16_t zPort = 0;
  TChildProcess zProgram;
};

// The service's stop waits 10 s for running commands; this leaves room for the rest.
constexpr auto kStopBound = 15s;

}  // namespace

TEST(TransportEndToEnd, OnePeerHoldingConnectionsStallsNoOne) {
  TService svc;
  ASSERT_TRUE(svc.Start()) << svc.Output();
  std::vector<std::unique_ptr<TClient>> held;
  for (int i = 0; i < 200; ++i) held.push_back(std::make_unique<TClient>(svc.Port(), "127.0.0.2"));
  // Another address is answered at once.
  const THttpReply info = GetFrom(svc.Port(), "/info");
  EXPECT_EQ(info.Status, 200);
  EXPECT_NE(info.Body.find("Online  : YES"), std::string::npos) << info.Body;
  // Of the 200, the first 32 are kept (until their first byte is due) and
  // every further one refused at once.
  size_t refused = 0;
  std::vector<bool> done(held.size());
  for (int round = 0; round < 50 && refused < 168; ++round) {
    for (size_t i = 0; i < held.size(); ++i) {
      if (done[i]) continue;
      const std::string reply = held[i]->ReadAll(0ms);
      if (held[i]->ClosedByServer()) {
        done[i] = true;
        if (reply.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0) ++refused;
      }
    }
    if (refused < 168) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refused, 168u);
  EXPECT_EQ(std::count(done.begin(), done.end(), false), 32);
  // A 33rd connection of a peer that holds 32 is refused at once.
  TClient extra(svc.Port(), "127.0.0.2");
  EXPECT_EQ(extra.ReadAll(1s).rfind("HTTP/1.1 503", 0), 0u);
  held.clear();
  for (int i = 0; i < 100 && GetFrom(svc.Port(), "/info", "127.0.0.2").Status != 200; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(GetFrom(svc.Port(), "/info", "127.0.0.2").Status, 200);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.WaitExit(kStopBound), 0);
}

TEST(TransportEndToEnd, LabelStuckInThePrinterStallsNoOneAndStopStillEnds) {
  TService svc("[Delay]\nStartPrint=60000\n");
  ASSERT_TRUE(svc.Start()) << svc.Output();
  THttpReply stuck;
  std::thread label([&] { stuck = GetFrom(svc.Port(), "/label?lbx=Sample&lines=Stuck", "127.0.0.3"); });
  ASSERT_TRUE(WaitForText(svc.Journal(), "\"StartPrint\""));
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 50; ++i)
    clients.emplace_back([&, i] {
      const std::string from = "127.0.1." + std::to_string(1 + i % 10);
      if (GetFrom(svc.Port(), "/info", from.c_str()).Status == 200) ++answered;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 50);
  EXPECT_EQ(Count(kctest::ReadFile(svc.Journal()), "\"PrintOut\""), 0u);  // still in StartPrint

  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.WaitExit(kStopBound), 0);
  label.join();
  EXPECT_EQ(stuck.Status, 0);  // abandoned: the process ended without answering
  const std::string log = ReadIfExists(svc.Log());
  EXPECT_NE(log.find("abandoned the request \"GET /label?lbx=Sample&lines=Stuck HTTP/1.1\""), std::string::npos) << log;
  EXPECT_NE(log.find("\" Stopped"), std::string::npos) << log;
}

TEST(TransportEndToEnd, SurvivesRunningOutOfDescriptors) {
  // With 64 descriptors the connection cap, lowered to fit, refuses first;
  // with 40 accepting itself runs out of descriptors.
  for (const int limit : {64, 40}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    TService svc;
    ASSERT_TRUE(svc.Start(limit)) << svc.Output();
    {
      std::vector<std::unique_ptr<TClient>> many;
      for (int i = 0; i < 200; ++i) {
        const std::string from = "127.0.2." + std::to_string(1 + i % 50);
        many.push_back(std::make_unique<TClient>(svc.Port(), from.c_str()));
        many.back()->Send("GET /info HTTP/1.1\r\n");  // never finished
      }
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(svc.Running());
    }
    // Once they are gone the service answers as before.
    THttpReply after;
    for (int i = 0; i < 100 && after.Status != 200; ++i) {
      after = GetFrom(svc.Port(), "/label?lbx=Sample&lines=After");
      if (after.Status != 200) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(after.Status, 200);
    EXPECT_EQ(after.Body, "1 : Label sent to printer");
    EXPECT_TRUE(svc.Running());
    if (limit == 40) {
      const std::string log = ReadIfExists(svc.Log());
      EXPECT_EQ(Count(log, "HTTP: cannot accept connections for now"), 1u) << log;  // once per burst
    }
    svc.Signal(SIGTERM);
    EXPECT_EQ(svc.WaitExit(kStopBound), 0) << svc.Output();
  }
}

TEST(TransportEndToEnd, StopWhilePrintingLosesNoAnswer) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TService svc;
    ASSERT_TRUE(svc.Start()) << svc.Output();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, started{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i)
      clients.emplace_back([&, i] {
        for (int n = 0; !stop; ++n) {
          ++started;
          const auto r =
              GetFrom(svc.Port(), "/label?lbx=Sample&lines=C" + std::to_string(i) + "%20" + std::to_string(n));
          if (r.Body == "1 : Label sent to printer") ++sent;
          if (r.Status == 0 && !svc.Running()) break;  // refused: the service has gone
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 100 * run));
    svc.Signal(SIGTERM);
    EXPECT_EQ(svc.WaitExit(kStopBound), 0);
    stop = true;
    for (auto& t : clients) t.join();
    const size_t printed = Count(ReadIfExists(svc.Journal()), "\"PrintOut\"");
    EXPECT_GT(printed, 0u);
    EXPECT_EQ(printed, static_cast<size_t>(sent.load())) << "requests started: " << started;
  }
}
