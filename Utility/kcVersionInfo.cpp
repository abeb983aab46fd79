/*
 * Reads a program file's version information through the TVersionResource interface. The
 * constructors obtain a resource, either loaded for the file or passed in, and Read pulls from it
 * the fixed record, the translation table and the string values of the first translation, then
 * derives the numbers and display texts from them. TTableResource answers the same sub-block
 * queries from a TVersionTable in memory, so a table described in code reads exactly like a loaded
 * resource. Sub-block paths are split at backslashes or slashes, and their names are matched
 * without regard to letter case. A resource that is present but malformed raises EKCError, while a
 * missing one leaves the defaults in place.
 */
#include "kcVersionInfo.h"

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <utility>

#include "kcTools.h"

namespace {

constexpr const char* kModule = "Utility/kcVersionInfo";
constexpr int kCopyrightStartYear = 2012;

struct TModuleTypeEntry {
  TModuleType Type;
  const char* Name;
};
constexpr TModuleTypeEntry kModuleTypes[] = {
    {mtUnknown, "Unknown"}, {mtServer, "Server"}, {mtServerAddin, "ServerAddIn"}, {mtClient, "Client"},
    {mtUtility, "Utility"}, {mtTool, "Tool"},     {mtAdmin, "Admin"},             {mtInternal, "Internal"},
};

TModuleType ModuleTypeFromText(const std::string& aText) {
  // The mtUnknown entry is skipped, so only the names of the other types match; any other text,
  // "Unknown" included, falls through to mtUnknown.
  for (const auto& e : kModuleTypes)
    if (e.Type != mtUnknown && SameText(aText, e.Name)) return e.Type;
  return mtUnknown;
}

// Little-endian: the byte at aPos is the lowest. Bytes 01 02 00 00 give 0x0201, which is 513. The
// caller must ensure that aPos + 4 <= size.
uint32_t Word32At(const std::string& aBytes, size_t aPos) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(aBytes[aPos + i])) << (8 * i);
  return v;
}

// Little-endian 16-bit read, the low byte first. The caller must ensure that aPos + 2 <= size.
uint16_t Word16At(const std::string& aBytes, size_t aPos) {
  return static_cast<uint16_t>(static_cast<unsigned char>(aBytes[aPos]) |
                               (static_cast<unsigned char>(aBytes[aPos + 1]) << 8));
}

// Writes the low byte first, so Word32At reads back the same value.
void PutWord32(std::string& aOut, uint32_t aValue) {
  for (int i = 0; i < 4; ++i) aOut.push_back(static_cast<char>((aValue >> (8 * i)) & 0xFF));
}

void PutWord16(std::string& aOut, uint16_t aValue) {
  aOut.push_back(static_cast<char>(aValue & 0xFF));
  aOut.push_back(static_cast<char>(aValue >> 8));
}

// Splits "\A\B\C" into its non-empty parts.
std::vector<std::string> SubBlockParts(const std::string& aSubBlock) {
  std::vector<std::string> parts;
  std::string cur;
  // Both separators count, and leading or repeated ones yield no empty parts. "\" and "" therefore
  // both give no parts, which QueryBytes takes as the fixed record.
  for (char c : aSubBlock) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

// Linear scan with SameText; the first match in map order wins, and end() is returned when none
// matches.
template <typename M>
auto FindNoCase(const M& aMap, const std::string& aKey) {
  for (auto it = aMap.begin(); it != aMap.end(); ++it)
    if (SameText(it->first, aKey)) return it;
  return aMap.end();
}

class TTableResource : public TVersionResource {
 public:
  explicit TTableResource(TVersionTable aTable) : zTable(std::move(aTable)) {}

  std::optional<std::string> QueryBytes(const std::string& aSubBlock) const override {
    const auto parts = SubBlockParts(aSubBlock);
    // The root query builds 52 bytes in TFixedFileInfo order. ms and ls are written twice, as both
    // the file and the product version. With Major 3, Minor 2, ms is 0x00030002.
    if (parts.empty()) {
      std::string b;
      const uint32_t ms = (uint32_t{zTable.Major} << 16) | zTable.Minor;
      const uint32_t ls = (uint32_t{zTable.Release} << 16) | zTable.Build;
      for (uint32_t w : {0xFEEF04BDu, 0x00010000u, ms, ls, ms, ls, 0x3Fu, 0u, 0x40004u, 1u, 0u, 0u, 0u})
        PutWord32(b, w);
      return b;
    }
    // An empty Translations list yields nullopt here, so Read then raises "no translation".
    if (parts.size() == 2 && SameText(parts[0], "VarFileInfo") && SameText(parts[1], "Translation") &&
        !zTable.Translations.empty()) {
      std::string b;
      for (const auto& t : zTable.Translations) {
        PutWord16(b, t.Lang);
        PutWord16(b, t.CharSet);
      }
      return b;
    }
    return std::nullopt;
  }

  std::optional<std::string> QueryString(const std::string& aSubBlock) const override {
    const auto parts = SubBlockParts(aSubBlock);
    // Only paths of exactly three parts qualify: StringFileInfo, a translation key and a value
    // name.
    if (parts.size() != 3 || !SameText(parts[0], "StringFileInfo")) return std::nullopt;
    const auto block = FindNoCase(zTable.Strings, parts[1]);
    if (block == zTable.Strings.end()) return std::nullopt;
    const auto value = FindNoCase(block->second, parts[2]);
    if (value == block->second.end()) return std::nullopt;
    return value->second;
  }

 private:
  TVersionTable zTable;
};

}  // namespace

std::string ModuleTypeName(TModuleType aType) {
  for (const auto& e : kModuleTypes)
    if (e.Type == aType) return e.Name;
  return "Unknown";
}

std::unique_ptr<TVersionResource> MakeVersionResource(TVersionTable aTable) {
  return std::make_unique<TTableResource>(std::move(aTable));
}

TVersionInfo::TVersionInfo() : TVersionInfo(ProgramFileName()) {}

TVersionInfo::TVersionInfo(const std::string& aFileName) {
  std::error_code ec;
  // An empty name or a missing file returns early with fHasVerInfo false and the member defaults
  // kept (numbers 1, product "Unknown"). The error_code overload keeps exists from throwing.
  if (aFileName.empty() || !std::filesystem::exists(Utf8ToPath(aFileName), ec)) return;
  Read(aFileName, LoadVersionResource(aFileName));
}

TVersionInfo::TVersionInfo(const std::string& aFileName, std::unique_ptr<TVersionResource> aResource) {
  Read(aFileName, std::move(aResource));
}

TVersionInfo::~TVersionInfo() = default;

void TVersionInfo::Read(const std::string& aFileName, std::unique_ptr<TVersionResource> aResource) {
  // A null resource means no version information; every member keeps its default.
  if (!aResource) return;
  fHasVerInfo = true;
  zFileName = aFileName;
  fVerInfo = std::move(aResource);

  const auto fixed = fVerInfo->QueryBytes("\\");
  if (!fixed) throw EKCError("Can't read fixed file information");
  // The record must be exactly 52 bytes. Each word is then read little-endian at offset i*4 into
  // the member the pointer table names, so the table's order must match the record layout.
  if (fixed->size() != sizeof(TFixedFileInfo)) throw EKCError("Fixed file information record wrong size");
  uint32_t TFixedFileInfo::*const fields[] = {
      &TFixedFileInfo::Signature,        &TFixedFileInfo::StrucVersion,     &TFixedFileInfo::FileVersionMS,
      &TFixedFileInfo::FileVersionLS,    &TFixedFileInfo::ProductVersionMS, &TFixedFileInfo::ProductVersionLS,
      &TFixedFileInfo::FileFlagsMask,    &TFixedFileInfo::FileFlags,        &TFixedFileInfo::FileOS,
      &TFixedFileInfo::FileType,         &TFixedFileInfo::FileSubtype,      &TFixedFileInfo::FileDateMS,
      &TFixedFileInfo::FileDateLS};
  for (size_t i = 0; i < std::size(fields); ++i) fFixedFileInfo.*fields[i] = Word32At(*fixed, i * 4);

  if (const auto trans = fVerInfo->QueryBytes("\\VarFileInfo\\Translation")) {
    // A trailing piece shorter than 4 bytes is ignored.
    for (size_t pos = 0; pos + 4 <= trans->size(); pos += 4)
      fTransTable.push_back({Word16At(*trans, pos), Word16At(*trans, pos + 2)});
  }
  // Every text below is read through the first translation.
  if (fTransTable.empty()) throw EKCError("Version information has no translation");
  zLanguage = VersionLanguageName(fTransTable[0].Lang);

  // FileVersionMS 0x00030002 gives Major 3, Minor 2; FileVersionLS splits into Release and Build
  // the same way.
  zMajor = static_cast<uint16_t>(fFixedFileInfo.FileVersionMS >> 16);
  zMinor = static_cast<uint16_t>(fFixedFileInfo.FileVersionMS & 0xFFFF);
  zRelease = static_cast<uint16_t>(fFixedFileInfo.FileVersionLS >> 16);
  zBuild = static_cast<uint16_t>(fFixedFileInfo.FileVersionLS & 0xFFFF);

  zProduct = xGetString("ProductName");
  zTitle = xGetString("FileDescription");
  zInternalName = xGetString("InternalName");
  zCompany = xGetString("CompanyName");

  // The second year comes from the local clock at reading time, not from the resource.
  const int year = DecodeDateTime(LocalWallClock()).Year;
  zCopyright = "\xC2\xA9 " + std::to_string(kCopyrightStartYear) + "-" + std::to_string(year) + " " + zCompany;

  zVersion = std::to_string(zMajor) + "." + std::to_string(zMinor);
  // Releases 1 to 26 append one letter: Major 3, Minor 2, Release 1, Build 45 give "3.2a", "3.2a
  // [45]" and the caption "<Product> v3.2a [45]". A release of 27 or more appends nothing.
  if (zRelease < 27) zVersion.push_back(static_cast<char>(zRelease + 96));
  zBuildVersion = zVersion + " [" + std::to_string(zBuild) + "]";
  zCaption = zProduct + " v" + zBuildVersion;
  // The "Module" string is matched case-insensitively; missing or unknown text gives mtUnknown.
  zModuleType = ModuleTypeFromText(xGetString("Module"));
}

std::string TVersionInfo::xGetTranslation(int aIdx) const {
  if (!fHasVerInfo) AssertFailure("Error : NO version information", kModule, __LINE__);
  // The index is checked against TranslationCount, so an index of 0 on an empty table also fails.
  if (aIdx < 0 || aIdx >= TranslationCount())
    AssertFailure("Error : " + std::to_string(aIdx) + " : invalid translation index", kModule, __LINE__);
  // %4.4X pads each half to four uppercase hex digits: Lang 0x0409 with CharSet 0x04E4 gives
  // "040904E4". The buffer holds the eight digits and the terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%4.4X%4.4X", static_cast<unsigned>(fTransTable[aIdx].Lang),
                static_cast<unsigned>(fTransTable[aIdx].CharSet));
  return buf;
}

std::string TVersionInfo::xGetString(const std::string& aName) const {
  if (!fHasVerInfo) AssertFailure("Error : NO version information", kModule, __LINE__);
  // The key always comes from translation 0; a value missing under it yields "".
  const std::string key = xGetTranslation(0);
  return fVerInfo->QueryString("\\StringFileInfo\\" + key + "\\" + aName).value_or("");
}
