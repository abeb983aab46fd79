#pragma once
// The one place that includes <windows.h>, plus small RAII holders for handles
// and the UTF-8 <-> UTF-16 conversions every Windows file needs.

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace kcwin {

std::wstring Widen(std::string_view aUtf8);
std::string Narrow(std::wstring_view aWide);
// The message of a Win32 error code, without the trailing line break.
std::string ErrorText(DWORD aCode);

// A movable owner of a handle closed by Close.
template <typename H, BOOL(WINAPI* Close)(H), H Invalid = H()>
class TScopedHandle {
 public:
  TScopedHandle() = default;
  explicit TScopedHandle(H aHandle) : zHandle(aHandle) {}
  ~TScopedHandle() { Reset(); }
  TScopedHandle(TScopedHandle&& o) noexcept : zHandle(std::exchange(o.zHandle, Invalid)) {}
  TScopedHandle& operator=(TScopedHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      zHandle = std::exchange(o.zHandle, Invalid);
    }
    return *this;
  }
  TScopedHandle(const TScopedHandle&) = delete;
  TScopedHandle& operator=(const TScopedHandle&) = delete;
  H Get() const { return zHandle; }
  explicit operator bool() const { return zHandle != Invalid && zHandle != nullptr; }
  void Reset(H aHandle = Invalid) {
    if (zHandle != Invalid && zHandle != nullptr) Close(zHandle);
    zHandle = aHandle;
  }

 private:
  H zHandle = Invalid;
};

using THandle = TScopedHandle<HANDLE, CloseHandle>;
using TServiceHandle = TScopedHandle<SC_HANDLE, CloseServiceHandle>;

}  // namespace kcwin
