// The Windows service under Wine, driven from Linux: installed with the SCM of
// Wine, started, asked for its information and a label over HTTP (printing
// through our COM-wrapped simulated SDK), heard registering over UDP, stopped
// and uninstalled. Run by scripts/e2e/wine-service.sh, which prepares the
// Wine prefix and registers the COM server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "E2ESupport.h"
#include "TestSupport.h"
#include "kcTools.h"

namespace fs = std::filesystem;
using namespace e2e;

namespace {

std::string Capture(const std::string& aCommand) {
  const fs::path out = fs::path(Env("KVBPAC_E2E_WORK")) / "capture.txt";
  // The output tells what happened; the exit status adds nothing.
  [[maybe_unused]] const int rc = std::system((aCommand + " >\"" + out.string() + "\" 2>&1").c_str());
  return ReadIfExists(out);
}

}  // namespace

TEST(WineService, InstallStartPrintRegisterStopUninstall) {
  const fs::path prefix = Env("WINEPREFIX");
  const fs::path drive = prefix / "drive_c";
  const fs::path app = drive / "KVbpac" / "app";
  const fs::path data = drive / "ProgramData" / "Koravel" / "v8";
  const fs::path journal = drive / "KVbpac" / "journal.jsonl";
  const std::string exe = "C:\\KVbpac\\app\\KVbpacSVC.exe";

  TKoravelListener koravel;
  const uint16_t port = FreeTcpPort();
  kctest::WriteFile(data / "Koravel.ini", "[KVbpacSVC]\r\nPort=" + std::to_string(port) +
                                              "\r\n\r\n[KVserver]\r\nPort=" + std::to_string(koravel.Port()) +
                                              "\r\nHost=127.0.0.1\r\n\r\n");

  ASSERT_EQ(Shell("wine '" + exe + "' /INSTALL /SILENT"), 0);
  EXPECT_NE(Capture("wine reg query 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\KVbpacService' /v Description")
                .find("Koravel - provides support for Brother bPAC Label Printers"),
            std::string::npos);
  const fs::path log = data / "Log" / "KVbpacSVC.log";
  EXPECT_FALSE(fs::exists(log)) << "installing writes no log";

  ASSERT_EQ(Shell("wine sc start KVbpacService"), 0);
  ASSERT_TRUE(WaitForText(log, "READY : listening on TCP port " + std::to_string(port), 30s))
      << ReadIfExists(log);
  EXPECT_NE(ReadIfExists(log).find("Service Initialisation complete"), std::string::npos);

  // Installing again while it runs: "exists", and the running service's log stays as it is.
  const std::string running = ReadIfExists(log);
  EXPECT_NE(Shell("wine '" + exe + "' /INSTALL /SILENT"), 0);
  EXPECT_EQ(ReadIfExists(log).rfind(running, 0), 0u) << "the log only grows";
  EXPECT_FALSE(fs::exists(data / "Log" / "KVbpacSVC.old.log"));

  const THttpReply info = HttpGet(port, "/info");
  EXPECT_EQ(info.Status, 200);
  EXPECT_TRUE(std::regex_match(info.Body, std::regex("host=.*\r\nname=.*\r\nPrinter : Wine Label Printer\r\n"
                                                     "Online  : YES\r\n-{23}\r\n")))
      << info.Body;
  EXPECT_EQ(HttpGet(port, "/label?lbx=Sample&cut=1&lines=ABC%20123").Body, "1 : Label sent to printer");
  const std::string printed = ReadIfExists(journal);
  EXPECT_NE(printed.find(R"({"call":"SetText","dispid":36,"args":[0,"ABC\r\n123\r\n"]})"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find(R"({"call":"StartPrint","dispid":14,"args":["KV_Label",1]})"), std::string::npos);
  EXPECT_EQ(HttpGet(port, "/lbxlist").Body, "Sample\r\n");

  const auto datagram = koravel.Receive(10s);
  ASSERT_TRUE(datagram.has_value());
  EXPECT_TRUE(std::regex_match(*datagram, std::regex("Koravel\r\nregister\r\nkind=bPAC_printer\r\nname=.*\r\n"
                                                     "host=.*\r\nport=" + std::to_string(port) + "\r\n")))
      << *datagram;

  EXPECT_EQ(Shell("wine sc stop KVbpacService"), 0);
  EXPECT_TRUE(WaitForText(log, "\" Stopped", 30s)) << ReadIfExists(log);
  EXPECT_TRUE(WaitForText(log, "UDPchat Stopped", 1s));

  EXPECT_EQ(Shell("wine '" + exe + "' /UNINSTALL /SILENT"), 0);
  EXPECT_EQ(Capture("wine reg query 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\KVbpacService'").find("Description"),
            std::string::npos);
}
