// The manager's presenter against the real service program on Linux: the
// service control starts and stops KVbpacSVC as a child process, the two share
// one settings file and one simulated printer, whose journal shows what
// reached the printer from both print paths.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

#include "E2ESupport.h"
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

  uint16_t Port() const { return zPort; }
  int Starts = 0;

  THandle OpenManager(const std::string&) override { return 1; }
  THandle OpenSvc(THandle, const std::string& aName, TSvcAccess) override {
    return aName == "KVbpacService" && fs::exists(zExe) ? 2 : 0;
  }
  bool QueryState(THandle, TSvcState& aState) override {
    const bool running = zProgram.Running();
    ++zCheckPoint;
    if (!running)
      aState = {kcSvcStopped, 0, 0};
    else if (zStopping)
      aState = {kcSvcStopPending, zCheckPoint, 100};
    else if (Answers(zPort))
      aState = {kcSvcRunning, 0, 0};
    else
      aState = {kcSvcStartPending, zCheckPoint, 100};
    if (!running) zStopping = false;
    return true;
  }
  bool SendStop(THandle) override {
    if (!zProgram.Running() || zStopping) return false;
    zStopping = true;
    return zProgram.Signal(SIGTERM);
  }
  bool StartSvc(THandle) override {
    if (zProgram.Running()) return false;
    zPort = static_cast<uint16_t>(TINI(zINI).GetInt("KVbpacSVC", "Port", 17002));
    ++Starts;
    return zProgram.Start({zExe.string()}, zEnv);
  }
  void CloseSvcHandle(THandle) override {}

 private:
  fs::path zExe;
  std::vector<std::string> zEnv;
  std::string zINI;
  e2e::TChildProcess zProgram;
  bool zStopping = false;
  uint16_t zPort = 0;
  uint32_t zCheckPoint = 0;
};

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

  const uint16_t firstPort = kctest::FreeTcpPort();
  kctest::WriteFile(ini, "[KVbpacSVC]\nPort=" + std::to_string(firstPort) + "\n");
  TProcessService service(app / "KVbpacSVC",
                          {"XDG_DATA_HOME=" + data.string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
                           "KVBPAC_SIM=" + (root / "sim.ini").string(), "PATH=/usr/bin:/bin", "HOME=" + root.Str()},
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
  const uint16_t newPort = kctest::FreeTcpPort();
  frm.UserEdit(frm.eSvcPort, std::to_string(newPort));
  frm.butSettingsClick();
  EXPECT_EQ(service.Starts, 2);
  EXPECT_EQ(service.Port(), newPort);
  EXPECT_NE(kctest::ReadFile(ini).find("=" + std::to_string(newPort)), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(kctest::ExpectServiceListed(frm, "Label Printer A", {"Call", "Sample"}));
  // Through the service, "&" and an accented letter arrive as typed; then directly.
  kctest::PrintBothWays(frm, {"A&B", "Cr\xC3\xA8me"}, {"Direct", "", "7890"});

  const std::string text = kctest::ReadFile(journal);
  EXPECT_NE(text.find("{\"call\":\"SetText\",\"dispid\":36,\"args\":[0,\"A&B\\r\\nCr\xC3\xA8me\\r\\n\"]}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("{\"call\":\"StartPrint\",\"dispid\":14,\"args\":[\"KV_Label\",1]}"), std::string::npos);
  EXPECT_NE(text.find("{\"call\":\"SetText\",\"dispid\":36,\"args\":[0,\"Direct\\r\\n7890\\r\\n\"]}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("{\"call\":\"StartPrint\",\"dispid\":14,\"args\":[\"KV_Label\",268435456]}"), std::string::npos);

  // Lines holding blanks and double quotes: the same label both ways.
  const std::vector<std::string> memo = {"Front Desk", "Tray \"4\"", "  two  blanks", "", "C"};
  frm.memoTest.Items = memo;
  frm.butPrintRemoteClick();
  EXPECT_EQ(frm.labPrinted.Text, "Label sent (press the \"cut\" button to remove the label)");
  frm.memoTest.Items = memo;
  frm.butPrintDirectClick();
  EXPECT_EQ(frm.labPrinted.Text, "Result : Label sent to printer");
  const std::string asTyped =
      "{\"call\":\"SetText\",\"dispid\":36,\"args\":[0,\"Front Desk\\r\\nTray \\\"4\\\"\\r\\n  two  "
      "blanks\\r\\nC\\r\\n\"]}";
  const std::string both = kctest::ReadFile(journal);
  const size_t first = both.find(asTyped);
  ASSERT_NE(first, std::string::npos) << both;
  EXPECT_NE(both.find(asTyped, first + 1), std::string::npos) << both;

  // What went wrong in the service is shown, not "Label sent".
  const std::string simBase = "[Printers]\n1=Label Printer A\n[Journal]\nFile=" + journal.string() + "\n";
  kctest::WriteFile(root / "sim.ini", simBase + "[Online]\nLabel Printer A=0\n");
  frm.butPrintRemoteClick();
  EXPECT_EQ(frm.labPrinted.Text, "Result : 4 : BPAC printer : NOT online");
  kctest::WriteFile(root / "sim.ini", simBase + "[Fail]\nStartPrint=Printer jammed\n");
  frm.butPrintRemoteClick();
  EXPECT_EQ(frm.labPrinted.Text, "Result : Printer jammed");

  EXPECT_TRUE(SvcStop(service, "", "KVbpacService"));
  frm.TimerSVCTimer();
  EXPECT_EQ(frm.labSVC.Text, "Stopped");
}

}  // namespace
