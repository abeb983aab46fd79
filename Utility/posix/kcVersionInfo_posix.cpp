// POSIX half of kcVersionInfo. A program carries its version values as data
// that the build generates from the same definition as the Windows resource;
// other files have no version information here.
#include <filesystem>
#include <system_error>

#include "kcTools.h"
#include "kcVersionInfo.h"

// Defined by the source the build generates for each program. This weak
// fallback stands for a program built without version information.
__attribute__((weak)) const TVersionTable* kcProgramVersionTable() { return nullptr; }

std::string ProgramFileName() {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : PathToUtf8(p);
}

std::unique_ptr<TVersionResource> LoadVersionResource(const std::string& aFileName) {
  const TVersionTable* table = kcProgramVersionTable();
  if (!table) return nullptr;
  std::error_code ec;
  if (!std::filesystem::equivalent(Utf8ToPath(aFileName), Utf8ToPath(ProgramFileName()), ec) || ec)
    return nullptr;
  return MakeVersionResource(*table);
}

std::string VersionLanguageName(uint16_t aLang) {
  struct TEntry {
    uint16_t Lang;
    const char* Name;
  };
  static constexpr TEntry kNames[] = {
      {0x0000, "Language Neutral"},         {0x0407, "German (Germany)"},
      {0x0409, "English (United States)"},  {0x0809, "English (United Kingdom)"},
      {0x0C09, "English (Australia)"},      {0x1009, "English (Canada)"},
      {0x1409, "English (New Zealand)"},    {0x1809, "English (Ireland)"},
      {0x040C, "French (France)"},          {0x0410, "Italian (Italy)"},
      {0x0413, "Dutch (Netherlands)"},      {0x0C0A, "Spanish (Spain)"},
      {0x0411, "Japanese (Japan)"},
  };
  for (const auto& e : kNames)
    if (e.Lang == aLang) return e.Name;
  return "Unknown language";
}
