#include "KVbpacSVC_main.h"

#include <filesystem>
#include <vector>

#include "kcApplicationInfo.h"
#include "kcBrotherBPAC.h"
#include "kcComInit.h"
#include "kcFolderInfo.h"
#include "kcINI.h"
#include "kcLists.h"
#include "kcLog.h"
#include "kcSystemInfo.h"
#include "kcSystemTools.h"
#include "kcTools.h"
#include "kcUDPchat.h"

namespace fs = std::filesystem;

namespace {

const char kSection[] = "KVbpacSVC";
const char kKVSection[] = "KVserver";
const char kSeparator[] = ">> ----------------------------------------";
const char kDescription[] = "Koravel - provides support for Brother bPAC Label Printers";
const char kChatID[] = "Koravel";

const std::string kDelim(1, static_cast<char>(fs::path::preferred_separator));

// A template name that could reach outside the program folder.
bool LeavesFolder(const std::string& aName) {
  if (aName.find_first_of("/\\:") != std::string::npos || aName.find("..") != std::string::npos) return true;
  for (unsigned char c : aName)
    if (c < 32 || c == 127) return true;
  return false;
}

}  // namespace

struct TKVbpacService::TRequest {
  const THTTPRequestInfo& RequestInfo;
  THTTPResponseInfo& ResponseInfo;
  std::string Command;
  uint16_t ResultCode = 0;
  std::string ResultText;

  std::string Param(std::string_view aName) const { return RequestInfo.Param(aName); }
  void SetResult(uint16_t aCode, const std::string& aMsg) {
    ResultCode = aCode;
    ResultText = aMsg;
  }
};

TKVbpacService::TKVbpacService() {
  zTimer.SetInterval(60000);
  zTimer.SetOnTimer([this] { TimerTimer(); });
  zHTTPsvr.SetOnCommandGet(
      [this](const THTTPRequestInfo& aReq, THTTPResponseInfo& aRes) { HTTPsvrCommandGet(aReq, aRes); });
  ServiceCreate();
}

TKVbpacService::~TKVbpacService() {
  zTimer.SetEnabled(false);
  zHTTPsvr.SetActive(false);
  ServiceDestroy();
}

std::string TKVbpacService::Description() const { return kDescription; }

std::string TKVbpacService::ProgramPath() const { return AppInfo->EXEname(); }

void TKVbpacService::ServiceCreate() {
  zTimer.SetEnabled(false);
  EXEpath = AppInfo->FolderEXE();
  AppInfo->ResetFolders(StringReplaceAll(AppInfo->FolderBase(), "v9", "v8"), false);
  fs::create_directories(Utf8ToPath(AppInfo->FolderBase()));
  zDisplayName = "Koravel \"bPAC Label Printing\" Service";
  fs::create_directories(Utf8ToPath(AppInfo->FolderBase() + kDelim + "Server"));
  fs::create_directories(Utf8ToPath(AppInfo->FolderLog()));
  zINI = AppInfo->FolderBase() + kDelim + AppInfo->Product() + ".ini";
  Logger->Open(AppInfo->LOGname(), true);
  Logger->Log("Service Initialisation ...");
  try {
    Logger->Log(kSeparator);
    Logger->Log(">> App INI   : " + zINI);
    Logger->Log(">> App EXE   : " + AppInfo->FolderEXE());
    Logger->Log(">> App Data  : " + AppInfo->FolderBase());
    Logger->Log(">> User Data : " + AppInfo->FolderUser());
    {
      auto lock = TINI::LockFile(zINI);
      TINI ini(zINI);
      zKVport = static_cast<uint16_t>(ini.GetInt(kKVSection, "Port", 16001));
      zKVhost = ini.GetStr(kKVSection, "Host", "127.0.0.1");
      zSVCport = static_cast<uint16_t>(ini.GetInt(kSection, "Port", 17002));
      zSVCname = ini.GetStr(kSection, "Name", SysInfo->ComputerName());
      Logger->SetTracing(false);
      ini.UpdateFile();
    }
    Logger->Log(kSeparator);
    Logger->Log(">> Koravel port : " + std::to_string(zKVport));
    Logger->Log(kSeparator);
    Logger->Log(">> Service name    : " + zSVCname);
    Logger->Log(">>         port    : " + std::to_string(zSVCport));
    Logger->Log(kSeparator);
    Logger->Log(std::string(">> UDP        ID   : ") + kChatID);
    // The service reads nothing from the channel: every datagram is ignored.
    zUDPchat = std::make_unique<TUDPchat>(
        kChatID, zSVCport,
        [](TUDPchat&, const std::string&, uint16_t, const std::string&, const std::vector<std::string>&) {});
    zUDPchat->SetActive(true);
    zTimer.SetInterval(1000);
    zKVsvrTick = 1;
    Logger->Log("Service Initialisation complete");
  } catch (const std::exception&) {
    Logger->Log("Service DID NOT Initialise correctly");
  }
}

void TKVbpacService::ServiceAfterInstall() { WriteServiceDescription(Name(), kDescription); }

void TKVbpacService::ServiceStart(bool&) {
  TTraceScope trace("Service Start");
  // Templates dropped into the parent folder are moved into the program folder.
  TFolderInfo parent;
  parent.SetFileSpec("*.lbx");
  parent.SetFolder(PathToUtf8(Utf8ToPath(EXEpath).parent_path()));
  for (int i = 0; i < parent.FileCount(); ++i) {
    const std::string name = parent.Files(i)->Name();
    FileMove(parent.Folder() + kDelim + name, EXEpath + kDelim + name, true);
  }

  if (zUDPchat) zUDPchat->SetActive(true);
  if (zUDPchat && zUDPchat->Active())
    Logger->Log("UDPchat READY : listening on UDP port " + std::to_string(zUDPchat->UDPport()));
  else
    Logger->Log("UDPchat NOT ready");

  zHTTPsvr.SetDefaultPort(zSVCport);
  zHTTPsvr.SetActive(true);
  if (zHTTPsvr.Active())
    Logger->Log("\"" + zSVCname + "\" READY : listening on TCP port " + std::to_string(zHTTPsvr.DefaultPort()));
  else
    Logger->Log("\"" + zSVCname + "\" NOT ready");
  zTimer.SetEnabled(true);
}

void TKVbpacService::ServiceStop(bool&) { StopListening(); }

void TKVbpacService::ServiceShutdown() { StopListening(); }

void TKVbpacService::StopListening() {
  if (zUDPchat) zUDPchat->SetActive(false);
  if (zUDPchat && zUDPchat->Active())
    Logger->Log("UDPchat still running : listening on port " + std::to_string(zUDPchat->UDPport()));
  else
    Logger->Log("UDPchat Stopped");
  zHTTPsvr.SetActive(false);
  if (zHTTPsvr.Active())
    Logger->Log("\"" + zSVCname + "\" still running : listening on port " + std::to_string(zHTTPsvr.DefaultPort()));
  else
    Logger->Log("\"" + zSVCname + "\" Stopped");
}

void TKVbpacService::ServiceDestroy() { zUDPchat.reset(); }

// ---------------------------------------------------------------------------
// HTTP commands

void TKVbpacService::HTTPsvrCommandGet(const THTTPRequestInfo& aRequestInfo, THTTPResponseInfo& aResponseInfo) {
  TTraceScope trace("Raw HTTP : " + aRequestInfo.RawHTTPCommand);
  if (aRequestInfo.Command == "OPTIONS") {  // a preflight runs no command
    aResponseInfo.ResponseNo = 204;
    aResponseInfo.Headers.emplace_back("Allow", "GET, HEAD, POST, OPTIONS");
    return;
  }
  TRequest request{aRequestInfo, aResponseInfo, {}, 0, {}};
  std::string command = Trim(LowerCase(aRequestInfo.Document));
  if (!command.empty() && command[0] == '/') command.erase(0, 1);
  request.Command = command;
  const TComInit com;  // released at the end of the request, also on error
  aResponseInfo.ContentText = "???  " + command;
  if (command == "info")
    Info(request);
  else if (command == "settingput")
    SettingPut(request);
  else if (command == "settingget")
    SettingGet(request);
  else if (command == "lbxlist")
    LBXlist(request);
  else if (command == "label")
    Label(request);
}

void TKVbpacService::Label(TRequest& aRequest) {
  TTraceScope trace("Label");
  const bool autoCut = Trim(aRequest.Param("cut")) == "1";
  const std::string name = Trim(aRequest.Param("lbx"));
  const std::string path = EXEpath + kDelim + name + ".lbx";
  Logger->Trace("LBX : " + path);
  std::error_code ec;
  // A name that would leave the program folder is treated as a missing template.
  if (!LeavesFolder(name) && fs::is_regular_file(Utf8ToPath(path), ec)) {
    const std::string text = StringReplaceAll(aRequest.Param("lines"), "  ", " ");
    std::vector<std::string> lines = SplitDelimited(text, U' ', U'"');
    Logger->Trace("Lines ...\r" + LinesText(lines));
    for (size_t i = lines.size(); i-- > 0;)
      if (Trim(lines[i]).empty()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    TBrotherBPAC bpac;
    std::string msg;
    const int code = bpac.PrintLabel(path, autoCut, lines, msg);
    aRequest.SetResult(static_cast<uint16_t>(code), msg);
  } else {
    aRequest.SetResult(2, " ###  LBX NOT found");
  }
  aRequest.ResponseInfo.ContentText = std::to_string(aRequest.ResultCode) + " : " + aRequest.ResultText;
}

void TKVbpacService::Info(TRequest& aRequest) {
  TTraceScope trace("Info");
  std::vector<std::string> lines{"host=" + SysInfo->LocalIPlist(), "name=" + zSVCname};
  TBrotherBPAC bpac;
  std::vector<std::string> printer;
  bpac.PrinterInfo(printer);
  lines.insert(lines.end(), printer.begin(), printer.end());
  aRequest.ResponseInfo.ContentText = LinesText(lines);
}

void TKVbpacService::SettingPut(TRequest& aRequest) {
  TTraceScope trace("SettingPut");
  std::string result = "?";
  const std::string key = Trim(aRequest.Param("p"));
  const std::string value = Trim(aRequest.Param("v"));
  if (!key.empty()) {
    auto lock = TINI::LockFile(zINI);  // no other thread's update between our read and write
    TINI ini(zINI);
    if (value.empty())
      ini.DeleteKey(kSection, key);
    else
      ini.SetStr(kSection, key, value);
    ini.UpdateFile();
    result = ini.GetStr(kSection, key, value);
  }
  aRequest.ResponseInfo.ContentText = result;
}

void TKVbpacService::SettingGet(TRequest& aRequest) {
  TTraceScope trace("SettingGet");
  const std::string key = Trim(aRequest.Param("p"));
  std::string result = Trim(aRequest.Param("d"));
  if (!key.empty()) {
    auto lock = TINI::LockFile(zINI);
    TINI ini(zINI);
    if (ini.ValueExists(kSection, key)) {
      result = ini.GetStr(kSection, key, result);
    } else {
      ini.SetStr(kSection, key, result);
      ini.UpdateFile();
    }
  }
  aRequest.ResponseInfo.ContentText = result;
}

void TKVbpacService::LBXlist(TRequest& aRequest) {
  TTraceScope trace("LBXlist");
  Logger->Trace("EXEpath : " + EXEpath);
  // Names alone: the size, time and version of each file are not needed here.
  std::vector<std::string> names;
  for (const std::string& entry : FolderFileNames(EXEpath, "*.lbx")) {
    const fs::path file = Utf8ToPath(entry);
    if (LowerCase(PathToUtf8(file.extension())) != ".lbx") continue;
    const std::string name = PathToUtf8(file.stem());
    Logger->Trace("  : " + name);
    names.push_back(name);
  }
  aRequest.ResponseInfo.ContentText = LinesText(names);
}

// ---------------------------------------------------------------------------
// Registration with the Koravel server

void TKVbpacService::TimerTimer() {
  if (--zKVsvrTick >= 1) return;
  zKVsvrTick = 30;
  Logger->Log("Registering with KV server");
  const std::string name = SysInfo->ComputerName();
  const std::string hosts = SysInfo->LocalIPlist();
  std::vector<std::string> params{"kind=bPAC_printer", "name=" + name, "host=" + hosts,
                                  "port=" + std::to_string(zSVCport)};
  {
    TINI ini(zINI);  // read only: a registration never rewrites the file
    zKVport = static_cast<uint16_t>(ini.GetInt(kKVSection, "Port", 16001));
    zKVhost = ini.GetStr(kKVSection, "Host", "127.0.0.1");
  }
  Logger->Log(">>> udp=" + zKVhost + " : " + std::to_string(zKVport) + " k=bPAC_printer n=" + name + " h=" + hosts +
              " p=" + std::to_string(zSVCport));
  if (!zUDPchat) throw EKCError("The UDP chat channel was not created");
  zUDPchat->Send(zKVhost, zKVport, "register", params);
}
