/*
 * Builds the running program's description of itself. The constructor stores the start time and
 * the version texts in a TCFG document. It then derives a base folder from the common data folder,
 * the product and the major version, and passes it to ResetFolders, which stores the base, the ten
 * subfolders and the standard file names under the Folder and Filename keys. Afterwards nearly
 * every getter and setter just reads or writes that document, so LoadFromFile or SetXML can
 * replace any folder or name. Only the version numbers, the program path and the state stack live
 * in fields, and TAppState is a vector used as a stack.
 */
#include "kcApplicationInfo.h"

#include <filesystem>
#include <system_error>

#include "kcCFG.h"
#include "kcSystemClock.h"
#include "kcSystemInfo.h"
#include "kcVersionInfo.h"

namespace {

// The platform's path separator as a one-character string, such as "/" or "\", so folder texts can
// be joined by plain string concatenation.
const std::string kDelim(1, static_cast<char>(std::filesystem::path::preferred_separator));

// The folders of the tree below the base folder, in the order they are laid out.
const char* const kFolders[] = {"Config", "Temp", "Backup", "Restore", "Data",
                                "Help",   "Image", "Log",   "Sound",   "User"};

// Uses the process-wide SysInfo when it exists and otherwise asks kcsys directly, so the folder
// can be worked out while SysInfo is still null.
std::string CommonDataFolder() {
  return SysInfo ? SysInfo->FolderCommonData() : kcsys::Folder(kcsys::fkCommonData);
}

}  // namespace

// This file never assigns it; it stays null until set elsewhere.
TAppInfo* AppInfo = nullptr;

// ---------------------------------------------------------------------------
// TAppState

TAppState::TAppState() { Enter(asInitialising); }

// After Clear the stack is empty, so State reports asNone rather than Initialising.
void TAppState::Clear() { zS.clear(); }

// Duplicates are allowed, and each Enter needs its own Leave before the earlier state shows again.
void TAppState::Enter(uint16_t aAS) { zS.push_back(aAS); }

// Example: on a fresh object, Enter(asLoading) then Leave returns 5, and State is 3 again.
uint16_t TAppState::Leave() {
  if (zS.empty()) return asNone;
  const uint16_t top = zS.back();
  zS.pop_back();
  return top;
}

uint16_t TAppState::State() const { return zS.empty() ? asNone : zS.back(); }

// Names only the top code; an empty stack gives asNone, which falls to default and reads
// "Unknown", as does any code outside 2 to 13.
std::string TAppState::Text() const {
  switch (State()) {
    case asStarting: return "Starting";
    case asInitialising: return "Initialising";
    case asConnecting: return "Connecting";
    case asLoading: return "Loading";
    case asBackingUp: return "Backing Up";
    case asRestoring: return "Restoring";
    case asReady: return "Ready";
    case asWorking: return "Working";
    case asSearching: return "Searching";
    case asAborting: return "Aborting";
    case asClosing: return "Closing";
    case asShutdown: return "Shutdown";
    default: return "Unknown";
  }
}

// ---------------------------------------------------------------------------
// TAppInfo

TAppInfo::TAppInfo() : TAppInfo(ProgramFileName(), TVersionInfo()) {}

TAppInfo::TAppInfo(const std::string& aEXE, const TVersionInfo& aVersion)
    : zEXE(aEXE), zCFG(std::make_unique<TCFG>()) {
  // The start time comes from Clock when one exists, otherwise from LocalWallClock.
  zCFG->SetValue("Start", "UTC", Clock ? Clock->UTC() : LocalWallClock());
  if (!aVersion.HasVersionInfo())
    AssertFailure("The application does NOT have Version Information", "Utility/kcApplicationInfo", 307);
  // The four numbers are held in fields rather than in the document, so VersionNumbers and Major
  // to Build keep these values after LoadFromFile or SetXML.
  zMajor = aVersion.Major();
  zMinor = aVersion.Minor();
  zRelease = aVersion.Release();
  zBuild = aVersion.Build();
  zCFG->SetValue("VersionInfo", "Version", aVersion.Version());
  zCFG->SetValue("VersionInfo", "Build", aVersion.BuildVersion());
  zCFG->SetValue("VersionInfo", "Module", ModuleTypeName(aVersion.ModuleType()));
  zCFG->SetValue("VersionInfo", "Product", aVersion.Product());
  zCFG->SetValue("VersionInfo", "Title", aVersion.Title());
  zCFG->SetValue("VersionInfo", "Company", aVersion.Company());
  zCFG->SetValue("VersionInfo", "Copyright", aVersion.Copyright());
  zCFG->SetValue("VersionInfo", "Language", aVersion.Language());
  // Example: common data folder D, product P and major 8 give D/P/v8, with the platform separator.
  // Only the major number enters the path, so releases with one major number share one folder
  // tree.
  const std::string base =
      CommonDataFolder() + kDelim + aVersion.Product() + kDelim + "v" + std::to_string(aVersion.Major());
  // AutoCreate is false here, so construction only records paths and creates no folder.
  ResetFolders(base, false);
}

TAppInfo::~TAppInfo() = default;

void TAppInfo::ResetFolders(const std::string& aBase, bool AutoCreate) {
  // The command name is the program file name without its folder and extension; for example,
  // /opt/x/app.exe gives app. It is stored first because the file names below are built from
  // CMDname.
  zCFG->SetValue("Filename", "Command", PathToUtf8(Utf8ToPath(zEXE).stem()));
  auto store = [&](const std::string& aName, const std::string& aPath) {
    zCFG->SetValue("Folder", aName, aPath);
    if (AutoCreate) {
      std::error_code ec;  // a folder that cannot be created shows up when it is written to
      std::filesystem::create_directories(Utf8ToPath(aPath), ec);
    }
  };
  store("base", aBase);
  // Each subfolder is aBase plus its own name, so a later store of the same name, as for Log
  // below, overwrites the entry.
  for (const char* name : kFolders) store(name, aBase + kDelim + name);
#ifdef KC_SYSTEM_LOG_FOLDER
  // An installed package logs where the system keeps logs, when the layout
  // is the system's (not a user's own data folder).
  if (aBase.rfind(KC_SYSTEM_DATA_PREFIX, 0) == 0) store("Log", KC_SYSTEM_LOG_FOLDER);
#endif

  // The file names are read back from the document after all folders are stored, so they follow
  // the folders just set, including a replaced Log folder. For example, base B and command app
  // give B/Log/app.log.
  const std::string cmd = CMDname();
  zCFG->SetValue("Filename", "Help", FolderHelp() + kDelim + cmd + ".htm");
  zCFG->SetValue("Filename", "Log", FolderLog() + kDelim + cmd + ".log");
  zCFG->SetValue("Filename", "Config", FolderConfig() + kDelim + cmd + ".cfg");
  // Named after the product, not the command; for example, B/Config/P.cfg.
  zCFG->SetValue("Filename", "Product", FolderConfig() + kDelim + Product() + ".cfg");
}

// Every getter goes through here; an absent entry yields aDefault, which is empty unless the
// caller passes one.
std::string TAppInfo::Get(const std::string& aKey, const std::string& aName, const std::string& aDefault) {
  return zCFG->GetValue(aKey, aName, aDefault);
}

// Rebuilt from FolderBase on each call, so it follows a base set by ResetFolders or by a loaded
// document.
std::string TAppInfo::PRODini() { return FolderBase() + kDelim + Product() + ".ini"; }

// A loaded file can change any stored folder or name, which the getters then return; the version
// fields keep their constructor values.
void TAppInfo::LoadFromFile(const std::string& aFilename) { zCFG->LoadFromFile(aFilename); }

void TAppInfo::SaveToFile(const std::string& aFilename, bool aEncrypt) { zCFG->SaveAs(aFilename, aEncrypt); }

// An absent entry gives TDateTime{0}.
TDateTime TAppInfo::StartTime() { return zCFG->GetValue("Start", "UTC", TDateTime{0}); }
std::string TAppInfo::VersionProduct() { return Get("VersionInfo", "Version"); }
// Built from the fields, not the document, and the build number is left out; VersionBuild gives
// the stored build text.
std::string TAppInfo::VersionNumbers() const {
  return std::to_string(zMajor) + "." + std::to_string(zMinor) + "." + std::to_string(zRelease);
}
std::string TAppInfo::VersionBuild() { return Get("VersionInfo", "Build"); }
std::string TAppInfo::Product() { return Get("VersionInfo", "Product"); }
std::string TAppInfo::Company() { return Get("VersionInfo", "Company"); }
std::string TAppInfo::Copyright() { return Get("VersionInfo", "Copyright"); }
std::string TAppInfo::Language() { return Get("VersionInfo", "Language"); }
std::string TAppInfo::Title() { return Get("VersionInfo", "Title"); }
std::string TAppInfo::ModuleType() { return Get("VersionInfo", "Module"); }

// Example: /opt/x/app gives /opt/x.
std::string TAppInfo::FolderEXE() const { return PathToUtf8(Utf8ToPath(zEXE).parent_path()); }
// The only folder getter with a default; the others return an empty text while their entry is
// absent.
std::string TAppInfo::FolderBase() { return Get("Folder", "base", CommonDataFolder()); }
std::string TAppInfo::FolderConfig() { return Get("Folder", "Config"); }
std::string TAppInfo::FolderData() { return Get("Folder", "Data"); }
std::string TAppInfo::FolderImage() { return Get("Folder", "Image"); }
std::string TAppInfo::FolderSound() { return Get("Folder", "Sound"); }
std::string TAppInfo::FolderLog() { return Get("Folder", "Log"); }
std::string TAppInfo::FolderHelp() { return Get("Folder", "Help"); }
std::string TAppInfo::FolderBackup() { return Get("Folder", "Backup"); }
std::string TAppInfo::FolderRestore() { return Get("Folder", "Restore"); }
std::string TAppInfo::FolderTemp() { return Get("Folder", "Temp"); }
std::string TAppInfo::FolderUser() { return Get("Folder", "User"); }
// A setter changes just its one entry, so a file name built from that folder, such as LOGname,
// keeps the old folder.
void TAppInfo::SetFolderConfig(const std::string& aValue) { zCFG->SetValue("Folder", "Config", aValue); }
void TAppInfo::SetFolderData(const std::string& aValue) { zCFG->SetValue("Folder", "Data", aValue); }
void TAppInfo::SetFolderImage(const std::string& aValue) { zCFG->SetValue("Folder", "Image", aValue); }
void TAppInfo::SetFolderSound(const std::string& aValue) { zCFG->SetValue("Folder", "Sound", aValue); }
void TAppInfo::SetFolderLog(const std::string& aValue) { zCFG->SetValue("Folder", "Log", aValue); }
void TAppInfo::SetFolderHelp(const std::string& aValue) { zCFG->SetValue("Folder", "Help", aValue); }
void TAppInfo::SetFolderBackup(const std::string& aValue) { zCFG->SetValue("Folder", "Backup", aValue); }
void TAppInfo::SetFolderRestore(const std::string& aValue) { zCFG->SetValue("Folder", "Restore", aValue); }
void TAppInfo::SetFolderTemp(const std::string& aValue) { zCFG->SetValue("Folder", "Temp", aValue); }
void TAppInfo::SetFolderUser(const std::string& aValue) { zCFG->SetValue("Folder", "User", aValue); }

// These return the names stored by ResetFolders; nothing is recomputed from the current folders.
std::string TAppInfo::CMDname() { return Get("Filename", "Command"); }
std::string TAppInfo::LOGname() { return Get("Filename", "Log"); }
std::string TAppInfo::HELPname() { return Get("Filename", "Help"); }
std::string TAppInfo::CFGname() { return Get("Filename", "Config"); }

// The text holds the whole document: start time, version texts, folders and file names. It does
// not hold the numeric fields or the state stack.
std::string TAppInfo::XML() const { return zCFG->XML(); }
void TAppInfo::SetXML(const std::string& aText) { zCFG->SetXML(aText); }
