#pragma once
// The real service program in a temporary installation (program folder, data
// folder, simulated printer with a journal), and HTTP exchanges that show the
// answer's headers and may come from another local address.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "E2ESupport.h"
#include "kcTools.h"

namespace e2e {

struct THttpAnswer {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The first header of that name (letter case ignored); empty when absent.
  std::string Header(const std::string& aName) const {
    for (const auto& [name, value] : Headers)
      if (SameText(name, aName)) return value;
    return {};
  }
  bool HasHeader(const std::string& aName) const {
    for (const auto& h : Headers)
      if (SameText(h.first, aName)) return true;
    return false;
  }
};

inline THttpAnswer ParseHttpAnswer(const std::string& aReply) {
  THttpAnswer a;
  const size_t end = aReply.find("\r\n\r\n");
  if (aReply.size() > 12) a.Status = std::stoi(aReply.substr(9, 3));
  if (end == std::string::npos) return a;
  a.Body = aReply.substr(end + 4);
  size_t at = aReply.find("\r\n");
  while (at < end) {
    const size_t next = aReply.find("\r\n", at + 2);
    const std::string line = aReply.substr(at + 2, next - at - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) a.Headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    at = next;
  }
  return a;
}

// One request ("GET /info") with further header lines, sent from aFrom to
// aTo:aPort; the whole answer once the server closes the connection.
inline THttpAnswer HttpExchange(uint16_t aPort, const std::string& aRequest,
                                const std::vector<std::string>& aHeaders = {}, const std::string& aFrom = "127.0.0.1",
                                const std::string& aTo = "127.0.0.1") {
  std::string text = aRequest + " HTTP/1.1\r\nHost: " + aTo + ":" + std::to_string(aPort) + "\r\n";
  for (const std::string& h : aHeaders) text += h + "\r\n";
  text += "\r\n";
  return ParseHttpAnswer(kctest::RawExchange(aPort, text, aFrom, aTo));
}

// One installation of the service in a temporary folder, with the template
// "Spine" in its program folder.
class TServiceRun {
 public:
  TServiceRun() {
    std::filesystem::create_directories(App());
    std::filesystem::copy_file(KVBPAC_SVC_EXE, App() / "KVbpacSVC");
    kctest::WriteFile(App() / "Spine.lbx", "t");
    kctest::WriteFile(zRoot / "sim.ini", "[Printers]\n1=Label Printer A\n[Journal]\nFile=" + Journal().string() + "\n");
  }

  std::filesystem::path Root() const { return zRoot.Path(); }
  std::filesystem::path App() const { return zRoot.Path() / "app"; }
  std::filesystem::path Journal() const { return zRoot.Path() / "journal.jsonl"; }
  std::filesystem::path Ini() const { return zRoot.Path() / "data" / "Koravel" / "v8" / "Koravel.ini"; }
  std::filesystem::path Log() const { return zRoot.Path() / "data" / "Koravel" / "v8" / "Log" / "KVbpacSVC.log"; }
  std::string Output() const { return ReadIfExists(zRoot.Path() / "output.txt"); }

  // Writes the settings file: section [KVbpacSVC] with aLines after the port.
  void Configure(uint16_t aPort, const std::string& aLines = "") {
    kctest::WriteFile(Ini(), "[KVbpacSVC]\nPort=" + std::to_string(aPort) + "\n" + aLines + "\n");
  }

  // Starts the program from the calling thread (and so in its network namespace).
  void Start() {
    ASSERT_TRUE(zProgram.Start(
        {(App() / "KVbpacSVC").string()},
        {"XDG_DATA_HOME=" + (Root() / "data").string(), "XDG_CONFIG_HOME=" + (Root() / "config").string(),
         "KVBPAC_SIM=" + (Root() / "sim.ini").string(), "KORAVEL_NO_EXTERNAL_IP=1", "PATH=/usr/bin:/bin",
         "HOME=" + Root().string()},
        (Root() / "output.txt").string()));
  }

  // Waits until the log holds aText (true), or the program ended, or 15 s passed.
  bool WaitForLog(const std::string& aText) {
    for (int i = 0; i < 300; ++i) {
      if (ReadIfExists(Log()).find(aText) != std::string::npos) return true;
      if (!zProgram.Running()) return ReadIfExists(Log()).find(aText) != std::string::npos;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  int WaitExit() { return zProgram.WaitExit(); }
  // Stops it as systemd does; its exit code.
  int Stop() {
    zProgram.Signal(SIGTERM);
    return zProgram.WaitExit();
  }

 private:
  kctest::TTempDir zRoot;
  TChildProcess zProgram;
};

}  // namespace e2e
