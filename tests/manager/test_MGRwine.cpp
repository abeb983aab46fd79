// The manager's presenter with nothing stood in: the service installed in the
// Service Control Manager of Wine, the shared settings file in the common
// application-data folder, printing through our COM-wrapped simulated SDK.
// scripts/e2e/wine-manager.sh prepares all of that and sets KVBPAC_E2E_MANAGER.
#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "KVbpacMGR_main.h"
#include "MGRTestSupport.h"
#include "TestSupport.h"
#include "kcServiceManager.h"
#include "win32/MGRApartment.h"
#include "win32/MGRTextFit.h"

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

// The window's labels take the largest font, up to their own, at which their
// text fits their box whole, with the fonts this system has: the step numbers
// keep their digit, a long status line stays within the status line.
TEST(MGRinWine, LabelTextFitsItsBox) {
  HDC dc = GetDC(nullptr);
  ASSERT_NE(dc, nullptr);
  NONCLIENTMETRICSW ncm{};
  ncm.cbSize = sizeof ncm;
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0);
  std::vector<HFONT> fonts;
  const auto font = [&](int aPixels, bool aBold, bool aItalic) {
    LOGFONTW lf = ncm.lfMessageFont;
    lf.lfHeight = -aPixels;
    lf.lfWidth = 0;
    lf.lfWeight = aBold ? FW_BOLD : FW_NORMAL;
    lf.lfItalic = aItalic;
    fonts.push_back(CreateFontIndirectW(&lf));
    return fonts.back();
  };
  const struct {
    const wchar_t* text;
    int width, height, size;
    bool bold, italic;
  } cases[] = {
      {L"Step 1", 66, 30, 20, true, false},  // the window's own boxes and fonts
      {L"Step 2", 66, 30, 20, true, false},
      {L"Step 3", 66, 30, 20, true, false},
      {L"KV \"bPAC Printer Service\"", 300, 24, 16, true, false},
      {L"Settings NOT saved : the service port \"70000\" is not a whole number from 1 to 65535", 449, 45, 14, false,
       true},
      {L"Running : stored port 70000 : the service uses port 4464", 305, 20, 12, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kcwin::Narrow(c.text));
    const int size = FittingFontSize(dc, c.text, c.width, c.height, c.size, 7,
                                     [&](int aPixels) { return font(aPixels, c.bold, c.italic); });
    EXPECT_LE(size, c.size);
    EXPECT_GT(size, 7) << "nothing fits";
    const HGDIOBJ old = SelectObject(dc, font(size, c.bold, c.italic));
    RECT r{0, 0, c.width, 0};
    DrawTextW(dc, c.text, -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    SelectObject(dc, old);
    EXPECT_LE(r.right, c.width);
    EXPECT_LE(r.bottom, c.height);
    if (wcsncmp(c.text, L"Step", 4) == 0) {
      // One line: the digit stays beside the word.
      TEXTMETRICW tm{};
      SelectObject(dc, font(size, c.bold, c.italic));
      GetTextMetricsW(dc, &tm);
      SelectObject(dc, old);
      EXPECT_LT(r.bottom, 2 * tm.tmHeight);
    }
  }
  for (HFONT f : fonts) DeleteObject(f);
  ReleaseDC(nullptr, dc);
}

}  // namespace
