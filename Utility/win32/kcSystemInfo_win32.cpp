// Windows half of kcSystemInfo: user and computer names, adapter addresses,
// processor, memory, operating system and the shell folders.
#include "WinSupport.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <shlobj.h>

#include <cstdio>
#include <vector>

#include "kcSystemInfo.h"
#include "kcTools.h"

namespace {

// Returns an empty string when the shell cannot give the folder. CoTaskMemFree is called on every
// path, including failure, and does nothing for null.
std::string ShellFolder(REFKNOWNFOLDERID aId) {
  PWSTR path = nullptr;
  std::string result;
  if (SUCCEEDED(SHGetKnownFolderPath(aId, 0, nullptr, &path)) && path) result = kcwin::Narrow(path);
  CoTaskMemFree(path);
  return result;
}

std::string TempFolder() {
  wchar_t shortPath[MAX_PATH + 1] = {};
  // GetTempPathW returns the length without the terminator, or the size it needs when the buffer
  // is too small, so a result above MAX_PATH means nothing usable was written.
  const DWORD n = GetTempPathW(MAX_PATH + 1, shortPath);
  if (n == 0 || n > MAX_PATH) return {};
  // The temp path may hold 8.3 short names; expanding them gives the form users see. 32768
  // characters covers the longest extended path.
  std::wstring longPath(32768, L'\0');
  const DWORD m = GetLongPathNameW(shortPath, longPath.data(), static_cast<DWORD>(longPath.size()));
  // If the expansion fails or does not fit, the short path is still a valid folder and is returned
  // as it is.
  if (m == 0 || m >= longPath.size()) return kcwin::Narrow(shortPath);
  longPath.resize(m);
  return kcwin::Narrow(longPath);
}

std::string ProductName() {
  wchar_t buf[256] = {};
  // RegGetValueW takes the buffer size in bytes, not in characters.
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName",
                   RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS)
    return kcwin::Narrow(buf);
  // Used when the registry value is missing, is not a string or does not fit the buffer.
  return "Windows";
}

std::string SystemArchitecture(WORD aCode) {
  // Any code not listed here, such as one added by a later platform, becomes "?".
  switch (aCode) {
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    case PROCESSOR_ARCHITECTURE_AMD64: return "x64";
    case PROCESSOR_ARCHITECTURE_ARM: return "arm32";
    default: return "?";
  }
}

}  // namespace

namespace kcsys {

std::string UserName() {
  wchar_t buf[1024] = {};
  DWORD n = 1024;
  // Unlike ComputerName, a failure here throws and carries the system's message.
  if (!GetUserNameW(buf, &n)) throw EKCError(kcwin::ErrorText(GetLastError()));
  return kcwin::Narrow(buf);
}

std::string ComputerName() {
  // Sixteen characters is the NetBIOS name limit plus the terminator. On success n is the length
  // without the terminator.
  wchar_t buf[16] = {};
  DWORD n = 16;
  if (!GetComputerNameW(buf, &n)) return {};
  return kcwin::Narrow(std::wstring_view(buf, n));
}

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> list;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On ERROR_BUFFER_OVERFLOW the call stores the size it needs in size, so the next pass grows the
  // buffer. Three passes allow for adapters that appear between calls.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Any remaining error, including an overflow on the third pass, gives an empty list rather than
  // an exception.
  if (rc != NO_ERROR) return list;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
      char text[16];
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
      list.emplace_back(text);
    }
  }
  return list;
}

TProcessor Processor() {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);  // what this process is told, not the native system
  // The architecture is returned as the raw Windows code, unlike OperatingSystem, which maps the
  // native one to a name.
  return {si.wProcessorArchitecture, static_cast<unsigned>(si.dwNumberOfProcessors)};
}

TOpSys OperatingSystem() {
  TOpSys os;
  os.Name = ProductName();
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  os.Architecture = SystemArchitecture(si.wProcessorArchitecture);
  os.Platform = std::string("Windows");
  // GetVersionEx reports what the program's manifest allows; the kernel's own
  // call gives the real numbers.
  using TRtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  // vi is zeroed, so if RtlGetVersion cannot be found the version reads "0.0.0".
  OSVERSIONINFOW vi{};
  vi.dwOSVersionInfoSize = sizeof vi;
  const FARPROC proc = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion");
  if (proc) reinterpret_cast<TRtlGetVersion>(reinterpret_cast<void*>(proc))(&vi);
  char version[48];
  // Three 32-bit values of at most 10 digits each plus two dots fit in 48 characters.
  std::snprintf(version, sizeof version, "%lu.%lu.%lu", vi.dwMajorVersion, vi.dwMinorVersion, vi.dwBuildNumber);
  os.Version = version;
  return os;
}

std::string Folder(TFolderKind aKind) {
  switch (aKind) {
    case fkUser: return ShellFolder(FOLDERID_RoamingAppData);
    case fkCommonData: return ShellFolder(FOLDERID_ProgramData);
    case fkTemp: return TempFolder();
    case fkDocuments: return ShellFolder(FOLDERID_Documents);
    case fkPictures: return ShellFolder(FOLDERID_Pictures);
    case fkVideos: return ShellFolder(FOLDERID_Videos);
    case fkMusic: return ShellFolder(FOLDERID_Music);
  }
  // Reached only for a kind the switch does not list; the caller gets an empty path.
  return {};
}

TMemory Memory() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  if (!GlobalMemoryStatusEx(&ms)) return {0, 0};
  // Available memory comes first, then total; a failed query gives zeros for both.
  return {ms.ullAvailPhys, ms.ullTotalPhys};
}

}  // namespace kcsys
