// The manager's presenter with nothing stood in: the service installed in the
// Service Control Manager of Wine, the shared settings file in the common
// application-data folder, printing through our COM-wrapped simulated SDK.
// scripts/e2e/wine-manager.sh prepares all of that and sets KVBPAC_E2E_MANAGER.
#include <gtest/gtest.h>

#include <filesystem>

#include "KVbpacMGR_main.h"
#include "MGRTestSupport.h"
#include "TestSupport.h"
#include "kcServiceManager.h"
#include "win32/MGRApartment.h"

namespace {

TEST(MGRinWine, RestartThroughTheSCMListAndPrintBothWays) {
  const auto journal = GetEnvVar("KVBPAC_E2E_JOURNAL");
  if (!GetEnvVar("KVBPAC_E2E_MANAGER") || !journal)
    GTEST_SKIP() << "needs the service installed in Wine's SCM (scripts/e2e/wine-manager.sh)";
  // The window's thread: a single-threaded apartment, from which both prints must work.
  TWindowApartment com;
  ASSERT_TRUE(com.Initialized());
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
  EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA) << type;
  std::string state;
  ASSERT_EQ(SvcStatus("", "KVbpacService", state), kcSvcRunning) << state;

  kctest::TRecordingView view;
  TfrmKVbpacMGR frm(view);
  frm.FormCreate();
  frm.FormShow();

  const uint16_t port = kctest::FreeTcpPort();
  frm.UserEdit(frm.eSvcPort, std::to_string(port));
  frm.butSettingsClick();
  ASSERT_NO_FATAL_FAILURE(kctest::ExpectServiceListed(frm, "Wine Label Printer", {"Sample"}));
  kctest::PrintBothWays(frm, {"Via", "Service&SCM"}, {"Direct", " ", "COM"});

  const std::string text = kctest::ReadFile(Utf8ToPath(*journal));
  EXPECT_NE(text.find("\"args\":[0,\"Via\\r\\nService&SCM\\r\\n\"]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"args\":[0,\"Direct\\r\\nCOM\\r\\n\"]"), std::string::npos) << text;
}

}  // namespace
