// The manager's presenter against the real service program on Linux: the
// service control starts and stops KVbpacSVC as a child process, the two share
// one settings file and one simulated printer, whose journal shows what
// reached the printer from both print paths.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

#include "KVbpacMGR_main.h"
#include "MGRTestSupport.h"
#include "TestSupport.h"
#include "kcINI.h"
#include "kcServiceManager.h"

namespace fs = std::filesystem;

namespace {

bool Answers(uint16_t aPort) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), aPort}, ec);
  return !ec;
}

// The service program as a child process under a scripted service control:
// start spawns it on the port its settings file names, stop sends SIGTERM.
class TProcessService : public TSvcApi {
 public:
  TProcessService(fs::path aExe, std::vector<std::string> aEnv, std::string aINI)
      : zExe(std::move(aExe)), zEnv(std::move(aEnv)), zINI(std::move(aINI)) {}
  ~TProcessService() override {
    if (zPid > 0) {
      kill(zPid, SIGKILL);
      waitpid(zPid, nullptr, 0);
    }
  }

  uint16_t Port() const { return zPort; }
  int Starts = 0;

  THandle OpenManager(const std::string&) override { return 1; }
  THandle OpenSvc(THandle, const std::string& aName, TSvcAccess) override {
    return aName == "KVbpacService" && fs::exists(zExe) ? 2 : 0;
  }
  bool QueryState(THandle, TSvcState& aState) override {
    if (zPid > 0 && waitpid(zPid, nullptr, WNOHANG) == zPid) zPid = -1;
    ++zCheckPoint;
    if (zPid <= 0) aState = {kcSvcStopped, 0, 0};
    else if (zStopping) aState = {kcSvcStopPending, zCheckPoint, 100};
    else if (Answers(zPort)) aState = {kcSvcRunning, 0, 0};
    else aState = {kcSvcStartPending, zCheckPoint, 100};
    if (zPid <= 0) zStopping = false;
    return true;
  }
  bool SendStop(THandle) override {
    if (zPid <= 0 || zStopping) return false;
    zStopping = true;
    return kill(zPid, SIGTERM) == 0;
  }
  bool StartSvc(THandle) override {
    if (zPid > 0) return false;
    zPort = static_cast<uint16_t>(TINI(zINI).GetInt("KVbpacSVC", "Port", 17002));
    std::vector<std::string> args{zExe.string()};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : zEnv) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawn(&zPid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) zPid = -1;
    ++Starts;
    return rc == 0;
  }
  void CloseSvcHandle(THandle) override {}

 private:
  fs::path zExe;
  std::vector<std::string> zEnv;
  std::string zINI;
  pid_t zPid = -1;
  bool zStopping = false;
  uint16_t zPort = 0;
  uint32_t zCheckPoint = 0;
};

uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(MGRwithService, SaveRestartListAndPrintBothWays) {
  kctest::TTempDir root;
  const fs::path app = root / "app", data = root / "data";
  const fs::path base = data / "Koravel" / "v8";
  fs::create_directories(app);
  fs::create_directories(base);
  fs::copy_file(KVBPAC_SVC_EXE, app / "KVbpacSVC");
  for (const char* name : {"Sample.lbx", "Call.lbx"}) fs::copy_file(KVBPAC_SAMPLE_LBX, app / name);
  const fs::path journal = root / "journal.jsonl";
  kctest::WriteFile(root / "sim.ini", "[Printers]\n1=Label Printer A\n[Journal]\nFile=" + journal.string() + "\n");
  kctest::TScopedEnv sim("KVBPAC_SIM", (root / "sim.ini").string());  // for the direct print in this process
  const std::string ini = (base / "Koravel.ini").string();

  const uint16_t firstPort = FreePort();
  kctest::WriteFile(ini, "[KVbpacSVC]\nPort=" + std::to_string(firstPort) + "\n");
  TProcessService service(app / "KVbpacSVC",
                          {"XDG_DATA_HOME=" + data.string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
                           "KVBPAC_SIM=" + (root / "sim.ini").string(), "PATH=/usr/bin:/bin",
                           "HOME=" + root.Str()},
                          ini);
  ASSERT_TRUE(SvcStart(service, "", "KVbpacService"));

  kctest::TRecordingView view;
  TMGRSeams seams;
  seams.SvcApi = &service;
  seams.FolderBase = base.string();
  seams.FolderEXE = app.string();
  TfrmKVbpacMGR frm(view, seams);
  frm.FormCreate();
  frm.FormShow();
  EXPECT_EQ(frm.eSvcPort.Tag, firstPort);

  // A new port: saved, and the restarted service listens there.
  const uint16_t newPort = FreePort();
  frm.UserEdit(frm.eSvcPort, std::to_string(newPort));
  frm.butSettingsClick();
  EXPECT_EQ(service.Starts, 2);
  EXPECT_EQ(service.Port(), newPort);
  EXPECT_NE(kctest::ReadFile(ini).find("=" + std::to_string(newPort)), std::string::npos);

  ASSERT_EQ(frm.lbPrtInfo.Items.size(), 5u) << frm.labPrinted.Text;
  EXPECT_EQ(frm.lbPrtInfo.Items[0].rfind("host=", 0), 0u);
  EXPECT_EQ(frm.lbPrtInfo.Items[2], "Printer : Label Printer A");
  EXPECT_EQ(frm.lbPrtInfo.Items[3], "Online  : YES");
  auto names = frm.lbLBX.Items;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Call", "Sample"}));
  EXPECT_EQ(frm.lbLBX.ItemIndex, 0);
  EXPECT_TRUE(frm.butPrintRemote.Enabled);
  frm.TimerSVCTimer();
  EXPECT_EQ(frm.labSVC.Text, "Running");

  // Through the service: "&" and an accented letter arrive as typed.
  frm.memoTest.Items = {"A&B", "Cr\xC3\xA8me"};
  frm.UserCheck(frm.cbAutoCut, true);
  frm.butPrintRemoteClick();
  EXPECT_EQ(frm.labPrinted.Text, "Label sent");
  // Directly through the adapter in this process.
  frm.memoTest.Items = {"Direct", "", "7890"};
  frm.UserCheck(frm.cbAutoCut, false);
  frm.butPrintDirectClick();
  EXPECT_EQ(frm.labPrinted.Text, "Result : Label sent to printer");

  const std::string text = kctest::ReadFile(journal);
  EXPECT_NE(text.find("{\"call\":\"SetText\",\"dispid\":36,\"args\":[0,\"A&B\\r\\nCr\xC3\xA8me\\r\\n\"]}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("{\"call\":\"StartPrint\",\"dispid\":14,\"args\":[\"KV_Label\",1]}"), std::string::npos);
  EXPECT_NE(text.find("{\"call\":\"SetText\",\"dispid\":36,\"args\":[0,\"Direct\\r\\n7890\\r\\n\"]}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("{\"call\":\"StartPrint\",\"dispid\":14,\"args\":[\"KV_Label\",268435456]}"),
            std::string::npos);

  EXPECT_TRUE(SvcStop(service, "", "KVbpacService"));
  frm.TimerSVCTimer();
  EXPECT_EQ(frm.labSVC.Text, "Stopped");
}

}  // namespace
