#pragma once
// Version information of a program file: its numbers, the version, build and
// caption texts derived from them, product, company, copyright, language and
// the module type, read from the file's version resource.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum TModuleType { mtUnknown, mtServer, mtServerAddin, mtClient, mtUtility, mtTool, mtAdmin, mtInternal };

// Display name of a module type; "Unknown" for any value outside the enumeration.
std::string ModuleTypeName(TModuleType aType);

// One translation entry of a version resource.
struct TTransRec {
  uint16_t Lang = 0;     // language identifier
  uint16_t CharSet = 0;  // code page
};
using TTransRecArray = std::vector<TTransRec>;

// The fixed file information record of a version resource, as it lies in the
// resource: thirteen little-endian 32-bit words.
struct TFixedFileInfo {
  uint32_t Signature = 0;
  uint32_t StrucVersion = 0;
  uint32_t FileVersionMS = 0;
  uint32_t FileVersionLS = 0;
  uint32_t ProductVersionMS = 0;
  uint32_t ProductVersionLS = 0;
  uint32_t FileFlagsMask = 0;
  uint32_t FileFlags = 0;
  uint32_t FileOS = 0;
  uint32_t FileType = 0;
  uint32_t FileSubtype = 0;
  uint32_t FileDateMS = 0;
  uint32_t FileDateLS = 0;
};
static_assert(sizeof(TFixedFileInfo) == 52);

// A version resource already loaded from its file. Sub-blocks are named as in
// the resource: "\" (the fixed record), "\VarFileInfo\Translation",
// "\StringFileInfo\040904E4\ProductName".
class TVersionResource {
 public:
  virtual ~TVersionResource() = default;
  // The raw bytes of a sub-block; nullopt when the query fails.
  virtual std::optional<std::string> QueryBytes(const std::string& aSubBlock) const = 0;
  // A string value (UTF-8); nullopt when the resource lacks it.
  virtual std::optional<std::string> QueryString(const std::string& aSubBlock) const = 0;
};

// The content of a version resource held as plain data: what a Linux build
// compiles into its programs, and a way to describe a resource in code.
struct TVersionTable {
  uint16_t Major = 0, Minor = 0, Release = 0, Build = 0;
  TTransRecArray Translations;
  // String values by translation key ("040904E4") and value name; both
  // looked up without regard to letter case.
  std::map<std::string, std::map<std::string, std::string>> Strings;
};
std::unique_ptr<TVersionResource> MakeVersionResource(TVersionTable aTable);

// Full path of the running program's file.
std::string ProgramFileName();

class TVersionInfo {
 public:
  // The running program's own file.
  TVersionInfo();
  explicit TVersionInfo(const std::string& aFileName);
  // From a resource already loaded for aFileName; a null resource means the
  // file has no version information.
  TVersionInfo(const std::string& aFileName, std::unique_ptr<TVersionResource> aResource);
  ~TVersionInfo();
  TVersionInfo(const TVersionInfo&) = delete;
  TVersionInfo& operator=(const TVersionInfo&) = delete;

  const std::string& FileName() const { return zFileName; }
  bool HasVersionInfo() const { return fHasVerInfo; }
  const TFixedFileInfo& FixedFileInfo() const { return fFixedFileInfo; }
  const std::string& Language() const { return zLanguage; }
  const std::string& Product() const { return zProduct; }
  TModuleType ModuleType() const { return zModuleType; }
  uint16_t Major() const { return zMajor; }
  uint16_t Minor() const { return zMinor; }
  uint16_t Release() const { return zRelease; }
  uint16_t Build() const { return zBuild; }
  const std::string& Caption() const { return zCaption; }
  const std::string& Version() const { return zVersion; }
  const std::string& BuildVersion() const { return zBuildVersion; }
  const std::string& Title() const { return zTitle; }
  const std::string& InternalName() const { return zInternalName; }
  const std::string& Company() const { return zCompany; }
  const std::string& Copyright() const { return zCopyright; }
  int TranslationCount() const { return static_cast<int>(fTransTable.size()); }
  std::string Translations(int aIdx) const { return xGetTranslation(aIdx); }
  std::string VerStrings(const std::string& aName) const { return xGetString(aName); }

  // Translation aIdx (0-based) as eight uppercase hex digits, language first.
  std::string xGetTranslation(int aIdx) const;
  // The string value aName of the first translation; "" when it is missing.
  std::string xGetString(const std::string& aName) const;

 private:
  void Read(const std::string& aFileName, std::unique_ptr<TVersionResource> aResource);

  std::string zFileName;
  uint16_t zMajor = 1;
  uint16_t zMinor = 1;
  uint16_t zRelease = 1;
  uint16_t zBuild = 1;
  std::string zVersion;
  std::string zCaption;
  std::string zBuildVersion;
  TModuleType zModuleType = mtUnknown;
  std::string zTitle;
  std::string zProduct = "Unknown";
  std::string zInternalName;
  std::string zCompany;
  std::string zCopyright;
  std::string zLanguage;
  TFixedFileInfo fFixedFileInfo;
  TTransRecArray fTransTable;
  bool fHasVerInfo = false;
  std::unique_ptr<TVersionResource> fVerInfo;
};

// Platform half: loads the version resource of an existing file; null when
// the file has none, EKCError "Can't load version information" when it has
// one that cannot be read.
std::unique_ptr<TVersionResource> LoadVersionResource(const std::string& aFileName);
// Platform half: the system's display name of a language identifier.
std::string VersionLanguageName(uint16_t aLang);
