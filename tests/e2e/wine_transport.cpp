// The transport of the Windows service under Wine's Service Control Manager,
// driven from Linux: one peer holding more connections than its cap has the
// ones that waited longest closed to make room while others are served, a label stuck in the simulated SDK stalls no one,
// and the stop still ends. Run by scripts/e2e/wine-transport.sh, which
// installs the service and our COM server for the simulated SDK.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "E2ESupport.h"
#include "TestSupport.h"
#include "kcTools.h"

namespace fs = std::filesystem;
using namespace e2e;

namespace {

}  // namespace

TEST(WineTransport, CapsStuckPrinterAndStop) {
  const fs::path drive = fs::path(Env("WINEPREFIX")) / "drive_c";
  const fs::path folder = drive / "KVtransport";
  const fs::path data = drive / "ProgramData" / "Koravel" / "v8";
  const fs::path journal = folder / "journal.jsonl";
  const fs::path log = data / "Log" / "KVbpacSVC.log";
  const std::string exe = "C:\\KVtransport\\app\\KVbpacSVC.exe";

  TKoravelListener koravel;
  const uint16_t port = FreeTcpPort();
  kctest::WriteFile(data / "Koravel.ini", "[KVbpacSVC]\r\nPort=" + std::to_string(port) +
                                              "\r\n\r\n[KVserver]\r\nPort=" + std::to_string(koravel.Port()) +
                                              "\r\nHost=127.0.0.1\r\n\r\n");
  ASSERT_EQ(Shell("wine '" + exe + "' /INSTALL /SILENT"), 0);
  ASSERT_EQ(Shell("wine sc start KVbpacService"), 0);
  ASSERT_TRUE(WaitForText(log, "READY : listening on TCP port " + std::to_string(port), 30s)) << ReadIfExists(log);

  // One peer holds 40 idle connections: 32 are kept, each newcomer beyond
  // them closed the one that had waited longest (503); another address is
  // served meanwhile.
  std::vector<std::unique_ptr<TClient>> held;
  for (int i = 0; i < 40; ++i) held.push_back(std::make_unique<TClient>(port, "127.0.0.2"));
  EXPECT_EQ(GetFrom(port, "/info").Status, 200);
  size_t refused = 0;
  std::vector<bool> done(held.size());
  for (int round = 0; round < 100 && refused < 8; ++round) {
    for (size_t i = 0; i < held.size(); ++i) {
      if (done[i]) continue;
      const std::string reply = held[i]->ReadAll(0ms);
      if (held[i]->ClosedByServer()) {
        done[i] = true;
        if (reply.rfind("HTTP/1.1 503", 0) == 0) ++refused;
      }
    }
    if (refused < 8) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refused, 8u);
  EXPECT_EQ(std::count(done.begin(), done.end(), false), 32);
  held.clear();

  // A label stuck in the printer's StartPrint holds up no other client.
  kctest::WriteFile(folder / "sim.ini",
                    "[Printers]\r\n1=Wine Label Printer\r\n[Journal]\r\nFile=C:\\KVtransport\\"
                    "journal.jsonl\r\n[Delay]\r\nStartPrint=60000\r\n");
  THttpReply stuck;
  std::thread label([&] { stuck = GetFrom(port, "/label?lbx=Sample&lines=Stuck", "127.0.0.3"); });
  ASSERT_TRUE(WaitForText(journal, "\"StartPrint\"", 30s));
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i)
    clients.emplace_back([&, i] {
      const std::string from = "127.0.1." + std::to_string(1 + i % 10);
      if (GetFrom(port, "/info", from.c_str()).Status == 200) ++answered;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 50);

  // The stop abandons the stuck label after its bound and ends.
  EXPECT_EQ(Shell("wine sc stop KVbpacService"), 0);
  EXPECT_TRUE(WaitForText(log, "\" Stopped", 40s)) << ReadIfExists(log);
  EXPECT_NE(ReadIfExists(log).find("abandoned the request \"GET /label?lbx=Sample&lines=Stuck HTTP/1.1\""),
            std::string::npos);
  label.join();
  EXPECT_EQ(stuck.Status, 0);
  EXPECT_EQ(Shell("wine '" + exe + "' /UNINSTALL /SILENT"), 0);
}
