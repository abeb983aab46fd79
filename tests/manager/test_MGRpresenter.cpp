// The manager's presenter, headless: its settings file in a temporary folder,
// a recording view, a scripted service control with a stand-in service on
// loopback, and a stand-in Koravel server.
#include <gtest/gtest.h>

#include <filesystem>

#include "KVbpacMGR_main.h"
#include "LoopbackServer.h"
#include "MGRTestSupport.h"
#include "TestSupport.h"
#include "kcApplicationInfo.h"
#include "kcBrotherBPAC.h"
#include "kcComInit.h"
#include "kcINI.h"
#include "kcLog.h"

namespace fs = std::filesystem;
using kctest::TLoopbackServer;

namespace {


class MGRpresenter : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(zDir / "base");
    fs::create_directories(zDir / "exe");
    zINI = PathToUtf8(zDir / "base" / (AppInfo->Product() + ".ini"));
    zService = std::make_unique<kctest::TFakeLabelService>(zINI);
    TMGRSeams seams;
    seams.SvcApi = zService.get();
    seams.Sleep = [this](int aMs) {
      zSlept += aMs;
      zView.Events.push_back("wait " + std::to_string(aMs));
    };
    seams.FolderBase = PathToUtf8(zDir / "base");
    seams.FolderEXE = PathToUtf8(zDir / "exe");
    zFrm = std::make_unique<TfrmKVbpacMGR>(zView, seams);
  }
  void TearDown() override {
    zFrm.reset();
    if (Logger) Logger->Close();
  }

  void Start() {
    zFrm->FormCreate();
    zFrm->FormShow();
  }
  std::string Log() const { return Logger ? kctest::ReadFile(Utf8ToPath(Logger->Filename())) : std::string(); }
  bool LogHas(const std::string& aLine) const { return Log().find(aLine + kLogLineEnd) != std::string::npos; }
  std::string IniText() const { return fs::exists(Utf8ToPath(zINI)) ? kctest::ReadFile(Utf8ToPath(zINI)) : ""; }
  // Saves a free port as the service's and restarts the stand-in service on it.
  void SaveWithFreePort() {
    zFrm->UserEdit(zFrm->eSvcPort, std::to_string(kctest::FreeTcpPort()));
    zFrm->butSettingsClick();
  }

  kctest::TTempDir zDir;
  std::string zINI;
  kctest::TRecordingView zView;
  std::unique_ptr<kctest::TFakeLabelService> zService;
  std::unique_ptr<TfrmKVbpacMGR> zFrm;
  int zSlept = 0;
};

TEST_F(MGRpresenter, FirstStartWithoutSettingsFile) {
  Start();
  auto& f = *zFrm;
  EXPECT_EQ(f.eKVport.Text, "16001");
  EXPECT_EQ(f.eKVport.Tag, 16001);
  EXPECT_EQ(f.eKVhost.Text, "127.0.0.1");
  EXPECT_EQ(f.eSvcPort.Text, "17002");
  EXPECT_EQ(f.eSvcPort.Tag, 17002);
  EXPECT_TRUE(f.cbAutoCut.Checked);
  EXPECT_EQ(f.INI(), zINI);
  EXPECT_FALSE(fs::exists(Utf8ToPath(zINI)));  // defaults are read, not written
  EXPECT_EQ(f.lbPrtInfo.Items, (std::vector<std::string>{"Adjust and save settings ...",
                                                         "Once connected to the service, the Printer Info and ",
                                                         "   list of LBX files will be displayed"}));
  EXPECT_TRUE(f.lbLBX.Items.empty());
  // The service as it is: stopped, so nothing more to show.
  EXPECT_EQ(f.labPrinted.Text, "\"KVbpacService\" : Stopped (its Printer Info and LBX files show once it runs)");
  EXPECT_EQ(f.labSVC.Text, "Stopped");
  EXPECT_TRUE(f.TimerSVC.Enabled);
  EXPECT_TRUE(f.butPrintRemote.Enabled);
  EXPECT_EQ(f.memoTest.Items, (std::vector<std::string>{"ABC", "123.", "4567", "7890"}));
  const std::string log = Log();
  EXPECT_NE(log.find(std::string("LOG opened - RELEASE mode") + kLogLineEnd), std::string::npos);
  EXPECT_TRUE(LogHas("INI  : " + zINI));
  EXPECT_EQ(log.find("KV Port"), std::string::npos);  // traces stay out while tracing is off
}

TEST_F(MGRpresenter, CaptionsAndHints) {
  Start();
  const struct {
    const char* name;
    const char* text;
    const char* hint;
  } cases[] = {
      {"Label1", "This application MUST be run on the same computer as the \"KVbpacSVC\" service", ""},
      {"Label10", "Step 1", ""},
      {"Label7", "Koravel Server", ""},
      {"labKV", "Koravel Server", ""},
      {"Label5", "Port", ""},
      {"Label6", "Host", ""},
      {"butKVtest", "", "Test link to KV server"},
      {"Label11", "Step 2", ""},
      {"Label3", "KV \"bPAC Printer Service\"", ""},
      {"labSVC", "Stopped", ""},  // the state of the service, shown at once
      {"Label8", "Port", ""},
      {"cbAutoCut", "\"Auto-Cut\" labels", ""},
      {"butSettings", "", "Save Settings"},
      {"Label9", "Printer Info", ""},
      {"Label12", "Step 3", ""},
      {"Label4", "Available LBX Files", ""},
      {"Label2", "Test Label", ""},
      {"butPrintDirect", "", "Print a Test Label Direct"},
      {"butPrintRemote", "", "Print a Test Label via Koravel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TControl* control = zFrm->FindControl(c.name);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->Text, c.text);
    EXPECT_EQ(control->Hint, c.hint);
  }
  EXPECT_EQ(zFrm->Caption, "KV bpac Service Manager");
  EXPECT_EQ(zFrm->Controls().size(), 30u);  // every control can be found by its name
  for (TControl* c : zFrm->Controls()) EXPECT_EQ(zFrm->FindControl(c->Name), c) << c->Name;
}

TEST_F(MGRpresenter, StoredSettingsAreReadAndCheckedAtCreation) {
  const struct {
    const char* ini;
    const char* kvPort;
    const char* kvHost;
    const char* svcPort;
    int svcTag;          // the port the service listens on
    const char* labSVC;  // what Step 2 says about it
    bool autoCut;
  } cases[] = {
      {"[KVserver]\r\nPort=16005\r\nHost= kv.example \r\n[KVbpacSVC]\r\nPort=17010\r\nautocut=0\r\n", "16005",
       "kv.example", "17010", 17010, "Koravel Server", false},
      // The service keeps the low 16 bits of what is stored: both show what is stored and what the service uses.
      {"[KVserver]\r\nport=0\r\nhost=   \r\n[KVbpacSVC]\r\nport=70000\r\nautocut=yes\r\n", "16001", "127.0.0.1",
       "70000", 4464, "Invalid SVC \"port\" entry : stored port 70000 : the service uses port 4464", true},
      {"[KVbpacSVC]\r\nport=0\r\n", "16001", "127.0.0.1", "0", 0,
       "Invalid SVC \"port\" entry : stored port 0 : the service cannot listen on it", true},
      // Not a number: the service reads its default, and so does the manager.
      {"[KVbpacSVC]\r\nport=abc\r\n", "16001", "127.0.0.1", "17002", 17002, "Koravel Server", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    kctest::WriteFile(Utf8ToPath(zINI), c.ini);
    kctest::TRecordingView view;
    TMGRSeams seams;
    seams.SvcApi = zService.get();
    seams.FolderBase = PathToUtf8(zDir / "base");
    TfrmKVbpacMGR frm(view, seams);
    frm.FormCreate();
    EXPECT_EQ(frm.eKVport.Text, c.kvPort);
    EXPECT_EQ(frm.eKVhost.Text, c.kvHost);
    EXPECT_EQ(frm.eSvcPort.Text, c.svcPort);
    EXPECT_EQ(frm.eSvcPort.Tag, c.svcTag);
    EXPECT_EQ(frm.labSVC.Text, c.labSVC);
    EXPECT_EQ(frm.cbAutoCut.Checked, c.autoCut);
    EXPECT_EQ(IniText(), c.ini);  // untouched
  }
}

TEST_F(MGRpresenter, FieldChecksKeepTheLastValidPort) {
  Start();
  auto& f = *zFrm;
  const struct {
    TControl* edit;
    const char* text;
    const char* message;  // the feedback label's text afterwards
    int tag;              // the edit's tag afterwards
  } cases[] = {
      {&f.eKVport, "80", "", 80},
      {&f.eKVport, "abc", "Invalid KV \"port\" entry", 80},
      {&f.eKVport, "0", "Invalid KV \"port\" entry", 80},
      {&f.eKVport, "65536", "Invalid KV \"port\" entry", 80},
      {&f.eKVport, "65535", "", 65535},
      {&f.eSvcPort, "17100", "", 17100},
      {&f.eSvcPort, "", "Invalid SVC \"port\" entry", 17100},
      {&f.eSvcPort, "-5", "Invalid SVC \"port\" entry", 17100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edit->Name + " <- \"" + c.text + "\"");
    f.UserEdit(*c.edit, c.text);
    EXPECT_EQ(c.edit->Text, c.text);
    EXPECT_EQ((c.edit == &f.eKVport ? f.labKV : f.labSVC).Text, c.message);
    EXPECT_EQ(c.edit->Tag, c.tag);
  }

  f.UserEdit(f.eKVhost, "   ");
  EXPECT_EQ(f.labKV.Text, "Invalid KV \"host\" entry");
  f.UserEdit(f.eKVhost, " kv.local ");
  EXPECT_EQ(f.eKVhost.Text, "kv.local");  // blanks at either end vanish at once
  EXPECT_EQ(f.labKV.Text, "");
}

TEST_F(MGRpresenter, InvalidServicePortStopsTheTimer) {
  Start();
  auto& f = *zFrm;
  ASSERT_TRUE(f.TimerSVC.Enabled);
  f.UserEdit(f.eSvcPort, "17123");
  f.UserEdit(f.eSvcPort, "65536");
  EXPECT_EQ(f.labSVC.Text, "Invalid SVC \"port\" entry");
  EXPECT_FALSE(f.TimerSVC.Enabled);
  EXPECT_FALSE(zView.TimerEnabled.back());
  f.UserEdit(f.eSvcPort, "17124");
  EXPECT_FALSE(f.TimerSVC.Enabled);  // a valid entry does not restart it
}

// Save stores the port that was typed or nothing: an invalid entry is refused
// with the reason, and the service is not touched.
TEST_F(MGRpresenter, SaveNeverStoresAPortThatWasNotTyped) {
  Start();
  SaveWithFreePort();  // the service runs
  auto& f = *zFrm;
  const std::string saved = IniText();
  const int stops = zService->Stops;
  for (const char* typed : {"70000", "0", "abc", "", "-5", "7000x"}) {
    SCOPED_TRACE(typed);
    f.UserEdit(f.eSvcPort, "7000");  // a valid entry seen while typing
    f.UserEdit(f.eSvcPort, typed);
    f.butSettingsClick();
    EXPECT_EQ(f.labPrinted.Text, std::string("Settings NOT saved : the service port \"") + typed +
                                     "\" is not a whole number from 1 to 65535");
    EXPECT_TRUE(LogHas(f.labPrinted.Text));
    EXPECT_EQ(f.labSVC.Text, "Invalid SVC \"port\" entry");
    EXPECT_EQ(f.eSvcPort.Text, typed);  // left for the user to correct
    EXPECT_EQ(IniText(), saved);
    EXPECT_EQ(zService->Stops, stops);
    EXPECT_FALSE(f.TimerSVC.Enabled);
  }
  // Labels still go to the port the service uses, not to one typed and not saved.
  f.butPrintRemoteClick();
  EXPECT_EQ(f.labPrinted.Text, "Label sent");
  f.UserEdit(f.eSvcPort, "17124");
  zService->Installed = false;
  f.butSettingsClick();
  TINI ini(zINI);
  EXPECT_EQ(ini.ReadString("KVbpacSVC", "port", ""), "17124");
  EXPECT_EQ(ini.ReadString("KVbpacSVC", "autocut", ""), "1");
  EXPECT_NE(IniText().find("port=17124"), std::string::npos);  // the manager writes lower-case keys
}

// Opened while the service runs: its printer and templates show at once, and a
// test label prints without a save (and so without a restart).
TEST_F(MGRpresenter, OpenShowsTheRunningService) {
  const uint16_t port = kctest::FreeTcpPort();
  kctest::WriteFile(Utf8ToPath(zINI), "[KVbpacSVC]\r\nPort=" + std::to_string(port) + "\r\n");
  ASSERT_TRUE(zService->StartSvc(2));
  Start();
  auto& f = *zFrm;
  EXPECT_EQ(f.labSVC.Text, "Running");
  EXPECT_TRUE(f.TimerSVC.Enabled);
  EXPECT_EQ(f.lbPrtInfo.Items, SplitLines(zService->InfoBody));
  EXPECT_EQ(f.lbLBX.Items, (std::vector<std::string>{"Spine", "Call"}));
  EXPECT_EQ(f.lbLBX.ItemIndex, 0);
  EXPECT_EQ(f.labPrinted.Text, "Printer Info and 2 LBX files from the service on port " + std::to_string(port));
  f.butPrintRemoteClick();
  EXPECT_EQ(f.labPrinted.Text, "Label sent");
  EXPECT_EQ(zService->Starts, 1);

  // A refresh shows it stopped, and again running.
  zService->SendStop(2);
  f.Refresh();
  EXPECT_EQ(f.labSVC.Text, "Stopped");
  EXPECT_EQ(f.labPrinted.Text, "\"KVbpacService\" : Stopped (its Printer Info and LBX files show once it runs)");
  zService->StartSvc(2);
  f.Refresh();
  EXPECT_EQ(f.labSVC.Text, "Running");
  EXPECT_EQ(f.lbLBX.Items.size(), 2u);
}

// Every action ends with a line that says how it ended; a print that shows
// the printer changed refreshes Printer Info.
TEST_F(MGRpresenter, NoStaleLines) {
  Start();
  SaveWithFreePort();
  auto& f = *zFrm;
  EXPECT_EQ(f.labPrinted.Text,
            "Printer Info and 2 LBX files from the service on port " + std::to_string(f.eSvcPort.Tag));
  ASSERT_NE(std::find(f.lbPrtInfo.Items.begin(), f.lbPrtInfo.Items.end(), "Online  : YES"), f.lbPrtInfo.Items.end());

  // The printer went offline: the result says so, and Printer Info follows.
  zService->LabelBody = "4 : BPAC printer : NOT online";
  zService->InfoBody = "host=127.0.0.1\r\nname=TESTPC\r\nPrinter : KV Simulated Printer\r\nOnline  : NO\r\n";
  f.butPrintRemoteClick();
  EXPECT_EQ(f.labPrinted.Text, "Result : 4 : BPAC printer : NOT online");
  EXPECT_EQ(f.lbPrtInfo.Items, SplitLines(zService->InfoBody));
  // Back online.
  zService->LabelBody = "1 : Label sent to printer";
  zService->InfoBody = "host=127.0.0.1\r\nname=TESTPC\r\nPrinter : KV Simulated Printer\r\nOnline  : YES\r\n";
  f.butPrintRemoteClick();
  EXPECT_EQ(f.labPrinted.Text, "Label sent");
  EXPECT_EQ(f.lbPrtInfo.Items, SplitLines(zService->InfoBody));
  const auto infoRequests = [&] {
    const auto requests = zService->Requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const THTTPRequestInfo& r) { return r.Document == "/info"; });
  };
  const auto infos = infoRequests();
  f.butPrintRemoteClick();  // no change: no further request
  EXPECT_EQ(infoRequests(), infos);

  // The service gone: the print says so before the error leaves the handler.
  zService->SendStop(2);
  EXPECT_THROW(f.butPrintRemoteClick(), EHTTPClientError);
  EXPECT_EQ(f.labPrinted.Text.rfind("Label NOT sent : ", 0), 0u) << f.labPrinted.Text;
  EXPECT_TRUE(LogHas(f.labPrinted.Text));
}

// A long test label goes to the service whole, as a form body; one too long
// for the service is not sent, and the status line says why.
TEST_F(MGRpresenter, LongMemoPrintsThroughTheService) {
  Start();
  SaveWithFreePort();
  auto& f = *zFrm;
  std::vector<std::string> memo;
  for (int i = 0; i < 100; ++i) memo.push_back("Line " + std::to_string(i) + " " + std::string(80, 'x'));
  f.memoTest.Items = memo;
  f.butPrintRemoteClick();
  EXPECT_EQ(f.labPrinted.Text, "Label sent");
  const auto req = zService->Requests().back();
  EXPECT_EQ(req.Command, "POST");
  EXPECT_EQ(req.Param("lines"), ServiceLabelLines(memo));
  EXPECT_GT(req.Param("lines").size(), 9000u);

  const size_t sent = zService->Requests().size();
  f.memoTest.Items.assign(800, std::string(90, 'y'));
  f.butPrintRemoteClick();
  EXPECT_EQ(f.labPrinted.Text.rfind("Label NOT sent : the test label takes ", 0), 0u) << f.labPrinted.Text;
  EXPECT_NE(f.labPrinted.Text.find(" bytes to send, the service takes at most 65536"), std::string::npos);
  EXPECT_EQ(zService->Requests().size(), sent);
}

TEST_F(MGRpresenter, SaveWithTheServiceNotInstalled) {
  Start();
  zService->Installed = false;
  zFrm->butSettingsClick();
  EXPECT_EQ(zFrm->labPrinted.Text, "Settings saved BUT could NOT START \"KVbpacService\"");
  EXPECT_TRUE(zFrm->TimerSVC.Enabled);
  EXPECT_NE(IniText().find("[KVbpacSVC]"), std::string::npos);
  for (const char* line : {"Saving settings ...", "Settings saved : Stopping \"KVbpacService\" ...",
                           "Restarting \"KVbpacService\" ...", "Settings saved BUT could NOT START \"KVbpacService\""})
    EXPECT_TRUE(LogHas(line)) << line;
  EXPECT_EQ(zSlept, 300);

  zFrm->TimerSVCTimer();
  EXPECT_EQ(zFrm->labSVC.Text, "Not Installed");
  EXPECT_NE(std::find(zView.Changes.begin(), zView.Changes.end(), "labSVC=Checking service status"),
            zView.Changes.end());
}

TEST_F(MGRpresenter, SaveWhenTheServiceWillNotStop) {
  Start();
  zService->SetRunningWithoutServer();
  zService->StuckStopping = true;
  zFrm->butSettingsClick();
  EXPECT_EQ(zFrm->labPrinted.Text, "Settings saved BUT could NOT STOP \"KVbpacService\"");
  EXPECT_EQ(zService->Starts, 0);
  EXPECT_TRUE(zFrm->TimerSVC.Enabled);
  zFrm->TimerSVCTimer();
  EXPECT_EQ(zFrm->labSVC.Text, "Stopping");
}

TEST_F(MGRpresenter, SaveFailingToWriteRaisesWithoutServiceAction) {
  Start();
  fs::create_directories(Utf8ToPath(zINI));  // a folder where the settings file should be
  const size_t timerChanges = zView.TimerEnabled.size();
  EXPECT_THROW(zFrm->butSettingsClick(), EKCError);
  EXPECT_EQ(zFrm->labPrinted.Text, "Saving settings ...");
  EXPECT_EQ(zView.TimerEnabled.size(), timerChanges);  // the state display goes on as it was
  EXPECT_EQ(zService->Starts + zService->Stops, 0);
}

// Each status is shown (and repainted) before the wait or the service action it
// announces; the file is written before the service is stopped, and the
// timer starts last.
TEST_F(MGRpresenter, SaveAndRestartInOrder) {
  Start();
  SaveWithFreePort();  // the service runs
  auto& f = *zFrm;
  const std::string port = std::to_string(kctest::FreeTcpPort());
  f.UserEdit(f.eSvcPort, port);
  zView.Events.clear();
  zService->Events = &zView.Events;
  f.butSettingsClick();
  ASSERT_TRUE(zService->Running());

  std::vector<std::string> seen;
  for (const std::string& e : zView.Events)
    if (e.rfind("labPrinted=", 0) == 0 || e == "paint" || e.rfind("wait", 0) == 0 || e == "stop" || e == "start" ||
        e.rfind("timer", 0) == 0 || e.rfind("eSvcPort=", 0) == 0 || e.rfind("lbPrtInfo=", 0) == 0)
      seen.push_back(e);
  const std::vector<std::string> expected = {
      "labPrinted=Saving settings ...",
      "paint",
      "eSvcPort=" + port,
      "paint",  // before the file is opened
      "labPrinted=Settings saved : Stopping \"KVbpacService\" ...",
      "paint",
      "wait 200",
      "stop",
      "labPrinted=Restarting \"KVbpacService\" ...",
      "paint",
      "wait 100",
      "start",
      "labPrinted=\"KVbpacService\" restarted",
      "paint",
      "wait 100",
      "labPrinted=Retrieving info from service",
      "paint",
      "lbPrtInfo=",  // cleared, then filled
      "lbPrtInfo=",
      "labPrinted=Printer Info and 2 LBX files from the service on port " + port,
      "paint",
      "timer on",
  };
  EXPECT_EQ(seen, expected);
  EXPECT_NE(zService->IniAtStop.find("port=" + port), std::string::npos) << zService->IniAtStop;
}

TEST_F(MGRpresenter, SaveRestartsTheServiceAndListsItsTemplates) {
  Start();
  SaveWithFreePort();
  auto& f = *zFrm;
  ASSERT_TRUE(zService->Running());
  EXPECT_EQ(zService->Port(), f.eSvcPort.Tag);  // restarted on the saved port
  EXPECT_EQ(f.lbPrtInfo.Items, SplitLines(zService->InfoBody));
  EXPECT_EQ(f.lbLBX.Items, (std::vector<std::string>{"Spine", "Call"}));
  EXPECT_EQ(f.lbLBX.ItemIndex, 0);
  EXPECT_TRUE(f.butPrintRemote.Enabled);
  EXPECT_TRUE(f.butPrintDirect.Enabled);
  EXPECT_EQ(f.labPrinted.Text,
            "Printer Info and 2 LBX files from the service on port " + std::to_string(f.eSvcPort.Tag));
  EXPECT_TRUE(LogHas("Retrieving info from service"));
  EXPECT_TRUE(LogHas("\"KVbpacService\" restarted"));
  EXPECT_TRUE(f.TimerSVC.Enabled);
  f.TimerSVCTimer();
  EXPECT_EQ(f.labSVC.Text, "Running");
}

TEST_F(MGRpresenter, TemplateListProblemsDisableThePrintButtons) {
  Start();
  zService->ListBody = "";
  SaveWithFreePort();
  EXPECT_TRUE(zFrm->lbLBX.Items.empty());
  EXPECT_EQ(zFrm->lbPrtInfo.Items.size(), 5u);
  EXPECT_FALSE(zFrm->butPrintRemote.Enabled);
  EXPECT_FALSE(zFrm->butPrintDirect.Enabled);
  EXPECT_EQ(zFrm->labPrinted.Text, "Could not retrieve list of LBX files from the bPAC Gateway");

  // The service gone: both messages, both logged.
  zService->SendStop(2);
  zFrm->GetLBX();
  const std::string problem = "Had problems contacting the \"Koravel bPAC Service\" on port " + zFrm->eSvcPort.Text;
  EXPECT_TRUE(LogHas(problem));
  EXPECT_EQ(zFrm->labPrinted.Text, "Could not retrieve list of LBX files from the bPAC Gateway");
  EXPECT_LT(Log().find(problem), Log().rfind("Could not retrieve list of LBX files from the bPAC Gateway"));
  EXPECT_TRUE(zFrm->lbPrtInfo.Items.empty());
}

TEST_F(MGRpresenter, PrintThroughTheService) {
  Start();
  SaveWithFreePort();
  auto& f = *zFrm;
  const struct {
    std::vector<std::string> memo;
    bool autoCut;
    const char* lines;  // as the service decodes them
    const char* status;
  } cases[] = {
      {{"ABC", "123.", "4567", "7890"}, true, "ABC\r\n123.\r\n4567\r\n7890", "Label sent"},
      {{"ABC", "123.", "4567", "7890"},
       false,
       "ABC\r\n123.\r\n4567\r\n7890",
       "Label sent (press the \"cut\" button to remove the label)"},
      {{"A&B", "x;y", "#1", "100%"}, true, "A&B\r\nx;y\r\n#1\r\n100%", "Label sent"},
      {{"A&B", "x;y #1", "1+1=2 100%"}, true, "A&B \"x;y  #1\" \"1+1=2  100%\"", "Label sent"},
      {{"Cr\xC3\xA8me", "", "  "}, true, "Cr\xC3\xA8me", "Label sent"},  // blank lines at the end are not sent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    f.memoTest.Items = c.memo;
    f.UserCheck(f.cbAutoCut, c.autoCut);
    f.butPrintRemoteClick();
    EXPECT_EQ(f.labPrinted.Text, c.status);
    const auto req = zService->Requests().back();
    EXPECT_EQ(req.Document, "/label");
    ASSERT_EQ(req.Params.size(), 3u);
    EXPECT_EQ(req.Param("lbx"), "Spine");
    EXPECT_EQ(req.Param("cut"), c.autoCut ? "1" : "0");
    EXPECT_EQ(req.Param("lines"), c.lines);
  }
  f.UserSelect(f.lbLBX, 1);
  f.butPrintRemoteClick();
  EXPECT_EQ(zService->Requests().back().Param("lbx"), "Call");
  // The status line is written to the log twice.
  const std::string log = Log();
  const std::string sending = std::string("Sending to remote printer ...") + kLogLineEnd;
  const size_t first = log.find(sending);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find(sending, first + sending.size()), std::string::npos);
}

// Only status 200 with result code 1 is a printed label; anything else is
// shown as the service said it.
TEST_F(MGRpresenter, PrintThroughTheServiceShowsWhatFailed) {
  int status = 200;
  std::string body;
  TLoopbackServer service(
      [&](const std::string&) -> std::optional<std::string> { return TLoopbackServer::Answer(status, body); });
  kctest::WriteFile(Utf8ToPath(zINI), "[KVbpacSVC]\r\nport=" + std::to_string(service.Port()) + "\r\n");
  Start();
  auto& f = *zFrm;
  f.lbLBX.Items = {"Spine"};
  f.lbLBX.ItemIndex = 0;
  const struct {
    int status;
    const char* body;
    const char* shown;
  } cases[] = {
      {200, "1 : Label sent to printer", "Label sent"},
      {200, "4 : BPAC printer : NOT online", "Result : 4 : BPAC printer : NOT online"},
      {200, "5 : BPAC printer : NOT installed", "Result : 5 : BPAC printer : NOT installed"},
      {200, "2 :  ###  LBX NOT found", "Result : 2 :  ###  LBX NOT found"},
      {200, "3 : Nothing to print", "Result : 3 : Nothing to print"},
      {500, "Printer jammed", "Result : Printer jammed"},
      {500, "1 : Label sent to printer", "Result : 1 : Label sent to printer"},
      {200, "???  label", "Result : ???  label"},
      {200, "11 : Label sent to printer", "Result : 11 : Label sent to printer"},
      {404, "", "Result : HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    status = c.status;
    body = c.body;
    f.butPrintRemoteClick();
    EXPECT_EQ(f.labPrinted.Text, c.shown);
    EXPECT_TRUE(LogHas(c.shown));
  }
}

TEST_F(MGRpresenter, PrintWithNoTemplateSelectedSendsNothing) {
  TLoopbackServer service([](const std::string&) -> std::optional<std::string> {
    return TLoopbackServer::Answer(200, "1 : Label sent to printer");
  });
  kctest::WriteFile(Utf8ToPath(zINI), "[KVbpacSVC]\r\nport=" + std::to_string(service.Port()) + "\r\n");
  Start();
  for (auto click : {&TfrmKVbpacMGR::butPrintRemoteClick, &TfrmKVbpacMGR::butPrintDirectClick}) {
    (zFrm.get()->*click)();
    EXPECT_EQ(zFrm->labPrinted.Text, "No LBX file selected");
  }
  EXPECT_TRUE(service.Requests().empty());
}

TEST_F(MGRpresenter, KoravelServerTest) {
  Start();
  auto& f = *zFrm;
  const std::string status = f.labPrinted.Text;
  TLoopbackServer koravel(
      [](const std::string&) -> std::optional<std::string> { return TLoopbackServer::Answer(404, "Not Found"); });

  // Unreachable: nothing saved.
  f.UserEdit(f.eKVport, std::to_string(kctest::FreeTcpPort()));
  f.butKVtestClick();
  EXPECT_EQ(f.labKV.Text, "?? could NOT contact Koravel");
  EXPECT_FALSE(fs::exists(Utf8ToPath(zINI)));

  // Any answer counts, even an error status; host and port are saved in lower-case keys.
  f.UserEdit(f.eKVport, std::to_string(koravel.Port()));
  f.eKVhost.Text = " 127.0.0.1 ";
  f.butKVtestClick();
  EXPECT_EQ(f.labKV.Text, "Koravel comms OK");
  EXPECT_EQ(f.eKVhost.Text, "127.0.0.1");
  EXPECT_NE(std::find(zView.Changes.begin(), zView.Changes.end(),
                      "labKV=Checking for a KV server at \"127.0.0.1\" on port " + std::to_string(koravel.Port())),
            zView.Changes.end());
  ASSERT_EQ(koravel.Requests().size(), 1u);
  EXPECT_EQ(koravel.Requests()[0].find("GET /info HTTP/1.1\r\n"), 0u);
  {
    TINI ini(zINI);
    EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"KVserver"});
    EXPECT_EQ(ini.ReadSection("KVserver"), (std::vector<std::string>{"port", "host"}));
    EXPECT_EQ(ini.ReadString("KVserver", "port", ""), std::to_string(koravel.Port()));
    EXPECT_EQ(ini.ReadString("KVserver", "host", ""), "127.0.0.1");
  }
  EXPECT_EQ(f.labPrinted.Text, status);  // Step 1 reports on its own label only
  EXPECT_FALSE(LogHas("Koravel comms OK"));

  // A host that would change the request's target is refused without a request.
  const std::string saved = IniText();
  for (const char* host : {"127.0.0.1/x?", "a b", "user@127.0.0.1"}) {
    SCOPED_TRACE(host);
    f.eKVhost.Text = host;
    f.butKVtestClick();
    EXPECT_EQ(f.labKV.Text, "?? could NOT contact Koravel");
  }
  EXPECT_EQ(koravel.Requests().size(), 1u);
  EXPECT_EQ(IniText(), saved);

  f.eKVhost.Text = "  ";
  f.butKVtestClick();
  EXPECT_EQ(f.labKV.Text, "Invalid KV \"host\" or \"port\" entry");
}

// Direct printing goes through the printer adapter; the simulated SDK is
// reachable on Linux, and under Wine once its COM server is registered.
TEST_F(MGRpresenter, PrintDirect) {
  kctest::TScopedEnv sim("KVBPAC_SIM", PathToUtf8(zDir / "sim.ini"));  // .lbx templates, the simulated SDK
  Start();
  auto& f = *zFrm;
  f.lbLBX.Items = {"Spine"};
  f.lbLBX.ItemIndex = 0;
  const std::string path = PathToUtf8(zDir / "exe" / "Spine.lbx");

  f.butPrintDirectClick();
  EXPECT_EQ(f.labPrinted.Text, "Result :  ###  LBX NOT found : " + path);
  EXPECT_EQ(f.memoTest.Items.size(), 4u);

  if (!PlatformBPACIsSimulated() && !GetEnvVar("KVBPAC_COM_REGISTERED"))
    GTEST_SKIP() << "the simulated SDK's COM server is not registered";
  TComInit com;
  kctest::WriteFile(zDir / "sim.ini", "[Printers]\r\n1=Label Printer A\r\n[Journal]\r\nFile=" +
                                          PathToUtf8(zDir / "journal.jsonl") + "\r\n");
  kctest::WriteFile(zDir / "exe" / "Spine.lbx", "template");
  f.memoTest.Items = {"ABC", "", "  ", "4567"};
  f.UserCheck(f.cbAutoCut, false);
  f.butPrintDirectClick();
  EXPECT_EQ(f.labPrinted.Text, "Result : Label sent to printer");
  EXPECT_EQ(f.memoTest.Items, (std::vector<std::string>{"ABC", "4567"}));  // blank lines removed on screen
  const std::string journal = kctest::ReadFile(zDir / "journal.jsonl");
  EXPECT_NE(journal.find("\"args\":[0,\"ABC\\r\\n4567\\r\\n\"]"), std::string::npos) << journal;
  EXPECT_NE(journal.find("\"args\":[\"KV_Label\",268435456]"), std::string::npos) << journal;
  EXPECT_TRUE(LogHas("Sending to printer (DIRECT) ..."));
  EXPECT_TRUE(LogHas("Result : Label sent to printer"));

  // An SDK error leaves the handler for the error box, and the status line and the log say it too.
  kctest::WriteFile(zDir / "sim.ini", "[Printers]\r\n1=Label Printer A\r\n[Fail]\r\nStartPrint=Printer jammed\r\n");
  EXPECT_THROW(f.butPrintDirectClick(), EKCError);
  EXPECT_EQ(f.labPrinted.Text, "Result : SDK error : Printer jammed");
  EXPECT_TRUE(LogHas("Result : SDK error : Printer jammed"));
}

// The "lines" value the service is sent; the suite against the real service
// shows what these print.
TEST(MGRpresenterText, MemoLinesInTheServicesQuoting) {
  const struct {
    std::vector<std::string> memo;
    const char* value;
  } cases[] = {
      {{"ABC", "123.", "4567", "7890"}, "ABC\r\n123.\r\n4567\r\n7890"},
      {{"ABC", "", "4567", "", " \t"}, "ABC\r\n\r\n4567"},
      {{}, ""},
      {{"", "  "}, ""},
      {{"Front Desk", "Tray 4"}, "\"Front  Desk\" \"Tray  4\""},
      {{"ABC", "Say \"hi\"", "", "  ", "x"}, "ABC \"Say  \"\"hi\"\"\" x"},
      {{" two  blanks "}, "\"  two    blanks  \""},
      {{"\"", "Tab\there"}, "\"\"\"\" Tab\there"},
      {{"Call 42", "", "   "}, "\"Call  42\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ServiceLabelLines(c.memo), c.value);
  }
}

TEST(MGRpresenterText, SplitLinesLikeAStringList) {
  const struct {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"a\nb\rc", {"a", "b", "c"}},
      {" Spine \r\n\r\nCall\r\n", {" Spine ", "", "Call"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitLines(c.text), c.lines);
  }
}

}  // namespace
