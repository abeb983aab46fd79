#pragma once
// Helpers of the manager's suites: a view that records what the presenter
// shows, a stand-in for the label print service that the scripted service
// control starts and stops on the port written in the INI file, and the checks
// of the suites that run the presenter against the real service.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KVbpacMGR_main.h"
#include "TestSupport.h"
#include "kcHTTPserver.h"
#include "kcINI.h"
#include "kcServiceManager.h"

namespace kctest {

class TRecordingView : public TMGRView {
 public:
  void ControlChanged(const TControl& aControl) override {
    Changes.push_back(aControl.Name + "=" + aControl.Text);
    Events.push_back(Changes.back());
  }
  void TimerChanged(const TTimerState& aTimer) override {
    TimerEnabled.push_back(aTimer.Enabled);
    Events.push_back(aTimer.Enabled ? "timer on" : "timer off");
  }
  void ProcessPaint() override {
    ++Paints;
    Events.push_back("paint");
  }

  std::vector<std::string> Changes;
  std::vector<bool> TimerEnabled;  // every start and stop, in order
  int Paints = 0;
  // Changes, timer changes and repaints in the order they came, with whatever
  // a suite adds in between (waits, service control).
  std::vector<std::string> Events;
};

// A service under a scripted service control: "installed" or not; when
// started it reads its port from the INI file, as the real one does, and
// answers info, lbxlist and label on it.
class TFakeLabelService : public TSvcApi {
 public:
  explicit TFakeLabelService(std::string aINI) : zINI(std::move(aINI)) {}
  ~TFakeLabelService() override { StopServer(); }

  bool Installed = true;
  bool StuckStopping = false;  // takes the stop control but never gets to stopped
  std::string InfoBody =
      "host=127.0.0.1\r\nname=TESTPC\r\nPrinter : KV Simulated Printer\r\nOnline  : YES\r\n"
      "-----------------------\r\n";
  std::string ListBody = " Spine \r\n\r\nCall\r\n";
  std::string LabelBody = "1 : Label sent to printer";
  int Starts = 0;
  int Stops = 0;
  // When set, every stop and start sent is recorded there as "stop" / "start".
  std::vector<std::string>* Events = nullptr;
  std::string IniAtStop;  // the settings file's text when the last stop was sent

  bool Running() const { return zRunning; }
  // Running, but without answering HTTP (nothing is bound).
  void SetRunningWithoutServer() { zRunning = true; }
  uint16_t Port() const { return zPort; }
  std::vector<THTTPRequestInfo> Requests() {
    std::lock_guard<std::mutex> g(zLock);
    return zRequests;
  }

  THandle OpenManager(const std::string&) override { return 1; }
  THandle OpenSvc(THandle, const std::string& aName, TSvcAccess) override {
    return Installed && aName == "KVbpacService" ? 2 : 0;
  }
  bool QueryState(THandle, TSvcState& aState) override {
    aState = {zStopping ? kcSvcStopPending : Running() ? kcSvcRunning : kcSvcStopped, 1, 1000};
    return true;
  }
  bool SendStop(THandle) override {
    if (!Running() || zStopping) return false;
    ++Stops;
    if (Events) Events->push_back("stop");
    IniAtStop = std::filesystem::exists(Utf8ToPath(zINI)) ? ReadFile(Utf8ToPath(zINI)) : "";
    if (StuckStopping) {
      zStopping = true;
      return true;
    }
    StopServer();
    zRunning = false;
    return true;
  }
  bool StartSvc(THandle) override {
    if (Running()) return false;
    ++Starts;
    if (Events) Events->push_back("start");
    TINI ini(zINI);
    zPort = static_cast<uint16_t>(ini.GetInt("KVbpacSVC", "Port", 17002));
    zServer = std::make_unique<THTTPServer>();
    zServer->SetDefaultPort(zPort);
    zServer->SetOnCommandGet([this](const THTTPRequestInfo& aReq, THTTPResponseInfo& aRes) {
      {
        std::lock_guard<std::mutex> g(zLock);
        zRequests.push_back(aReq);
      }
      if (aReq.Document == "/info")
        aRes.ContentText = InfoBody;
      else if (aReq.Document == "/lbxlist")
        aRes.ContentText = ListBody;
      else if (aReq.Document == "/label")
        aRes.ContentText = LabelBody;
      else
        aRes.ResponseNo = 404;
    });
    zServer->SetActive(true);
    zRunning = true;
    return true;
  }
  void CloseSvcHandle(THandle) override {}
  // Simulated time: waits take none.
  void Pause(uint32_t aMs) override { zNow += aMs; }
  int64_t NowMs() override { return zNow; }

 private:
  void StopServer() {
    if (zServer) zServer->SetActive(false);
    zServer.reset();
  }

  std::string zINI;
  std::unique_ptr<THTTPServer> zServer;
  bool zRunning = false;
  bool zStopping = false;
  int64_t zNow = 0;
  uint16_t zPort = 0;
  std::mutex zLock;
  std::vector<THTTPRequestInfo> zRequests;
};

// After a save that restarted the real service: its printer and its templates
// (in any order) are listed, the first template selected, and the service
// shown as running.
inline void ExpectServiceListed(TfrmKVbpacMGR& aFrm, const std::string& aPrinter, std::vector<std::string> aTemplates) {
  ASSERT_EQ(aFrm.lbPrtInfo.Items.size(), 5u) << aFrm.labPrinted.Text;
  EXPECT_EQ(aFrm.lbPrtInfo.Items[0].rfind("host=", 0), 0u);
  EXPECT_EQ(aFrm.lbPrtInfo.Items[2], "Printer : " + aPrinter);
  EXPECT_EQ(aFrm.lbPrtInfo.Items[3], "Online  : YES");
  auto names = aFrm.lbLBX.Items;
  std::sort(names.begin(), names.end());
  std::sort(aTemplates.begin(), aTemplates.end());
  EXPECT_EQ(names, aTemplates);
  EXPECT_EQ(aFrm.lbLBX.ItemIndex, 0);
  EXPECT_TRUE(aFrm.butPrintRemote.Enabled);
  aFrm.TimerSVCTimer();
  EXPECT_EQ(aFrm.labSVC.Text, "Running");
}

// Prints aViaService through the service with auto-cut on, then aDirect
// through the printer adapter in this process with auto-cut off; both succeed.
inline void PrintBothWays(TfrmKVbpacMGR& aFrm, std::vector<std::string> aViaService, std::vector<std::string> aDirect) {
  aFrm.memoTest.Items = std::move(aViaService);
  aFrm.UserCheck(aFrm.cbAutoCut, true);
  aFrm.butPrintRemoteClick();
  EXPECT_EQ(aFrm.labPrinted.Text, "Label sent");
  aFrm.memoTest.Items = std::move(aDirect);
  aFrm.UserCheck(aFrm.cbAutoCut, false);
  aFrm.butPrintDirectClick();
  EXPECT_EQ(aFrm.labPrinted.Text, "Result : Label sent to printer");
}

}  // namespace kctest
