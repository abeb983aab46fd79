// The command handler of the service, called directly with decoded requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "KVbpacSVC_main.h"
#include "TestSupport.h"
#include "kcApplicationInfo.h"
#include "kcDispatch.h"
#include "kcSystemInfo.h"
#include "kcTools.h"

namespace fs = std::filesystem;

namespace {

class ServiceCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 0: the chat channel takes any free UDP port.
    kctest::WriteFile(Utf8ToPath(AppInfo->PRODini()), "[KVbpacSVC]\nPort=0\nName=Desk\n");
    zSim = std::make_unique<kctest::TScopedEnv>("KVBPAC_SIM", (zDir.Path() / "sim.ini").string());
    kctest::WriteFile(zDir.Path() / "sim.ini",
                      "[Printers]\n1=P\n[Journal]\nFile=" + (zDir.Path() / "journal.jsonl").string() + "\n");
    zService = std::make_unique<TKVbpacService>();
    zTemplate = Utf8ToPath(zService->EXEfolder()) / "UnitTestTemplate.lbx";
    kctest::WriteFile(zTemplate, "t");
  }
  static void TearDownTestSuite() {
    fs::remove(zTemplate);
    zService.reset();
    zSim.reset();
  }

  static std::string Get(const std::string& aTarget) {
    THTTPRequestInfo req;
    DecodeRequestTarget(aTarget, "", req);
    THTTPResponseInfo res;
    zService->HTTPsvrCommandGet(req, res);
    return res.ContentText;
  }

  // The journal's last call of that name.
  static std::string LastCall(const std::string& aCall) {
    const std::string journal = kctest::ReadFile(zDir.Path() / "journal.jsonl");
    const size_t at = journal.rfind("{\"call\":\"" + aCall + "\"");
    return at == std::string::npos ? std::string() : journal.substr(at, journal.find('\n', at) - at);
  }

  static inline kctest::TTempDir zDir;
  static inline std::unique_ptr<kctest::TScopedEnv> zSim;
  static inline std::unique_ptr<TKVbpacService> zService;
  static inline fs::path zTemplate;
};

}  // namespace

TEST_F(ServiceCommands, CommandNamesAreNormalised) {
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/INFO", nullptr}, {"/Info", nullptr}, {"/info", nullptr},
      {"/info/", "???  info/"}, {"//info", "???  /info"}, {"/%20info", "???   info"},
      {"/", "???  "}, {"", "???  "}, {"/labels", "???  labels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string body = Get(c.path);
    if (c.body) EXPECT_EQ(body, c.body);
    else EXPECT_EQ(body.rfind("host=", 0), 0u) << body;
  }
}

TEST_F(ServiceCommands, LabelLinesAndCut) {
  if (!PlatformBPACIsSimulated()) GTEST_SKIP() << "prints through the simulated SDK";
  struct Case {
    const char* query;
    const char* setText;  // the text given to the template's first object
    int option;
  } cases[] = {
      {"lines=ABC%20123%20XYZ", "ABC\\r\\n123\\r\\nXYZ\\r\\n", 268435456},
      {"lines=A%20%20B&cut=1", "A\\r\\nB\\r\\n", 1},
      {"lines=A%20%20%20B&cut=%201%20", "A\\r\\nB\\r\\n", 1},
      {"lines=A%20%20%20%20B&cut=true", "A\\r\\nB\\r\\n", 268435456},
      {"lines=%22Call%201%22%20Spine&cut=01", "Call 1\\r\\nSpine\\r\\n", 268435456},
      {"lines=%22say%20%22%22hi%22%22%22&cut=yes", "say \\\"hi\\\"\\r\\n", 268435456},
      {"lines=%22never%20closed", "never closed\\r\\n", 268435456},
      {"lines=L1%0D%0AL2", "L1\\r\\nL2\\r\\n", 268435456},
      {"lines=%20X%20&cut=", "X\\r\\n", 268435456},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Get(std::string("/label?lbx=%20UnitTestTemplate%20&") + c.query), "1 : Label sent to printer");
    EXPECT_EQ(LastCall("SetText"), std::string(R"({"call":"SetText","dispid":36,"args":[0,")") + c.setText + "\"]}");
    EXPECT_EQ(LastCall("StartPrint"),
              R"({"call":"StartPrint","dispid":14,"args":["KV_Label",)" + std::to_string(c.option) + "]}");
  }
}

TEST_F(ServiceCommands, LabelOutcomes) {
  if (!PlatformBPACIsSimulated()) GTEST_SKIP() << "prints through the simulated SDK";
  struct Case {
    const char* query;
    const char* body;
  } cases[] = {
      {"lbx=UnitTestTemplate&lines=%20%20%20", "3 : Nothing to print"},
      {"lbx=UnitTestTemplate", "3 : Nothing to print"},
      {"lbx=UnitTestTemplate.lbx&lines=x", "2 :  ###  LBX NOT found"},
      {"lbx=Missing&lines=x", "2 :  ###  LBX NOT found"},
      {"lines=x", "2 :  ###  LBX NOT found"},
      // Names that would reach outside the program folder are never looked up.
      {"lbx=../UnitTestTemplate&lines=x", "2 :  ###  LBX NOT found"},
      {"lbx=..%2Fbin%2FUnitTestTemplate&lines=x", "2 :  ###  LBX NOT found"},
      {"lbx=C:UnitTestTemplate&lines=x", "2 :  ###  LBX NOT found"},
      {"lbx=Unit%09TestTemplate&lines=x", "2 :  ###  LBX NOT found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Get(std::string("/label?") + c.query), c.body);
  }
}

TEST_F(ServiceCommands, PrinterStatesAndSdkErrors) {
  if (!PlatformBPACIsSimulated()) GTEST_SKIP() << "prints through the simulated SDK";
  const fs::path sim = zDir.Path() / "sim.ini";
  const std::string journal = "[Journal]\nFile=" + (zDir.Path() / "journal.jsonl").string() + "\n";
  kctest::WriteFile(sim, "[Printers]\n1=P\n[Online]\nP=0\n" + journal);
  EXPECT_EQ(Get("/label?lbx=UnitTestTemplate&lines=x"), "4 : BPAC printer : NOT online");
  EXPECT_NE(Get("/info").find("Online  : NO\r\n"), std::string::npos);
  kctest::WriteFile(sim, "[SDK]\nInstalled=0\n" + journal);
  EXPECT_EQ(Get("/label?lbx=UnitTestTemplate&lines=x"), "5 : BPAC printer : NOT installed");
  EXPECT_EQ(Get("/info"), "host=" + SysInfo->LocalIPlist() + "\r\nname=Desk\r\nPrinter : \r\nOnline  : NO\r\n" +
                              std::string(23, '-') + "\r\n");
  kctest::WriteFile(sim, "[Printers]\n1=P\n[Fail]\nStartPrint=Printer jammed\n" + journal);
  try {
    Get("/label?lbx=UnitTestTemplate&lines=x");
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Printer jammed");
  }
  kctest::WriteFile(sim, "[Printers]\n1=P\n" + journal);
  EXPECT_EQ(Get("/label?lbx=UnitTestTemplate&lines=x"), "1 : Label sent to printer");
}

TEST_F(ServiceCommands, Settings) {
  EXPECT_EQ(Get("/settingput?v=x"), "?");
  EXPECT_EQ(Get("/settingput?p=%20Colour%20&v=%20blue%20"), "blue");
  EXPECT_EQ(Get("/settingget?p=colour&d=red"), "blue");
  EXPECT_EQ(Get("/settingput?p=Colour"), "");  // removed
  EXPECT_EQ(Get("/settingget?p=Colour&d=red"), "red");
  EXPECT_EQ(Get("/settingget?p=Colour&d=green"), "red");
  EXPECT_EQ(Get("/settingget?d=%20alone%20"), "alone");
  EXPECT_EQ(Get("/settingget?p=Empty"), "");
  const std::string ini = kctest::ReadFile(Utf8ToPath(AppInfo->PRODini()));
  EXPECT_NE(ini.find("Colour=red"), std::string::npos) << ini;
  EXPECT_TRUE(std::regex_search(ini, std::regex("Empty=\r?\n"))) << ini;
  // A value that would add lines to the settings file is refused.
  EXPECT_THROW(Get("/settingput?p=Evil&v=a%0D%0A%5BKVserver%5D"), EKCError);
}

TEST(ServiceSwitches, LeadingSlashOrHyphenAnyCase) {
  const TServiceSwitches s = ParseServiceSwitches({"/install", "-SiLeNt", "uninstall", "--install", "/"});
  EXPECT_TRUE(s.Install);
  EXPECT_TRUE(s.Silent);
  EXPECT_FALSE(s.Uninstall);
}
