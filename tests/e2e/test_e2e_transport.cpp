// The real service program under hostile and heavy use of its HTTP port:
// crowds of slow peers, callers outside the list, a printer that hangs, a
// process short of descriptors, a program that wants the port too, and a stop
// in the middle of printing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <functional>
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
  // aSimExtra: more of the simulated SDK's settings; aIniExtra: more of the service's.
  explicit TService(const std::string& aSimExtra = "", const std::string& aIniExtra = "") {
    fs::create_directories(zRoot.Path() / "app");
    fs::copy_file(KVBPAC_SVC_EXE, Exe());
    kctest::WriteFile(zRoot.Path() / "app" / "Sample.lbx", "template");
    kctest::WriteFile(zRoot.Path() / "sim.ini",
                      "[Printers]\n1=Label Printer A\n[Journal]\nFile=" + Journal().string() + "\n" + aSimExtra);
    zPort = FreeTcpPort();
    kctest::WriteFile(Data() / "Koravel" / "v8" / "Koravel.ini",
                      "[KVbpacSVC]\nPort=" + std::to_string(zPort) + "\n" + aIniExtra +
                          "\n[KVserver]\nPort=" + std::to_string(zKoravel.Port()) + "\n\n");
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
  pid_t Pid() const { return zProgram.Pid(); }

 private:
  kctest::TTempDir zRoot;
  TKoravelListener zKoravel;
  uint16_t zPort = 0;
  TChildProcess zProgram;
};

// The service's stop waits 10 s for running commands; this leaves room for the rest.
constexpr auto kStopBound = 15s;

// A plain TCP client of any address family, for IPv6 and bare bytes.
class TRawClient {
 public:
  TRawClient(const char* aTo, uint16_t aPort, const char* aFrom = nullptr) {
    const auto to = asio::ip::make_address(aTo);
    zSocket.open(to.is_v6() ? tcp::v6() : tcp::v4(), zError);
    if (!zError && aFrom) zSocket.bind(tcp::endpoint(asio::ip::make_address(aFrom), 0), zError);
    if (!zError) zSocket.connect(tcp::endpoint(to, aPort), zError);
  }
  bool Connected() const { return !zError; }
  bool Send(const std::string& aBytes) {
    if (!zError) asio::write(zSocket, asio::buffer(aBytes), zError);
    return !zError;
  }
  // The status of the answer; 0 when none came within aLimit.
  int Status(std::chrono::milliseconds aLimit = 10s) {
    zSocket.non_blocking(true, zError);
    std::string all;
    const auto until = std::chrono::steady_clock::now() + aLimit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{zSocket.native_handle(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      boost::system::error_code ec;
      const size_t n = zSocket.read_some(asio::buffer(buf), ec);
      if (ec) break;
      all.append(buf, n);
    }
    Answer = all;
    return all.rfind("HTTP/1.1 ", 0) == 0 && all.size() > 12 ? std::stoi(all.substr(9, 3)) : 0;
  }
  std::string Answer;

 private:
  asio::io_context zIo;
  tcp::socket zSocket{zIo};
  boost::system::error_code zError;
};

int StatusOf(const char* aTo, uint16_t aPort, const std::string& aTarget, const char* aFrom = nullptr) {
  TRawClient c(aTo, aPort, aFrom);
  if (!c.Send("GET " + aTarget + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) return 0;
  return c.Status();
}

// A sample of the service's metrics; -1 when absent.
double Metric(uint16_t aPort, const std::string& aSample) {
  const std::string text = GetFrom(aPort, "/metrics").Body;
  const size_t at = text.find("\n" + aSample + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + aSample.size() + 2));
}

// Runs aBody on a thread of its own in a private network namespace, with
// loopback up and the addresses aAddresses on it as well. Empty when done,
// else why it could not be made.
std::string InPrivateNetwork(const std::vector<std::string>& aAddresses, const std::function<void()>& aBody) {
  std::string why;
  std::thread inside([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    // Commands forked from this thread share its namespace.
    std::string command = "ip link set lo up";
    for (const std::string& a : aAddresses) command += " && ip addr add " + a + " dev lo";
    if (std::system((command + " 2>/dev/null").c_str()) != 0) {
      why = "cannot set up the addresses";
      return;
    }
    aBody();
  });
  inside.join();
  return why;
}

// Raises this process's descriptor limit as far as allowed.
void RaiseDescriptorLimit() {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  setrlimit(RLIMIT_NOFILE, &l);
}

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
  // Of the 200, 32 are kept (until their first byte is due): each newcomer
  // made room by closing the one that had waited longest.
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
  // A client of that address is served all the same.
  EXPECT_EQ(GetFrom(svc.Port(), "/info", "127.0.0.2").Status, 200);
  held.clear();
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

// Printer work has its own budget: labels held up in the printer take their
// share and no more, and monitoring stays answered even while the SDK hangs.
TEST(TransportEndToEnd, StuckPrinterLeavesEverythingElseAnswered) {
  constexpr int kLabels = 128, kPrinterBudget = 16;
  TService svc("[Delay]\nStartPrint=600000\n");
  ASSERT_TRUE(svc.Start()) << svc.Output();
  std::vector<std::unique_ptr<TClient>> labels;
  for (int i = 0; i < kLabels; ++i) {
    const std::string from = "127.0.4." + std::to_string(1 + i % 100);
    labels.push_back(std::make_unique<TClient>(svc.Port(), from.c_str()));
    labels.back()->Send("GET /label?lbx=Sample&lines=L" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  for (int i = 0; i < 500 && Count(ReadIfExists(svc.Journal()), "\"StartPrint\"") < kPrinterBudget; ++i)
    std::this_thread::sleep_for(20ms);
  // Everything that does not print is answered (a generous limit that only catches a hang).
  for (const char* target : {"/info", "/metrics", "/settingget?p=Name", "/lbxlist", "/label?lbx=Missing&lines=x"}) {
    SCOPED_TRACE(target);
    TClient c(svc.Port(), "127.0.0.1");
    c.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(c.ReadAll(5s).rfind("HTTP/1.1 200", 0), 0u);
  }
  // The labels beyond the budget were told to come back later. Wait until the
  // service has answered them all (a busy machine may still be reading some),
  // so a short read per client only skips the ones held in the printer.
  for (int i = 0; i < 500 && Metric(svc.Port(), "kvbpac_http_connections_refused_total{reason=\"printer_queue\"}") <
                                 kLabels - kPrinterBudget;
       ++i)
    std::this_thread::sleep_for(20ms);
  size_t later = 0;
  for (auto& l : labels) {
    const std::string a = l->ReadAll(200ms);
    if (a.rfind("HTTP/1.1 503", 0) == 0 && a.find("\r\nRetry-After: ") != std::string::npos) ++later;
  }
  EXPECT_EQ(later, static_cast<size_t>(kLabels - kPrinterBudget));
  EXPECT_EQ(Metric(svc.Port(), "kvbpac_http_connections_refused_total{reason=\"printer_queue\"}"),
            kLabels - kPrinterBudget);
  EXPECT_EQ(Metric(svc.Port(), "kvbpac_http_connections_refused_total{reason=\"command_cap\"}"), 0);
  // A preview that would ask the printer for its resolution waits its turn
  // like a label; one at a given resolution never asks the printer.
  EXPECT_EQ(GetFrom(svc.Port(), "/preview?lbx=Sample&lines=x").Status, 503);
  EXPECT_EQ(GetFrom(svc.Port(), "/preview?lbx=Sample&lines=x&dpi=300").Status, 501);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.WaitExit(kStopBound), 0);
}

TEST(TransportEndToEnd, InfoAnswersWhileThePrinterSDKHangs) {
  TService svc("[Delay]\nIsPrinterOnline=600000\n");
  ASSERT_TRUE(svc.Start()) << svc.Output();
  for (int i = 0; i < 3; ++i) {  // the first waits a moment, the others not even that
    const THttpReply info = GetFrom(svc.Port(), "/info");
    EXPECT_EQ(info.Status, 200);
    EXPECT_NE(info.Body.find("State   : the printer does not answer"), std::string::npos) << info.Body;
  }
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.WaitExit(kStopBound), 0);
}

// Connections that wait for their request make room for newcomers: a crowd of
// slow peers over the global cap, and one address reopening idle sockets as
// fast as it can, lock out no one.
TEST(TransportEndToEnd, SlowCrowdsMakeRoomForRealClients) {
  RaiseDescriptorLimit();
  TService svc;
  ASSERT_TRUE(svc.Start()) << svc.Output();
  {
    // 130 addresses x 32: a whole head, then one byte of a long body.
    std::vector<std::unique_ptr<TClient>> crowd;
    for (int a = 0; a < 130; ++a)
      for (int i = 0; i < 32; ++i) {
        const std::string from = "127.1." + std::to_string(a / 100) + "." + std::to_string(1 + a % 100);
        crowd.push_back(std::make_unique<TClient>(svc.Port(), from.c_str()));
        crowd.back()->Send("POST /label HTTP/1.1\r\nContent-Length: 1000\r\n\r\nx");
      }
    // Once all are accepted, the newest 64 have closed the oldest.
    for (int i = 0; i < 200; ++i) {
      const double m = Metric(svc.Port(), "kvbpac_http_connections_refused_total{reason=\"made_room\"}");
      if (m >= 64) break;
      std::this_thread::sleep_for(50ms);
    }
    int served = 0;
    for (int i = 0; i < 20; ++i) {
      const int status = GetFrom(svc.Port(), "/info").Status;
      EXPECT_EQ(status, 200);
      served += status == 200;
    }
    EXPECT_EQ(served, 20);
    EXPECT_GE(Metric(svc.Port(), "kvbpac_http_connections_refused_total{reason=\"made_room\"}"), 64);
  }
  {
    // 32 idle sockets of one address, each reopened as soon as it is closed.
    std::atomic<bool> stop{false};
    std::thread attacker([&] {
      std::vector<std::unique_ptr<TClient>> idle(32);
      while (!stop)
        for (auto& c : idle) {
          if (c && !c->ClosedByServer()) c->ReadAll(0ms);
          if (!c || c->ClosedByServer()) c = std::make_unique<TClient>(svc.Port(), "127.0.0.9");
        }
    });
    std::this_thread::sleep_for(300ms);
    int served = 0;
    for (int i = 0; i < 20; ++i) served += GetFrom(svc.Port(), "/info", "127.0.0.9").Status == 200;
    stop = true;
    attacker.join();
    EXPECT_EQ(served, 20);
  }
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.WaitExit(kStopBound), 0);
}

// AllowFrom applies at the door, over both address families: outsiders get
// 403 at once and hold no place; listed and loopback callers are served.
TEST(TransportEndToEnd, CallersOutsideTheListAreTurnedAwayAtTheDoor) {
  std::vector<std::string> addresses{"10.77.0.100/32", "fd00::100/128", "fd00::1/128"};
  for (int i = 1; i <= 6; ++i) addresses.push_back("10.77.0." + std::to_string(i) + "/32");
  const std::string skip = InPrivateNetwork(addresses, [] {
    TService svc("", "AllowFrom=10.77.0.100, fd00::100\n");
    ASSERT_TRUE(svc.Start()) << svc.Output();
    const uint16_t port = svc.Port();
    // Six outsiders try to hold 32 idle connections each, and one of IPv6.
    std::vector<std::unique_ptr<TRawClient>> outsiders;
    for (int i = 1; i <= 6; ++i)
      for (int n = 0; n < 32; ++n) {
        const std::string from = "10.77.0." + std::to_string(i);
        outsiders.push_back(std::make_unique<TRawClient>("10.77.0.100", port, from.c_str()));
      }
    outsiders.push_back(std::make_unique<TRawClient>("fd00::100", port, "fd00::1"));
    for (auto& o : outsiders) {
      EXPECT_EQ(o->Status(5s), 403);
      EXPECT_EQ(kctest::HttpBody(o->Answer), "Forbidden : caller not allowed");
    }
    EXPECT_EQ(StatusOf("127.0.0.1", port, "/info"), 200);
    EXPECT_EQ(StatusOf("::1", port, "/info"), 200);
    EXPECT_EQ(StatusOf("10.77.0.100", port, "/info", "10.77.0.100"), 200);
    // A listed IPv6 address under its cap: 40 idle of its own make room for its request.
    std::vector<std::unique_ptr<TRawClient>> idle;
    for (int n = 0; n < 40; ++n) idle.push_back(std::make_unique<TRawClient>("fd00::100", port, "fd00::100"));
    EXPECT_EQ(StatusOf("fd00::100", port, "/info", "fd00::100"), 200);
    EXPECT_EQ(Metric(port, "kvbpac_http_connections_refused_total{reason=\"caller\"}"), 6 * 32 + 1);
    EXPECT_EQ(Metric(port, "kvbpac_http_requests_forbidden_total{reason=\"caller\"}"), 6 * 32 + 1);
    svc.Signal(SIGTERM);
    EXPECT_EQ(svc.WaitExit(kStopBound), 0);
  });
  if (!skip.empty()) GTEST_SKIP() << "no private network namespace here (" << skip << ")";
}

// While the service runs no other program can bind its port, in either
// family, not even one that asks to share it.
TEST(TransportEndToEnd, NoOtherProgramCanTakeThePort) {
  TService svc;
  ASSERT_TRUE(svc.Start()) << svc.Output();
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const pid_t child = fork();
    if (child == 0) {  // a second process of the same user
      const int fd = socket(family, SOCK_STREAM, 0);
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      sockaddr_storage any{};
      socklen_t size = sizeof(sockaddr_in);
      if (family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(any) = sockaddr_in{AF_INET, htons(svc.Port()), {INADDR_ANY}, {}};
      } else {
        auto& six = reinterpret_cast<sockaddr_in6&>(any);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(svc.Port());
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        size = sizeof six;
      }
      const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&any), size) == 0 && listen(fd, 8) == 0;
      _exit(bound ? 1 : errno == EADDRINUSE ? 0 : 2);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
  }
  EXPECT_EQ(StatusOf("::1", svc.Port(), "/info"), 200);
  EXPECT_EQ(StatusOf("127.0.0.1", svc.Port(), "/info"), 200);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.WaitExit(kStopBound), 0);
}

// A head over 8 KiB of many small headers gets 431 however it is split up;
// a label of many empty items is printed with the words alone.
TEST(TransportEndToEnd, LimitsHoldWhateverTheInput) {
  TService svc;
  ASSERT_TRUE(svc.Start()) << svc.Output();
  std::string head = "GET /info HTTP/1.1\r\n";
  for (int i = 0; head.size() < 12000; ++i) head += "X-H" + std::to_string(i) + ": v\r\n";
  head += "\r\n";
  for (const size_t piece : {size_t{1024}, size_t{8192}, head.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    TClient c(svc.Port(), "127.0.0.1");
    for (size_t at = 0; at < head.size(); at += piece) {
      c.Send(head.substr(at, piece));
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(c.ReadAll(5s).rfind("HTTP/1.1 431", 0), 0u);
  }
  // 12,000 empty quoted items between words, in a form body (the head could not hold them).
  std::string lines = "first";
  for (int i = 0; i < 12000; ++i) lines += "+\"\"+w";
  TClient c(svc.Port(), "127.0.0.1");
  c.Send("POST /label?lbx=Sample HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(lines.size() + 6) + "\r\n\r\nlines=" + lines);
  EXPECT_EQ(kctest::HttpBody(c.ReadAll()), "1 : Label sent to printer");
  const std::string journal = ReadIfExists(svc.Journal());
  EXPECT_NE(journal.find("first\\r\\nw\\r\\nw"), std::string::npos) << journal.substr(0, 400);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.WaitExit(kStopBound), 0);
}

// A descriptor limit lowered while the service runs: newcomers get 503 at
// once instead of waiting, and the service recovers once descriptors are back.
TEST(TransportEndToEnd, DescriptorLimitLoweredWhileRunning) {
  TService svc;
  ASSERT_TRUE(svc.Start()) << svc.Output();
  std::vector<std::unique_ptr<TClient>> held;
  for (int i = 0; i < 100; ++i) {
    const std::string from = "127.0.5." + std::to_string(1 + i);
    held.push_back(std::make_unique<TClient>(svc.Port(), from.c_str()));
  }
  ASSERT_EQ(GetFrom(svc.Port(), "/info").Status, 200);  // all of them accepted
  const rlimit low{64, 64};
  ASSERT_EQ(prlimit(svc.Pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
  int busy = 0;
  for (int i = 0; i < 10; ++i) {
    const THttpReply r = GetFrom(svc.Port(), "/info", "127.0.0.7");
    EXPECT_TRUE(r.Status == 503 || r.Status == 200) << r.Status;  // an answer, never a hang
    busy += r.Status == 503;
  }
  EXPECT_GT(busy, 0);
  held.clear();
  THttpReply after;
  for (int i = 0; i < 200 && after.Status != 200; ++i) {
    after = GetFrom(svc.Port(), "/info", "127.0.0.7");
    if (after.Status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(after.Status, 200);
  EXPECT_GT(Metric(svc.Port(), "kvbpac_http_connections_refused_total{reason=\"resource_error\"}"), 0);
  EXPECT_TRUE(svc.Running());
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.WaitExit(kStopBound), 0) << svc.Output();
}
