// Windows half of kcVersionInfo: the version resource through the version API.
#include <cwchar>
#include <vector>

#include "kcTools.h"
#include "kcVersionInfo.h"

#include "WinSupport.h"

namespace {

// Holds a copy of a file's whole version block; VerQueryValueW returns pointers into zData, so the
// data lives as long as this object.
class TWinResource : public TVersionResource {
 public:
  explicit TWinResource(std::vector<BYTE> aData) : zData(std::move(aData)) {}

  std::optional<std::string> QueryBytes(const std::string& aSubBlock) const override {
    void* p = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(zData.data(), kcwin::Widen(aSubBlock).c_str(), &p, &len) || !p) return std::nullopt;
    // The raw bytes are copied out, for example the language and code page pairs under
    // \VarFileInfo\Translation.
    return std::string(static_cast<const char*>(p), len);
  }

  std::optional<std::string> QueryString(const std::string& aSubBlock) const override {
    void* p = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(zData.data(), kcwin::Widen(aSubBlock).c_str(), &p, &len) || !p) return std::nullopt;
    const auto* text = static_cast<const wchar_t*>(p);
    // For string values len counts characters and may include the terminator; wcsnlen stops at the
    // first null so it does not end up in the text.
    return kcwin::Narrow(std::wstring_view(text, wcsnlen(text, len)));
  }

 private:
  std::vector<BYTE> zData;
};

}  // namespace

std::string ProgramFileName() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut off, so the buffer doubles (260,
    // 520, 1040...) and the call is repeated.
    if (n < buf.size()) return kcwin::Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::unique_ptr<TVersionResource> LoadVersionResource(const std::string& aFileName) {
  const std::wstring name = kcwin::Widen(aFileName);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(name.c_str(), &handle);
  // A size of 0 covers a file with no version resource as well as a file that cannot be read; both
  // give null instead of an error.
  if (size == 0) return nullptr;
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(name.c_str(), 0, size, data.data())) throw EKCError("Can't load version information");
  return std::make_unique<TWinResource>(std::move(data));
}

std::string VersionLanguageName(uint16_t aLang) {
  wchar_t buf[256] = {};
  const DWORD n = VerLanguageNameW(aLang, buf, 256);
  // n is the name's length without the terminator, or 0 on failure, which gives an empty string;
  // the length is capped at the buffer size.
  return kcwin::Narrow(std::wstring_view(buf, wcsnlen(buf, n < 256 ? n : 256)));
}
