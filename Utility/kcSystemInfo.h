#pragma once
// Facts about the computer, its user, operating system, network addresses and
// standard folders, gathered once at start-up and kept in a configuration
// document. The process-wide instance is SysInfo.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TCFG;

enum TUserMode { umUser, umAdministrator };

// The computer's facts, kept in a configuration document: "User" (name,
// Mode), "Computer" (name, LocalIPv4, ExternalIPv4, ExternalIPv6, Processor,
// AvailMB, TotalMB), "OpSys" (name, Architecture, Platform, Version) and
// "Folder" (User, Temp, Program, AppData, MyDocs, MyPictures, MyVideo,
// MyMusic). Reads of a missing or empty value give the property's default.
class TSysInfo {
 public:
  // Gathers every fact at once (Reload); EKCError when the user's name
  // cannot be read.
  TSysInfo();
  // aLookupExternal false: the external address stays unknown until
  // LookupExternalAddress (start-up reads the settings first).
  explicit TSysInfo(bool aLookupExternal);
  ~TSysInfo();
  TSysInfo(const TSysInfo&) = delete;
  TSysInfo& operator=(const TSysInfo&) = delete;

  void Reload(bool aLookupExternal = true);
  // Asks the external address service (or the lookup tests set) once and
  // stores the answer as "Computer"/"ExternalIPv4".
  void LookupExternalAddress();
  // Reads the physical memory again into AvailMB and TotalMB.
  void RefreshMemory();

  std::string ComputerName();  // "Unknown"
  std::string LocalIPlist();   // "127.0.0.1"
  std::string LocalIP();       // see LocalIPFromList
  std::string ExternalIP();    // "127.0.0.1"
  std::string Processor();     // "?"
  std::string OSname();        // "?"
  std::string OSversion();     // "?"
  std::string OSplatform();    // "?"
  std::string Architecture();  // "?"
  int MemoryAvailMB();         // 0
  int MemoryTotalMB();         // 0
  // The name of the user the process runs as; "?".
  std::string LoggedInUserName();
  // The addresses this computer serves on: the local IPv4 list; "?".
  std::string SvrIPlist();
  // umAdministrator when "User"/"Mode" says "administrator"; Reload stores "user".
  TUserMode UserMode();
  std::string FolderTemp();          // the temporary folder
  std::string FolderCommonData();    // the common application-data folder
  std::string FolderData();          // "Folder"/"AppData", else the running program's folder
  std::string FolderUser();          // the user's application-data folder
  std::string FolderUserDocs();      // FolderUser
  std::string FolderUserPictures();  // FolderUser
  std::string FolderUserVideo();     // FolderUser
  std::string FolderUserMusic();     // FolderUser

  // The whole document as XML text, memory values refreshed first. Setting
  // replaces the document.
  std::string XML();
  void SetXML(const std::string& aText);

 private:
  std::string Get(const std::string& aKey, const std::string& aName, const std::string& aDefault);

  std::unique_ptr<TCFG> zCFG;
};

extern TSysInfo* SysInfo;

// The external address service: answers a plain HTTP GET of "/" with the
// caller's public IPv4 address as the whole body.
inline constexpr const char* kcExternalAddressHost = "api.ipify.org";
inline constexpr const char* kcExternalAddressPort = "80";
inline constexpr std::chrono::milliseconds kcExternalAddressLimit{3000};

// Asks aHost:aPort for this computer's public IPv4 address, giving up after
// aLimit in all, name resolution included. The trimmed body when it is an
// IPv4 address, else "" (no connection, error status, time-out, other text).
std::string LookupExternalIPv4(const std::string& aHost, const std::string& aPort,
                               std::chrono::milliseconds aLimit = kcExternalAddressLimit);

// What Reload runs to learn the external address. Tests replace it so that
// nothing leaves the machine; a null function restores the real lookup.
using TExternalLookup = std::function<std::string()>;
void SetExternalLookup(TExternalLookup aLookup);

// The setting that switches the start-up lookup off, in the programs' shared
// settings file: [Network] ExternalLookup=0 (also "no", "off", "false").
inline constexpr const char* kcExternalLookupSection = "Network";
inline constexpr const char* kcExternalLookupKey = "ExternalLookup";
// False when aValue switches the lookup off; anything else leaves it on.
bool ExternalLookupWanted(const std::string& aValue);

// True for a dotted-quad IPv4 address such as 192.168.0.5.
bool IsIPv4Address(const std::string& aText);

// The address to announce from a comma list of local addresses: the only
// entry, else the first that is neither loopback (127.) nor link-local (169.),
// else 127.0.0.1.
std::string LocalIPFromList(const std::string& aList);

// "x64 (AMD or Intel) - 8 CPUs", from a Windows processor architecture code.
std::string ProcessorText(uint16_t aArchitecture, unsigned aCount);

// Platform half: the raw facts.
namespace kcsys {

// The name of the user the process runs as; EKCError with the system's text
// when it cannot be read.
std::string UserName();
// The computer's name; "" when it cannot be read.
std::string ComputerName();
// Every IPv4 address of the network interfaces, in the order the system lists them.
std::vector<std::string> LocalIPv4Addresses();

struct TProcessor {
  uint16_t Architecture = 0xFFFF;  // Windows processor architecture code
  unsigned Count = 0;
};
TProcessor Processor();

struct TOpSys {
  std::string Name;          // the platform's own product name
  std::string Architecture;  // "x86", "x64", "arm32" or "?"
  std::string Platform;      // "Windows", "Linux", ...
  std::string Version;       // major.minor.build
};
TOpSys OperatingSystem();

enum TFolderKind { fkUser, fkTemp, fkCommonData, fkDocuments, fkPictures, fkVideos, fkMusic };
// A standard folder; "" when the system cannot name it. The temporary folder
// ends with a separator.
std::string Folder(TFolderKind aKind);

struct TMemory {
  uint64_t AvailBytes = 0;
  uint64_t TotalBytes = 0;
};
TMemory Memory();

}  // namespace kcsys
