// The real service program, started as a new user would start it: a program
// folder of its own, a data folder, the simulated printer, real HTTP and UDP.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "E2EService.h"
#include "E2ESupport.h"
#include "TestSupport.h"
#include "kcSystemInfo.h"
#include "kcTools.h"

namespace fs = std::filesystem;
using namespace e2e;

namespace {

// One installation of the service in a temporary folder.
class TServiceInstall {
 public:
  TServiceInstall() {
    fs::create_directories(App());
    fs::copy_file(KVBPAC_SVC_EXE, App() / "KVbpacSVC");
    kctest::WriteFile(zRoot / "sim.ini", "[Printers]\n1=Label Printer A\n[Journal]\nFile=" + Journal().string() + "\n");
  }

  fs::path Root() const { return zRoot.Path(); }
  fs::path App() const { return zRoot.Path() / "app"; }
  fs::path Data() const { return zRoot.Path() / "data"; }
  fs::path Journal() const { return zRoot.Path() / "journal.jsonl"; }
  fs::path Ini() const { return Data() / "Koravel" / "v8" / "Koravel.ini"; }
  fs::path Log() const { return Data() / "Koravel" / "v8" / "Log" / "KVbpacSVC.log"; }
  std::string Output() const { return Read(zRoot.Path() / "output.txt"); }

  static std::string Read(const fs::path& aPath) { return ReadIfExists(aPath); }

  void Start(const std::vector<std::string>& aArgs = {}) {
    std::vector<std::string> args{(App() / "KVbpacSVC").string()};
    args.insert(args.end(), aArgs.begin(), aArgs.end());
    ASSERT_TRUE(zProgram.Start(args,
                               {"XDG_DATA_HOME=" + Data().string(), "XDG_CONFIG_HOME=" + (Root() / "config").string(),
                                "KVBPAC_SIM=" + (Root() / "sim.ini").string(),
                                "KVBPAC_SYSTEMD_DIR=" + (Root() / "units").string(), "KORAVEL_NO_EXTERNAL_IP=1",
                                "PATH=/usr/bin:/bin", "HOME=" + Root().string()},
                               (Root() / "output.txt").string()));
  }

  // Waits until the log holds aText (true) or the program ended or 15 s passed.
  bool WaitForLog(const std::string& aText) {
    for (int i = 0; i < 300; ++i) {
      if (Read(Log()).find(aText) != std::string::npos) return true;
      if (!zProgram.Running()) return Read(Log()).find(aText) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits for the program to end; its exit code, or -1 when it had to be killed.
  int WaitExit() { return zProgram.WaitExit(); }
  void Signal(int aSignal) { zProgram.Signal(aSignal); }

 private:
  kctest::TTempDir zRoot;
  TChildProcess zProgram;
};

}  // namespace

TEST(ServiceEndToEnd, FirstStartCommandsRegistrationAndStop) {
  TServiceInstall svc;
  TKoravelListener koravel, koravelMoved;
  const uint16_t port = FreeTcpPort();
  // Only the ports are given (and a service name that is not the computer's,
  // which the registration must not send); the rest must be seeded.
  kctest::WriteFile(svc.Ini(), "[KVbpacSVC]\nPort=" + std::to_string(port) +
                                   "\nName=Not The Computer\n\n[KVserver]\nPort=" + std::to_string(koravel.Port()) +
                                   "\n\n");
  kctest::WriteFile(svc.Root() / "Spine.lbx", "parent copy");  // waits in the parent folder
  kctest::WriteFile(svc.App() / "Spine.lbx", "old copy");
  kctest::WriteFile(svc.App() / "Call.LBX", "t");
  kctest::WriteFile(svc.App() / "Mixed.Lbx", "t");
  kctest::WriteFile(svc.App() / "Other.lbxx", "t");
  // A template that cannot take its place (a folder has its name) stays
  // where it was dropped, and the log says so.
  kctest::WriteFile(svc.Root() / "Stuck.lbx", "dropped");
  fs::create_directories(svc.App() / "Stuck.lbx");

  svc.Start();
  ASSERT_TRUE(svc.WaitForLog("READY : listening on TCP port " + std::to_string(port))) << svc.Output();

  const std::string ini = kctest::ReadFile(svc.Ini());
  EXPECT_NE(ini.find("Host=127.0.0.1"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Name=Not The Computer"), std::string::npos) << ini;
  EXPECT_EQ(TServiceInstall::Read(svc.App() / "Spine.lbx"), "parent copy");
  EXPECT_FALSE(fs::exists(svc.Root() / "Spine.lbx"));
  EXPECT_EQ(TServiceInstall::Read(svc.Root() / "Stuck.lbx"), "dropped");

  const std::string log = TServiceInstall::Read(svc.Log());
  const std::string separator = ">> ----------------------------------------\n";
  EXPECT_NE(log.find("Template NOT moved : " + PathToUtf8(svc.Root() / "Stuck.lbx") + " : "), std::string::npos) << log;
  for (const std::string& line : {std::string("Service Initialisation ..."), separator,
                           std::string(">> App INI   : "), std::string(">> Koravel port : "),
                           std::string(">> UDP        ID   : Koravel"), std::string("Service Initialisation complete"),
                           std::string("UDPchat READY : listening on UDP port ")})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

  // The registration follows about one second after the start.
  const auto datagram = koravel.Receive(5s);
  ASSERT_TRUE(datagram.has_value());
  // The computer's name and IPv4 addresses, as 7-bit text.
  auto ascii = [](const std::string& aText) {
    std::string out;
    for (char32_t c : Utf8ToU32(aText)) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  };
  EXPECT_EQ(*datagram, "Koravel\r\nregister\r\nkind=bPAC_printer\r\nname=" + ascii(SysInfo->ComputerName()) +
                           "\r\nhost=" + ascii(SysInfo->LocalIPlist()) + "\r\nport=" + std::to_string(port) + "\r\n");

  // The five commands over real HTTP.
  const THttpReply info = HttpGet(port, "/info");
  EXPECT_EQ(info.Status, 200);
  EXPECT_TRUE(
      std::regex_match(info.Body, std::regex("host=.*\r\nname=.*\r\nPrinter : .*\r\nOnline  : YES\r\n-{23}\r\n")))
      << info.Body;
  EXPECT_EQ(HttpGet(port, "/label?lbx=Spine&lines=ABC%20123").Body, "1 : Label sent to printer");
  EXPECT_NE(kctest::ReadFile(svc.Journal()).find(R"({"call":"SetText","dispid":36,"args":[0,"ABC\r\n123\r\n"]})"),
            std::string::npos);
  EXPECT_EQ(HttpGet(port, "/label?lbx=../etc/passwd&lines=x").Body, "2 :  ###  LBX NOT found");
  EXPECT_EQ(HttpGet(port, "/settingput?p=Name&v=Front%20Desk").Body, "Front Desk");
  EXPECT_EQ(HttpGet(port, "/settingget?p=Colour&d=blue").Body, "blue");
  EXPECT_EQ(HttpGet(port, "/settingget?p=Colour&d=red").Body, "blue");
  std::string list = HttpGet(port, "/lbxlist").Body;
  for (const char* name : {"Spine\r\n", "Call\r\n", "Mixed\r\n"}) EXPECT_NE(list.find(name), std::string::npos) << list;
  EXPECT_EQ(list.find("Other"), std::string::npos);
  EXPECT_EQ(HttpGet(port, "/nothing").Body, "???  nothing");

  // Bad clients do not stop the service or hold up others: a silent one,
  // garbage, a 100 KiB header; then 20 labels at once, all printed whole.
  asio::io_context io;
  tcp::socket silent(io);
  silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EXPECT_EQ(RawExchange(port, "\x16\x03\x01garbage\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(RawExchange(port, "GET /info HTTP/1.1\r\nX: " + std::string(100 * 1024, 'x') + "\r\n\r\n")
                .rfind("HTTP/1.1 431", 0),
            0u);
  const size_t before = Count(kctest::ReadFile(svc.Journal()), "\"EndPrint\"");
  std::vector<std::thread> clients;
  std::atomic<int> sent{0};
  for (int i = 0; i < 20; ++i)
    clients.emplace_back([&, i] {
      if (HttpGet(port, "/label?lbx=Spine&lines=Job%20" + std::to_string(i)).Body == "1 : Label sent to printer")
        ++sent;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(sent, 20);
  const std::string journal = kctest::ReadFile(svc.Journal());
  EXPECT_EQ(Count(journal, "\"EndPrint\"") - before, 20u);
  EXPECT_EQ(Count(journal, "\"StartPrint\""), Count(journal, "\"EndPrint\""));

  // A new Koravel address is picked up by the next registration, without a restart.
  kctest::WriteFile(svc.Ini(), StringReplaceAll(kctest::ReadFile(svc.Ini()), "Port=" + std::to_string(koravel.Port()),
                                                "Port=" + std::to_string(koravelMoved.Port())));
  const auto next = koravelMoved.Receive(40s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->rfind("Koravel\r\nregister\r\n", 0), 0u);

  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.WaitExit(), 0);
  const std::string end = TServiceInstall::Read(svc.Log());
  EXPECT_NE(end.find("UDPchat Stopped"), std::string::npos) << end;
  EXPECT_NE(end.find("\" Stopped"), std::string::npos) << end;
}

TEST(ServiceEndToEnd, PortInUseFailsTheStart) {
  TServiceInstall svc;
  asio::io_context io;
  tcp::acceptor busy(io, tcp::endpoint(tcp::v4(), 0));
  const uint16_t port = busy.local_endpoint().port();
  kctest::WriteFile(svc.Ini(), "[KVbpacSVC]\nPort=" + std::to_string(port) + "\n\n");
  svc.Start();
  EXPECT_NE(svc.WaitExit(), 0);
  EXPECT_NE(svc.Output().find("Service failed on start"), std::string::npos) << svc.Output();
  const std::string log = TServiceInstall::Read(svc.Log());
  // The chat channel was already listening from creation.
  EXPECT_NE(log.find("UDPchat READY"), std::string::npos);
  // The reason is in the log too, not only in the system log.
  EXPECT_NE(log.find("Service failed on start: Could not bind socket"), std::string::npos) << log;
  EXPECT_NE(log.find("TCP port " + std::to_string(port)), std::string::npos) << log;
}

// What a monitor or a link checker sends: HEAD prints nothing and writes nothing.
TEST(ServiceEndToEnd, HeadNeverPrintsOrWrites) {
  TServiceInstall svc;
  const uint16_t port = FreeTcpPort();
  kctest::WriteFile(svc.Ini(), "[KVbpacSVC]\nPort=" + std::to_string(port) + "\n\n");
  kctest::WriteFile(svc.App() / "Spine.lbx", "t");
  svc.Start();
  ASSERT_TRUE(svc.WaitForLog("READY : listening on TCP port " + std::to_string(port))) << svc.Output();
  const std::string ini = kctest::ReadFile(svc.Ini());
  for (const char* target : {"/label?lbx=Spine&lines=x", "/settingput?p=X&v=1", "/settingget?p=Y&d=2"}) {
    SCOPED_TRACE(target);
    const THttpAnswer a = HttpExchange(port, std::string("HEAD ") + target);
    EXPECT_EQ(a.Status, 405);
    EXPECT_EQ(a.Header("Allow"), "GET, POST");
    EXPECT_EQ(a.Body, "");
  }
  EXPECT_EQ(HttpExchange(port, "HEAD /info").Status, 200);
  EXPECT_EQ(kctest::ReadFile(svc.Ini()), ini);
  EXPECT_EQ(Count(TServiceInstall::Read(svc.Journal()), "\"OpenLBX\""), 0u);
  svc.Signal(SIGINT);
  EXPECT_EQ(svc.WaitExit(), 0);
}

// Said at start, not only at the first label that fails.
TEST(ServiceEndToEnd, MissingSdkIsLoggedAtStart) {
  TServiceInstall svc;
  const uint16_t port = FreeTcpPort();
  kctest::WriteFile(svc.Ini(), "[KVbpacSVC]\nPort=" + std::to_string(port) + "\n\n");
  kctest::WriteFile(svc.Root() / "sim.ini", "[SDK]\nInstalled=0\n");
  svc.Start();
  ASSERT_TRUE(svc.WaitForLog("READY : listening on TCP port " + std::to_string(port))) << svc.Output();
  EXPECT_TRUE(svc.WaitForLog("Printer SDK NOT installed : labels cannot be printed"))
      << TServiceInstall::Read(svc.Log());
  svc.Signal(SIGINT);
  EXPECT_EQ(svc.WaitExit(), 0);
}

TEST(ServiceEndToEnd, PortKeepsItsLow16Bits) {
  TServiceInstall svc;
  kctest::WriteFile(svc.Ini(), "[KVbpacSVC]\nPort=70000\n\n");  // 70000 - 65536 = 4464
  svc.Start();
  ASSERT_TRUE(svc.WaitForLog("READY : listening on TCP port 4464")) << svc.Output();
  EXPECT_EQ(HttpGet(4464, "/INFO").Status, 200);
  svc.Signal(SIGINT);
  EXPECT_EQ(svc.WaitExit(), 0);
}

TEST(ServiceEndToEnd, InstallWritesAUnitAndUninstallRemovesIt) {
  TServiceInstall svc;
  const std::string settings = "[KVbpacSVC]\nPort=" + std::to_string(FreeTcpPort()) + "\n\n";
  kctest::WriteFile(svc.Ini(), settings);
  // The log of a service that runs: installing and uninstalling leave it alone.
  const std::string running = "12:00:00 Service Initialisation complete\r\n";
  kctest::WriteFile(svc.Log(), running);
  svc.Start({"-install", "/SILENT"});
  ASSERT_EQ(svc.WaitExit(), 0) << svc.Output();
  const std::string unit = TServiceInstall::Read(svc.Root() / "units" / "KVbpacService.service");
  EXPECT_NE(unit.find("Description=Koravel - provides support for Brother bPAC Label Printers"), std::string::npos);
  // The service's own user, whose common data folder is /var/lib; no folder
  // of its own in the environment.
  EXPECT_NE(unit.find("\nUser=kvbpac\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nStateDirectory=Koravel Koravel/v8 Koravel/v8/Log\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nReadWritePaths=" + svc.App().string() + "\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("XDG_DATA_HOME"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=" + (svc.App() / "KVbpacSVC").string() + "\n"), std::string::npos) << unit;
  EXPECT_EQ(svc.Output(), "");  // silent
  svc.Start({"/UNINSTALL"});
  ASSERT_EQ(svc.WaitExit(), 0) << svc.Output();
  EXPECT_FALSE(fs::exists(svc.Root() / "units" / "KVbpacService.service"));
  EXPECT_EQ(TServiceInstall::Read(svc.Log()), running);
  EXPECT_FALSE(fs::exists(svc.Log().parent_path() / "KVbpacSVC.old.log"));
  EXPECT_EQ(TServiceInstall::Read(svc.Ini()), settings);
}

// A question or a typo on the command line starts nothing and touches no file.
TEST(ServiceEndToEnd, UnknownSwitchesPrintTheUsage) {
  const struct {
    const char* arg;
    int exit;
    const char* says;
  } cases[] = {
      {"--help", 0, "Usage: KVbpacSVC [-install | -uninstall] [-silent]"},
      {"-h", 0, "Usage: KVbpacSVC"},
      {"-?", 0, "Usage: KVbpacSVC"},
      {"/help", 0, "Usage: KVbpacSVC"},
      {"-instal", 2, "KVbpacSVC: unknown switch -instal\nUsage: KVbpacSVC"},
      {"start", 2, "KVbpacSVC: unknown switch start\nUsage: KVbpacSVC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    TServiceInstall svc;
    svc.Start({c.arg});
    EXPECT_EQ(svc.WaitExit(), c.exit);
    EXPECT_NE(svc.Output().find(c.says), std::string::npos) << svc.Output();
    EXPECT_FALSE(fs::exists(svc.Data())) << "nothing is created";
  }
}

// The unit hides /home from the service: -install refuses a program there, with
// the reason. /home is a fresh tmpfs in a mount namespace of this test.
TEST(ServiceEndToEnd, InstallRefusesAProgramUnderHome) {
  kctest::TTempDir dir;
  const std::string out = (dir / "out.txt").string();
  const std::string script =
      "mount -t tmpfs kvbpac-test /home && mkdir /home/admin && cp '" + std::string(KVBPAC_SVC_EXE) +
      "' /home/admin/KVbpacSVC && cd / && env -i PATH=/usr/bin:/bin KORAVEL_NO_EXTERNAL_IP=1 XDG_DATA_HOME='" +
      (dir / "data").string() + "' KVBPAC_SYSTEMD_DIR='" + (dir / "units").string() +
      "' /home/admin/KVbpacSVC -install; echo exit=\\$?";
  const int rc =
      std::system(("unshare --mount --propagation private sh -c \"" + script + "\" >'" + out + "' 2>&1").c_str());
  const std::string text = kctest::ReadFile(out);
  if (rc != 0 && text.find("exit=") == std::string::npos) GTEST_SKIP() << "no mount namespace here: " << text;
  EXPECT_NE(text.find("exit=1"), std::string::npos) << text;
  EXPECT_NE(text.find("cannot run /home/admin/KVbpacSVC, since its unit hides /home"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(dir / "units" / "KVbpacService.service"));
}

// Through the real transport: a caller that declared UTF-8 gets UTF-8 bytes and
// is told so; one that did not gets ISO-8859-1 as before.
TEST(ServiceEndToEnd, TextOutsideLatin1ComesBack) {
  TServiceInstall svc;
  const uint16_t port = FreeTcpPort();
  kctest::WriteFile(svc.Ini(), "[KVbpacSVC]\nPort=" + std::to_string(port) + "\n\n");
  kctest::WriteFile(svc.App() / "\xD0\x96.lbx", "t");  // Ж.lbx
  svc.Start();
  ASSERT_TRUE(svc.WaitForLog("READY : listening on TCP port " + std::to_string(port))) << svc.Output();
  const std::string moscow = "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0";
  const std::vector<std::string> utf8{"Content-Type: application/x-www-form-urlencoded; charset=UTF-8"};
  THttpAnswer a = HttpExchange(port, "GET /settingput?p=City&v=%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0", utf8);
  EXPECT_EQ(a.Body, moscow);
  EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=UTF-8");
  a = HttpExchange(port, "GET /settingget?p=City", utf8);
  EXPECT_EQ(a.Body, moscow);
  a = HttpExchange(port, "GET /lbxlist", utf8);
  EXPECT_EQ(a.Body, "\xD0\x96\r\n");
  a = HttpExchange(port, "GET /settingget?p=City");
  EXPECT_EQ(a.Body, "??????");  // no character set declared: ISO-8859-1 as before
  EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=ISO-8859-1");
  svc.Signal(SIGINT);
  EXPECT_EQ(svc.WaitExit(), 0);
}
