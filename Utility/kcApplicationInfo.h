#pragma once
// Who the running program is (file, product, version, company), where its
// files live (one folder tree under a base folder), its standard file names,
// and a stack of application states. Everything but the state stack is kept
// in a configuration document. The process-wide instance is AppInfo.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kcTools.h"

class TCFG;
class TVersionInfo;

// Application state codes; any other code reads as "Unknown" (1: no state).
inline constexpr uint16_t asNone = 1;
inline constexpr uint16_t asStarting = 2;
inline constexpr uint16_t asInitialising = 3;
inline constexpr uint16_t asConnecting = 4;
inline constexpr uint16_t asLoading = 5;
inline constexpr uint16_t asBackingUp = 6;
inline constexpr uint16_t asRestoring = 7;
inline constexpr uint16_t asReady = 8;
inline constexpr uint16_t asWorking = 9;
inline constexpr uint16_t asSearching = 10;
inline constexpr uint16_t asAborting = 11;
inline constexpr uint16_t asClosing = 12;
inline constexpr uint16_t asShutdown = 13;

// A stack of state codes, one per Enter not yet matched by a Leave.
class TAppState {
 public:
  TAppState();  // starts as "Initialising"
  void Clear();
  void Enter(uint16_t aAS);
  // Pops and returns the top code; 1 on an empty stack.
  uint16_t Leave();
  // The top code; 1 on an empty stack.
  uint16_t State() const;
  bool Ready() const { return State() == asReady; }
  bool Aborting() const { return State() == asAborting; }
  std::string Text() const;

 private:
  std::vector<uint16_t> zS;
};

class TAppInfo {
 public:
  // The running program: its file and its own version information.
  // EAssertionFailed when the program carries no version information.
  TAppInfo();
  // A program at aEXE described by aVersion (which the object only reads).
  TAppInfo(const std::string& aEXE, const TVersionInfo& aVersion);
  ~TAppInfo();
  TAppInfo(const TAppInfo&) = delete;
  TAppInfo& operator=(const TAppInfo&) = delete;

  // Lays out the folder tree under aBase and the file names in it; with
  // AutoCreate also creates every folder (failures are ignored).
  void ResetFolders(const std::string& aBase, bool AutoCreate);

  void Enter(uint16_t aAS) { zAppState.Enter(aAS); }
  uint16_t Leave() { return zAppState.Leave(); }
  uint16_t State() const { return zAppState.State(); }
  bool Ready() const { return zAppState.Ready(); }
  bool Aborting() const { return zAppState.Aborting(); }
  const TAppState& AppState() const { return zAppState; }

  // The settings file shared by the programs: FolderBase/<Product>.ini.
  std::string PRODini();
  void LoadFromFile(const std::string& aFilename);
  void SaveToFile(const std::string& aFilename, bool aEncrypt);

  TDateTime StartTime();
  std::string VersionProduct();
  // The version as its numbers major.minor.release ("8.0.2"), the one both
  // packages carry.
  std::string VersionNumbers() const;
  std::string VersionBuild();
  std::string Product();
  std::string Company();
  std::string Copyright();
  std::string Language();
  std::string Title();
  std::string ModuleType();
  uint16_t Major() const { return zMajor; }
  uint16_t Minor() const { return zMinor; }
  uint16_t Release() const { return zRelease; }
  uint16_t Build() const { return zBuild; }

  // The folder of the program file, worked out on every call.
  std::string FolderEXE() const;
  // Default: the common application-data folder.
  std::string FolderBase();
  std::string FolderConfig();
  std::string FolderData();
  std::string FolderImage();
  std::string FolderSound();
  std::string FolderLog();
  std::string FolderHelp();
  std::string FolderBackup();
  std::string FolderRestore();
  std::string FolderTemp();
  std::string FolderUser();
  // Each setter stores the text and creates nothing.
  void SetFolderConfig(const std::string& aValue);
  void SetFolderData(const std::string& aValue);
  void SetFolderImage(const std::string& aValue);
  void SetFolderSound(const std::string& aValue);
  void SetFolderLog(const std::string& aValue);
  void SetFolderHelp(const std::string& aValue);
  void SetFolderBackup(const std::string& aValue);
  void SetFolderRestore(const std::string& aValue);
  void SetFolderTemp(const std::string& aValue);
  void SetFolderUser(const std::string& aValue);

  const std::string& EXEname() const { return zEXE; }
  std::string CMDname();
  std::string LOGname();
  std::string HELPname();
  std::string CFGname();

  std::string XML() const;
  void SetXML(const std::string& aText);

 private:
  std::string Get(const std::string& aKey, const std::string& aName, const std::string& aDefault = "");

  TAppState zAppState;
  std::string zEXE;
  uint16_t zMajor = 0;
  uint16_t zMinor = 0;
  uint16_t zRelease = 0;
  uint16_t zBuild = 0;
  std::unique_ptr<TCFG> zCFG;
};

extern TAppInfo* AppInfo;
