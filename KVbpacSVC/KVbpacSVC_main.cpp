#include "KVbpacSVC_main.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "PrinterState.h"
#include "kcApplicationInfo.h"
#include "kcBrotherBPAC.h"
#include "kcComInit.h"
#include "kcFolderInfo.h"
#include "kcINI.h"
#include "kcLabelPreview.h"
#include "kcLists.h"
#include "kcLog.h"
#include "kcMetrics.h"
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

// Bounds of what settingput and settingget store.
constexpr size_t kMaxKeyBytes = 256;
constexpr size_t kMaxValueBytes = 4096;
constexpr size_t kMaxINIBytes = 1024 * 1024;

// Printer work has a budget of its own: labels beyond this many at once get
// 503 with Retry-After, and nothing else waits for them.
constexpr int kMaxPrinterCommands = 16;
const char kPrinterRetryAfter[] = "2";  // seconds
// How long info waits for the printer before it answers the state last seen.
constexpr std::chrono::milliseconds kInfoWait{750};

// A place in the printer budget, held while a command uses the SDK.
class TPrinterTurn {
 public:
  explicit TPrinterTurn(std::atomic<int>& aRunning) : zRunning(aRunning) {
    zHeld = ++zRunning <= kMaxPrinterCommands;
    if (!zHeld) --zRunning;
  }
  ~TPrinterTurn() {
    if (zHeld) --zRunning;
  }
  TPrinterTurn(const TPrinterTurn&) = delete;
  TPrinterTurn& operator=(const TPrinterTurn&) = delete;
  bool Held() const { return zHeld; }

 private:
  std::atomic<int>& zRunning;
  bool zHeld;
};

// The answer to a printer command beyond the budget: come back later.
void PrinterBusy(THTTPResponseInfo& aResponse, TServiceMetrics& aMetrics) {
  aMetrics.PrinterBusy.Add();
  aResponse.ResponseNo = 503;
  aResponse.ContentText.clear();
  aResponse.Headers.emplace_back("Retry-After", kPrinterRetryAfter);
}

// A port setting the service can listen on: a whole number (as the settings
// file reads it) whose low 16 bits are not 0, so 70000 stays port 4464.
bool IsListenablePort(const std::string& aValue) {
  if (aValue.empty() || aValue.size() > 10) return false;
  for (char c : aValue)
    if (c < '0' || c > '9') return false;
  const int n = StrToIntDef(aValue, -1);
  return n >= 0 && static_cast<uint16_t>(n) != 0;
}

// Refuses (EKCBadRequest: status 400) a setting that the service must not
// store. An empty value removes a key and is always allowed.
void CheckSetting(const std::string& aKey, const std::string& aValue) {
  if (aKey.find('\0') != std::string::npos || aValue.find('\0') != std::string::npos)
    throw EKCBadRequest("Settings cannot hold a NUL character");
  if (aKey.size() > kMaxKeyBytes) throw EKCBadRequest("Setting names are limited to 256 bytes");
  if (aValue.size() > kMaxValueBytes) throw EKCBadRequest("Setting values are limited to 4096 bytes");
  if (aValue.empty()) return;
  if (SameText(aKey, "Port") && !IsListenablePort(aValue))
    throw EKCBadRequest("Port must be a whole number from 1 to 65535");
  if (SameText(aKey, "AllowFrom")) TNetPolicy(aValue, "");
  if (SameText(aKey, "AllowOrigins")) TNetPolicy("", aValue);
  if (SameText(aKey, "AllowHosts")) TNetPolicy("", "", aValue);
}

// Settings that decide who reaches the service (and where): changed over HTTP
// only by a caller on this computer that is not a web browser.
bool IsSecuritySetting(const std::string& aKey) {
  for (const char* key : {"AllowFrom", "AllowOrigins", "AllowHosts", "Port", "Printer"})
    if (SameText(aKey, key)) return true;
  return false;
}

// The bytes the image would take on disk (an upper bound for a file in the
// code page, whose characters never take more bytes than in UTF-8).
size_t FileBytes(const TINI& aINI) {
  size_t bytes = 3;  // a byte-order mark
  for (const std::string& line : aINI.GetLines()) bytes += line.size() + 2;
  if (aINI.Encoding() == TINIEncoding::Utf16LE || aINI.Encoding() == TINIEncoding::Utf16BE) bytes *= 2;
  return bytes;
}

void CheckFileSize(const TINI& aINI) {
  if (FileBytes(aINI) > kMaxINIBytes) throw EKCBadRequest("The settings file would grow beyond 1 MiB");
}

void Refuse(THTTPResponseInfo& aResponse, const char* aText) {
  aResponse.ResponseNo = 403;
  aResponse.ContentText = aText;
}

// A template name that could reach outside the program folder.
bool LeavesFolder(const std::string& aName) {
  if (aName.find_first_of("/\\:") != std::string::npos || aName.find("..") != std::string::npos) return true;
  for (unsigned char c : aName)
    if (c < 32 || c == 127) return true;
  return false;
}

// The template "<aName><aExtension>" in aFolder, the extension (".lbx",
// ".svg") in any letter case, as lbxlist lists templates; "" when there is none.
std::string FindTemplate(const std::string& aFolder, const std::string& aName, const std::string& aExtension) {
  std::error_code ec;
  const std::string exact = aFolder + kDelim + aName + aExtension;
  if (fs::is_regular_file(Utf8ToPath(exact), ec)) return exact;
  for (const std::string& entry : FolderFileNames(aFolder, "*" + aExtension)) {
    const fs::path file = Utf8ToPath(entry);
    if (LowerCase(PathToUtf8(file.extension())) != aExtension || PathToUtf8(file.stem()) != aName) continue;
    const std::string path = aFolder + kDelim + entry;
    if (fs::is_regular_file(Utf8ToPath(path), ec)) return path;
  }
  return {};
}

bool DeclaresUtf8(const THTTPRequestInfo& aRequest) {
  const std::string cs = ContentTypeCharset(aRequest.ContentType);
  return cs == "utf-8" || cs == "utf8";
}

// The lines of a label as label prints them and preview draws them: blanks
// split the text, a quoted part is one line, blank lines are dropped. A NUL
// never reaches the printer: it is dropped from the text.
std::vector<std::string> LabelLines(std::string aText) {
  std::erase(aText, '\0');
  std::vector<std::string> lines = SplitDelimited(StringReplaceAll(aText, "  ", " "), U' ', U'"');
  Logger->Trace("Lines ...\r" + LinesText(lines));
  std::erase_if(lines, [](const std::string& aLine) { return Trim(aLine).empty(); });
  return lines;
}

// Commands that print or write: a HEAD of them runs nothing.
bool Acts(const std::string& aCommand) { return aCommand == "label" || aCommand == "settingput"; }

void RefuseHead(THTTPResponseInfo& aResponse) {
  aResponse.ResponseNo = 405;
  aResponse.Headers.emplace_back("Allow", "GET, POST");
  aResponse.ContentText = "HEAD does not run this command : use GET or POST";
}

}  // namespace

struct TKVbpacService::TRequest {
  const THTTPRequestInfo& RequestInfo;
  THTTPResponseInfo& ResponseInfo;
  std::string Command;
  uint16_t ResultCode = 0;
  std::string ResultText;
  bool MayWrite = true;  // the caller policy lets it print or store
  bool Local = false;    // a caller on this computer that is not a web browser
  bool ListedOrigin = false;  // a page of an origin in AllowOrigins

  std::string Param(std::string_view aName) const { return RequestInfo.Param(aName); }
  void SetResult(uint16_t aCode, const std::string& aMsg) {
    ResultCode = aCode;
    ResultText = aMsg;
  }
};

TKVbpacService::TKVbpacService(TRunMode aMode) : zMode(aMode) {
  zTimer.SetInterval(60000);
  zTimer.SetOnTimer([this] { TimerTimer(); });
  zHTTPsvr.SetOnCommandGet(
      [this](const THTTPRequestInfo& aReq, THTTPResponseInfo& aRes) { HTTPsvrCommandGet(aReq, aRes); });
  zPrinterState = std::make_unique<TPrinterState>();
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
#ifdef KC_TEMPLATE_FOLDER
  // An installed package keeps its programs read-only: its templates live in
  // a data folder of their own, and templates are dropped into the folder above.
  EXEpath = KC_TEMPLATE_FOLDER;
#else
  EXEpath = AppInfo->FolderEXE();
#endif
  AppInfo->ResetFolders(StringReplaceAll(AppInfo->FolderBase(), "v9", "v8"), false);
  zDisplayName = "Koravel \"bPAC Label Printing\" Service";
  zVersion = AppInfo->VersionNumbers();
  // Installing or uninstalling needs the names alone; the log, the settings
  // and the ports stay the running service's.
  if (zMode == TRunMode::InstallOnly) return;
  fs::create_directories(Utf8ToPath(AppInfo->FolderBase()));
  fs::create_directories(Utf8ToPath(AppInfo->FolderBase() + kDelim + "Server"));
  fs::create_directories(Utf8ToPath(AppInfo->FolderLog()));
#ifdef KC_TEMPLATE_FOLDER
  fs::create_directories(Utf8ToPath(EXEpath));
#endif
  zINI = AppInfo->FolderBase() + kDelim + AppInfo->Product() + ".ini";
  Logger->Open(AppInfo->LOGname(), true);
  Logger->Log("Service Initialisation ...");
  std::string allowFrom, allowOrigins, allowHosts;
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
      // Not seeded: all three are empty unless the administrator sets them.
      allowFrom = ini.ReadString(kSection, "AllowFrom", "");
      allowOrigins = ini.ReadString(kSection, "AllowOrigins", "");
      allowHosts = ini.ReadString(kSection, "AllowHosts", "");
    }
    Logger->Log(kSeparator);
    Logger->Log(">> Koravel port : " + std::to_string(zKVport));
    Logger->Log(kSeparator);
    Logger->Log(">> Service name    : " + zSVCname);
    Logger->Log(">>         port    : " + std::to_string(zSVCport));
    // Port 0 would listen on a port chosen by the system, where nobody finds the service.
    if (zSVCport == 0)
      throw EKCError("The Port setting of [" + std::string(kSection) + "] in " + zINI +
                     " gives TCP port 0: set a port from 1 to 65535");
    zPolicy = TNetPolicy(allowFrom, allowOrigins, allowHosts);
    const std::vector<std::string> ownNames = LocalHostNames();
    zPolicy.SetOwnHostNames(ownNames);
    if (!allowFrom.empty()) Logger->Log(">>   allow from    : " + allowFrom);
    if (!allowOrigins.empty()) Logger->Log(">>   allow origins : " + allowOrigins);
    if (!allowHosts.empty()) Logger->Log(">>   allow hosts   : " + allowHosts);
    std::string names;
    for (const std::string& name : ownNames) names += (names.empty() ? "" : ", ") + name;
    Logger->Log(">>   host names    : " + names);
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
  } catch (const std::exception& e) {
    // The start will fail with this reason; the module stays usable for
    // INSTALL and UNINSTALL.
    zCreateError = e.what();
    Logger->LogError("Service DID NOT Initialise correctly");
    Logger->LogError(">> " + zCreateError);
  }
}

void TKVbpacService::ServiceAfterInstall() { WriteServiceDescription(Name(), kDescription); }

void TKVbpacService::ServiceStart(bool&) {
  TTraceScope trace("Service Start");
  if (!zCreateError.empty()) {
    Logger->LogError("Service NOT started : " + zCreateError);
    throw EKCError("Service DID NOT Initialise correctly: " + zCreateError);
  }
  // Templates dropped into the parent folder are moved into the program folder.
  TFolderInfo parent;
  parent.SetFileSpec("*" + PlatformTemplateExtension());
  parent.SetFolder(PathToUtf8(Utf8ToPath(EXEpath).parent_path()));
  for (int i = 0; i < parent.FileCount(); ++i) {
    const std::string name = parent.Files(i)->Name();
    // Moved, never copied: a copy from a folder the service may not change
    // would overwrite an edited template at every start.
    std::string why;
    if (!FileRename(parent.Folder() + kDelim + name, EXEpath + kDelim + name, why))
      Logger->LogError("Template NOT moved : " + parent.Folder() + kDelim + name + " : " + why);
  }

  {
    // Said at start, not at the first label: without the SDK nothing prints.
    // Asked before the listeners open, so that no request meets it half-way.
    const TComInit com;
    const TBrotherBPAC bpac;
    if (!bpac.Installed()) Logger->LogError("Printer SDK NOT installed : labels cannot be printed");
  }

  if (zUDPchat) zUDPchat->SetActive(true);
  if (zUDPchat && zUDPchat->Active())
    Logger->Log("UDPchat READY : listening on UDP port " + std::to_string(zUDPchat->LocalPort()));
  else
    Logger->LogError("UDPchat NOT ready");

  zHTTPsvr.SetDefaultPort(zSVCport);
  // AllowFrom applies at the door, before a connection takes a place or is
  // read. The peer's address goes to the policy as text: the policy parses
  // it with its own parser, the same one that parses AllowFrom, so both
  // targets read addresses alike (the system parsers differ at the edges).
  zHTTPsvr.SetCallerCheck([policy = zPolicy](const std::string& aRemoteIP) { return policy.CallerAllowed(aRemoteIP); },
                          "Forbidden : caller not allowed");
  zHTTPsvr.SetActive(true);
  if (zHTTPsvr.Active())
    Logger->Log("\"" + zSVCname + "\" READY : listening on TCP port " + std::to_string(zHTTPsvr.BoundPort()));
  else
    Logger->LogError("\"" + zSVCname + "\" NOT ready");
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
  TRequest request{aRequestInfo, aResponseInfo, {}, 0, {}};
  // Callers outside AllowFrom never get here: the server turns them away at the door.
  std::string command = Trim(LowerCase(aRequestInfo.Document));
  if (!command.empty() && command[0] == '/') command.erase(0, 1);
  request.Command = command;
  if (!Admit(request)) return;
  if (aRequestInfo.Command == "OPTIONS") {  // a preflight runs no command
    Preflight(request, request.ListedOrigin);
    return;
  }
  // Monitors and link checkers send HEAD: it never prints or writes.
  if (aRequestInfo.Command == "HEAD" && Acts(command)) return RefuseHead(aResponseInfo);
  // A caller that sent UTF-8 gets its text back in UTF-8; others in ISO-8859-1.
  if (DeclaresUtf8(aRequestInfo)) aResponseInfo.ContentType = "text/html; charset=UTF-8";
  const TComInit com;  // released at the end of the request, also on error
  aResponseInfo.ContentText = "???  " + command;
  if (const TCommand* found = FindCommand(command)) (this->*found->Run)(request);
}

// The commands, by the path that names them (lower case, without the slash).
const TKVbpacService::TCommand TKVbpacService::kCommands[] = {
    {"info", &TKVbpacService::Info},         {"settingput", &TKVbpacService::SettingPut},
    {"settingget", &TKVbpacService::SettingGet}, {"lbxlist", &TKVbpacService::LBXlist},
    {"label", &TKVbpacService::Label},       {"metrics", &TKVbpacService::Metrics},
    {"preview", &TKVbpacService::Preview},
};

const TKVbpacService::TCommand* TKVbpacService::FindCommand(std::string_view aName) {
  for (const TCommand& c : kCommands)
    if (aName == c.Name) return &c;
  return nullptr;
}

bool TKVbpacService::Admit(TRequest& aRequest) {
  const THTTPRequestInfo& req = aRequest.RequestInfo;
  THTTPResponseInfo& res = aRequest.ResponseInfo;
  const std::string& line = req.RawHTTPCommand;
  const bool http10 = line.size() >= 8 && line.compare(line.size() - 8, 8, "HTTP/1.0") == 0;
  const TRequestVerdict verdict = zPolicy.Judge(req.Headers, http10);
  if (verdict.Status != 0) {
    if (verdict.Status == 403) zMetrics.RefusedCrossSite.Add();
    res.ResponseNo = verdict.Status;
    res.ContentText = verdict.Text;
    return false;
  }
  // Commands that print or store whatever their parameters; settingget
  // stores only a missing key's default and asks MayStore itself.
  const bool writes = aRequest.Command == "label" || aRequest.Command == "settingput";
  if (writes && !verdict.MayWrite && req.Command != "OPTIONS") {
    zMetrics.RefusedCrossSite.Add();
    Refuse(res, kCrossSiteRefusal);
    return false;
  }
  if (!verdict.AllowOrigin.empty()) {
    aRequest.ListedOrigin = true;
    res.Headers.emplace_back("Access-Control-Allow-Origin", verdict.AllowOrigin);
    res.Headers.emplace_back("Vary", "Origin");
  }
  aRequest.MayWrite = verdict.MayWrite;
  const auto caller = ParseIPAddress(req.RemoteIP, true);
  aRequest.Local = caller && caller->IsLoopback() && !verdict.Browser;
  return true;
}

bool TKVbpacService::MayStore(TRequest& aRequest, const std::string& aKey) {
  if (!aRequest.MayWrite) {
    zMetrics.RefusedCrossSite.Add();
    Refuse(aRequest.ResponseInfo, kCrossSiteRefusal);
    return false;
  }
  if (IsSecuritySetting(aKey) && !aRequest.Local) {
    Refuse(aRequest.ResponseInfo, "Forbidden : security settings change only from this computer");
    return false;
  }
  return true;
}

void TKVbpacService::Preflight(TRequest& aRequest, bool aAllowedOrigin) {
  THTTPResponseInfo& res = aRequest.ResponseInfo;
  res.ResponseNo = 204;
  if (!aAllowedOrigin) {
    res.Headers.emplace_back("Allow", "GET, HEAD, POST, OPTIONS");
    return;
  }
  res.Headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, POST");
  res.Headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
  res.Headers.emplace_back("Access-Control-Max-Age", "600");
  // A page on the internet asking for a service on the local network.
  if (LowerCase(Trim(aRequest.RequestInfo.Header("Access-Control-Request-Private-Network"))) == "true")
    res.Headers.emplace_back("Access-Control-Allow-Private-Network", "true");
}

void TKVbpacService::Label(TRequest& aRequest) {
  TTraceScope trace("Label");
  // Held by this command: a label abandoned at stop may return from the SDK
  // after the service is gone, and then touches only this.
  const std::shared_ptr<TCommandShared> shared = zShared;
  TServiceMetrics& metrics = shared->Metrics;
  const bool autoCut = Trim(aRequest.Param("cut")) == "1";
  const std::string given = aRequest.Param("lbx");
  const std::string name = Trim(given);
  // A name that would leave the program folder is treated as a missing template.
  // Checked before trimming, which would drop control characters at the ends.
  const std::string extension = PlatformTemplateExtension();
  const std::string path = LeavesFolder(given) ? std::string() : FindTemplate(EXEpath, name, extension);
  Logger->Trace("LBX : " + (path.empty() ? EXEpath + kDelim + name + extension : path));
  // Each failure leaves one line in the log: the template, the outcome, the caller.
  const auto logFailure = [&](const std::string& aOutcome) {
    Logger->LogError("Label \"" + name + "\" for " + aRequest.RequestInfo.RemoteIP + " : " + aOutcome);
  };
  if (!path.empty()) {
    const std::vector<std::string> lines = LabelLines(aRequest.Param("lines"));
    const TPrinterTurn turn(shared->PrinterCommands);
    if (!turn.Held()) return PrinterBusy(aRequest.ResponseInfo, metrics);
    TBrotherBPAC bpac;
    std::string msg;
    int code;
    try {
      code = bpac.PrintLabel(path, autoCut, lines, msg);
    } catch (const std::exception& e) {
      metrics.LabelErrors.Add();
      logFailure(std::string("SDK error : ") + e.what());
      throw;
    } catch (...) {
      metrics.LabelErrors.Add();
      logFailure("SDK error");
      throw;
    }
    aRequest.SetResult(static_cast<uint16_t>(code), msg);
  } else {
    aRequest.SetResult(2, " ###  LBX NOT found");
  }
  if (aRequest.ResultCode >= 1 && aRequest.ResultCode <= 5) metrics.Labels[aRequest.ResultCode].Add();
  aRequest.ResponseInfo.ContentText = std::to_string(aRequest.ResultCode) + " : " + aRequest.ResultText;
  if (aRequest.ResultCode != 1) logFailure(aRequest.ResponseInfo.ContentText);
}

void TKVbpacService::Info(TRequest& aRequest) {
  TTraceScope trace("Info");
  std::vector<std::string> lines{"host=" + SysInfo->LocalIPlist(), "name=" + zSVCname};
  const std::vector<std::string> printer = zPrinterState->Lines(kInfoWait);
  lines.insert(lines.end(), printer.begin(), printer.end());
  aRequest.ResponseInfo.ContentText = LinesText(lines);
}

void TKVbpacService::SettingPut(TRequest& aRequest) {
  TTraceScope trace("SettingPut");
  std::string result = "?";
  const std::string key = Trim(aRequest.Param("p"));
  const std::string value = Trim(aRequest.Param("v"));
  if (!key.empty()) {
    if (!MayStore(aRequest, key)) return;
    CheckSetting(key, value);
    auto lock = TINI::LockFile(zINI);  // no other thread's update between our read and write
    TINI ini(zINI);
    if (value.empty()) {
      ini.DeleteKey(kSection, key);
    } else {
      ini.SetStr(kSection, key, value);
      CheckFileSize(ini);
    }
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
      // It would store the default: a HEAD runs nothing.
      if (aRequest.RequestInfo.Command == "HEAD") return RefuseHead(aRequest.ResponseInfo);
      if (!MayStore(aRequest, key)) return;
      CheckSetting(key, result);
      ini.SetStr(kSection, key, result);
      CheckFileSize(ini);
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
  const std::string extension = PlatformTemplateExtension();
  for (const std::string& entry : FolderFileNames(EXEpath, "*" + extension)) {
    const fs::path file = Utf8ToPath(entry);
    if (LowerCase(PathToUtf8(file.extension())) != extension) continue;
    const std::string name = PathToUtf8(file.stem());
    Logger->Trace("  : " + name);
    names.push_back(name);
  }
  aRequest.ResponseInfo.ContentText = LinesText(names);
}

// The label as it would print, as PNG, without printing: the template and
// lines as for label, at the printer's resolution or at dpi=.
void TKVbpacService::Preview(TRequest& aRequest) {
  TTraceScope trace("Preview");
  const std::string given = aRequest.Param("lbx");
  const std::string path = LeavesFolder(given) ? std::string() : FindTemplate(EXEpath, Trim(given), PlatformTemplateExtension());
  int dpi = 0;
  const std::string dpiText = Trim(aRequest.Param("dpi"));
  if (!dpiText.empty()) {
    dpi = StrToIntDef(dpiText, -1);
    if (dpi < kPreviewMinDPI || dpi > kPreviewMaxDPI)
      throw EKCBadRequest("dpi must be a whole number from " + std::to_string(kPreviewMinDPI) + " to " +
                          std::to_string(kPreviewMaxDPI));
  }
  if (path.empty()) {
    aRequest.ResponseInfo.ResponseNo = 404;
    aRequest.ResponseInfo.ContentText = "Template not found";
    return;
  }
  // Without dpi= the printer is asked for its resolution, which may take as
  // long as any printer exchange: that counts against the printer budget.
  const std::shared_ptr<TCommandShared> shared = zShared;
  std::optional<TPrinterTurn> turn;
  if (dpi == 0 && !turn.emplace(shared->PrinterCommands).Held())
    return PrinterBusy(aRequest.ResponseInfo, shared->Metrics);
  try {
    const TLabelPreview preview = RenderLabelPreview(path, LabelLines(aRequest.Param("lines")), dpi);
    aRequest.ResponseInfo.ContentText = preview.Png;
    aRequest.ResponseInfo.ContentBinary = true;
    aRequest.ResponseInfo.ContentType = "image/png";
    aRequest.ResponseInfo.Headers.emplace_back("X-Label-Resolution", std::to_string(preview.DPI) + "dpi");
  } catch (const ELabelPreviewUnavailable& e) {
    aRequest.ResponseInfo.ResponseNo = 501;
    aRequest.ResponseInfo.ContentText = e.what();
  }
}

void TKVbpacService::Metrics(TRequest& aRequest) {
  aRequest.ResponseInfo.ContentText = MetricsText();
  aRequest.ResponseInfo.ContentType = kMetricsContentType;
}

std::string TKVbpacService::MetricsText() const {
  TMetricsText m;
  m.Family("kvbpac_labels_total", "counter",
           "Label requests answered, by result code (1 sent, 2 template not found, 3 nothing to print, "
           "4 printer not online, 5 printer not installed).");
  for (int code = 1; code <= 5; ++code)
    m.Sample("kvbpac_labels_total", {{"code", std::to_string(code)}}, zMetrics.Labels[code].Value());
  m.Family("kvbpac_label_errors_total", "counter",
           "Label requests that ended in an error of the printer SDK (answered with status 500).");
  m.Sample("kvbpac_label_errors_total", {}, zMetrics.LabelErrors.Value());

  const THTTPStats& http = zHTTPsvr.Stats();
  m.Family("kvbpac_http_requests_total", "counter", "HTTP requests answered, by status.");
  for (int status = 100; status < THTTPStats::kMaxStatus; ++status) {
    const uint64_t n = http.ByStatus[status].load(std::memory_order_relaxed);
    if (n > 0 || status == 200) m.Sample("kvbpac_http_requests_total", {{"status", std::to_string(status)}}, n);
  }
  m.Family("kvbpac_http_connections_refused_total", "counter", "Connections refused by the HTTP server, by reason.");
  for (int why = 0; why < static_cast<int>(THTTPRefusal::Count); ++why)
    m.Sample("kvbpac_http_connections_refused_total", {{"reason", HTTPRefusalName(static_cast<THTTPRefusal>(why))}},
             http.Refused[why].load(std::memory_order_relaxed));
  m.Sample("kvbpac_http_connections_refused_total", {{"reason", "printer_queue"}}, zMetrics.PrinterBusy.Value());
  m.Family("kvbpac_http_requests_forbidden_total", "counter",
           "Requests answered 403 by the caller policy: callers outside AllowFrom, other sites' web pages.");
  m.Sample("kvbpac_http_requests_forbidden_total", {{"reason", "caller"}},
           http.Refused[static_cast<int>(THTTPRefusal::Caller)].load(std::memory_order_relaxed));
  m.Sample("kvbpac_http_requests_forbidden_total", {{"reason", "cross_site"}}, zMetrics.RefusedCrossSite.Value());

  m.Family("kvbpac_registrations_total", "counter", "Registration datagrams to the Koravel server, by result.");
  m.Sample("kvbpac_registrations_total", {{"result", "sent"}}, zMetrics.RegistrationsSent.Value());
  m.Sample("kvbpac_registrations_total", {{"result", "failed"}}, zMetrics.RegistrationsFailed.Value());

  m.Family("kvbpac_uptime_seconds", "gauge", "Seconds since the service was created.");
  m.Sample("kvbpac_uptime_seconds", {},
           std::chrono::duration<double>(std::chrono::steady_clock::now() - zCreated).count());
  m.Family("kvbpac_build_info", "gauge", "The service's version; the value is always 1.");
  m.Sample("kvbpac_build_info", {{"version", zVersion}}, uint64_t{1});
  return m.Text();
}

// ---------------------------------------------------------------------------
// Registration with the Koravel server

void TKVbpacService::TimerTimer() {
  if (--zKVsvrTick >= 1) return;
  zKVsvrTick = 30;
  Logger->Log("Registering with KV server");
  std::string reason;
  try {
    Register();
    zMetrics.RegistrationsSent.Add();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "Unknown error";
  }
  if (reason.empty()) {
    if (!zRegisterError.empty()) Logger->Log("Registration with the KV server works again");
    zRegisterError.clear();
    return;
  }
  zMetrics.RegistrationsFailed.Add();
  // A failure that lasts is written once, and again only when its reason changes.
  if (reason == zRegisterError) return;
  zRegisterError = reason;
  Logger->LogError("Registration with the KV server failed : " + reason);
}

void TKVbpacService::Register() {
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
