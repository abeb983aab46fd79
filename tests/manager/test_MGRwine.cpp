// The manager's presenter with nothing stood in: the service installed in the
// Service Control Manager of Wine, the shared settings file in the common
// application-data folder, printing through our COM-wrapped simulated SDK.
// scripts/e2e/wine-manager.sh prepares all of that and sets KVBPAC_E2E_MANAGER.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

#include "KVbpacMGR_main.h"
#include "MGRTestSupport.h"
#include "TestSupport.h"
#include "kcComInit.h"
#include "kcServiceManager.h"

namespace {

uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(MGRinWine, RestartThroughTheSCMListAndPrintBothWays) {
  const auto journal = GetEnvVar("KVBPAC_E2E_JOURNAL");
  if (!GetEnvVar("KVBPAC_E2E_MANAGER") || !journal)
    GTEST_SKIP() << "needs the service installed in Wine's SCM (scripts/e2e/wine-manager.sh)";
  TComInit com;
  std::string state;
  ASSERT_EQ(SvcStatus("", "KVbpacService", state), kcSvcRunning) << state;

  kctest::TRecordingView view;
  TfrmKVbpacMGR frm(view);
  frm.FormCreate();
  frm.FormShow();

  const uint16_t port = FreePort();
  frm.UserEdit(frm.eSvcPort, std::to_string(port));
  frm.butSettingsClick();
  ASSERT_EQ(frm.lbPrtInfo.Items.size(), 5u) << frm.labPrinted.Text;
  EXPECT_EQ(frm.lbPrtInfo.Items[2], "Printer : Wine Label Printer");
  EXPECT_EQ(frm.lbPrtInfo.Items[3], "Online  : YES");
  ASSERT_EQ(frm.lbLBX.Items, std::vector<std::string>{"Sample"});
  EXPECT_EQ(frm.lbLBX.ItemIndex, 0);
  frm.TimerSVCTimer();
  EXPECT_EQ(frm.labSVC.Text, "Running");

  frm.memoTest.Items = {"Via", "Service&SCM"};
  frm.UserCheck(frm.cbAutoCut, true);
  frm.butPrintRemoteClick();
  EXPECT_EQ(frm.labPrinted.Text, "Label sent");

  frm.memoTest.Items = {"Direct", " ", "COM"};
  frm.UserCheck(frm.cbAutoCut, false);
  frm.butPrintDirectClick();
  EXPECT_EQ(frm.labPrinted.Text, "Result : Label sent to printer");

  const std::string text = kctest::ReadFile(Utf8ToPath(*journal));
  EXPECT_NE(text.find("\"args\":[0,\"Via\\r\\nService&SCM\\r\\n\"]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"args\":[0,\"Direct\\r\\nCOM\\r\\n\"]"), std::string::npos) << text;
}

}  // namespace
