// POSIX half of kcSystemInfo: user and host names, interface addresses,
// processor, memory, operating system and the folders.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "kcSystemInfo.h"
#include "kcTools.h"

namespace {

// Windows' processor architecture codes, which the processor text is keyed on.
constexpr uint16_t kArchX86 = 0, kArchARM = 5, kArchIA64 = 6, kArchAMD64 = 9, kArchARM64 = 12;

std::string Machine() {
  utsname u{};
  return uname(&u) == 0 ? std::string(u.machine) : std::string();
}

std::string HomeFolder() {
  if (auto home = GetEnvVar("HOME"); home && !home->empty()) return *home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return {};
}

// The user the installed service runs as (the package creates it).
constexpr const char* kServiceUser = "kvbpac";

// The system's folder of variable program data, shared by the installed
// service and the administrator's manager.
constexpr const char* kSystemDataFolder = "/var/lib";

// $aVar when set to an absolute path, else the home folder + aFallback.
std::string XdgFolder(const char* aVar, const char* aFallback) {
  if (auto v = GetEnvVar(aVar); v && !v->empty() && (*v)[0] == '/') return *v;
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + aFallback;
}

// A user folder from user-dirs.dirs (XDG_DOCUMENTS_DIR="$HOME/Documents"),
// else the home folder + aFallback when that exists.
std::string UserDir(const char* aKey, const char* aFallback) {
  const std::string home = HomeFolder();
  std::ifstream in(XdgFolder("XDG_CONFIG_HOME", "/.config") + "/user-dirs.dirs");
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    const std::string prefix = std::string(aKey) + "=";
    if (line.rfind(prefix, 0) != 0) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    if (!value.empty() && value[0] == '/') return value;
  }
  if (home.empty()) return {};
  std::error_code ec;
  const std::string path = home + aFallback;
  return std::filesystem::is_directory(path, ec) ? path : std::string();
}

// The value of "Key:  12345 kB" in /proc/meminfo, in bytes; 0 when absent.
uint64_t MemInfoBytes(const std::string& aText, const std::string& aKey) {
  std::istringstream in(aText);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(aKey + ":", 0) != 0) continue;
    return static_cast<uint64_t>(StrToInt64Def(Trim(StringReplaceAll(line.substr(aKey.size() + 1), "kB", "")), 0)) *
           1024;
  }
  return 0;
}

std::string OsReleaseName() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

}  // namespace

namespace kcsys {

std::string UserName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
  if (rc == 0 && found && found->pw_name) return found->pw_name;
  if (auto user = GetEnvVar("USER"); user && !user->empty()) return *user;
  throw EKCError(rc ? std::strerror(rc) : "The user of this process has no name");
}

std::string ComputerName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> list;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return list;
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) list.emplace_back(text);
  }
  freeifaddrs(all);
  return list;
}

TProcessor Processor() {
  const std::string m = Machine();
  uint16_t arch = 0xFFFF;
  if (m == "x86_64" || m == "amd64")
    arch = kArchAMD64;
  else if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86")
    arch = kArchX86;
  else if (m == "aarch64" || m == "arm64")
    arch = kArchARM64;
  else if (m.rfind("arm", 0) == 0)
    arch = kArchARM;
  else if (m == "ia64")
    arch = kArchIA64;
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return {arch, n > 0 ? static_cast<unsigned>(n) : std::thread::hardware_concurrency()};
}

TOpSys OperatingSystem() {
  TOpSys os;
  utsname u{};
  const bool haveUname = uname(&u) == 0;
  os.Name = OsReleaseName();
  if (os.Name.empty() && haveUname) os.Name = std::string(u.sysname) + " " + u.release;
  const std::string m = haveUname ? std::string(u.machine) : std::string();
  if (m == "x86_64" || m == "amd64")
    os.Architecture = "x64";
  else if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86")
    os.Architecture = "x86";
  else if (m.rfind("arm", 0) == 0)
    os.Architecture = "arm32";
  else
    os.Architecture = "?";
  os.Platform = "Linux";
  // The kernel release "6.1.0-18-amd64" gives 6.1.0.
  int parts[3] = {0, 0, 0};
  if (haveUname) {
    const char* p = u.release;
    for (int i = 0; i < 3 && *p; ++i) {
      while (*p >= '0' && *p <= '9') parts[i] = parts[i] * 10 + (*p++ - '0');
      if (*p != '.') break;
      ++p;
    }
  }
  os.Version = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
  return os;
}

std::string Folder(TFolderKind aKind) {
  switch (aKind) {
    case fkUser:
      return XdgFolder("XDG_CONFIG_HOME", "/.config");
    case fkCommonData: {
      // An explicit $XDG_DATA_HOME is the choice of whoever started the
      // program (tests, development runs); systemd never sets it for a
      // system service, and sudo clears it. Otherwise root and the service's
      // own user share the system folder, and every other user keeps one of
      // their own.
      if (auto v = GetEnvVar("XDG_DATA_HOME"); v && !v->empty() && (*v)[0] == '/') return *v;
      if (geteuid() == 0) return kSystemDataFolder;
      std::vector<char> buf(16384);
      passwd pw{};
      passwd* found = nullptr;
      if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
          std::string(found->pw_name) == kServiceUser)
        return kSystemDataFolder;
      return XdgFolder("XDG_DATA_HOME", "/.local/share");
    }
    case fkTemp: {
      std::error_code ec;
      std::string t = PathToUtf8(std::filesystem::temp_directory_path(ec));
      if (ec || t.empty()) t = "/tmp";
      if (t.back() != '/') t.push_back('/');
      return t;
    }
    case fkDocuments:
      return UserDir("XDG_DOCUMENTS_DIR", "/Documents");
    case fkPictures:
      return UserDir("XDG_PICTURES_DIR", "/Pictures");
    case fkVideos:
      return UserDir("XDG_VIDEOS_DIR", "/Videos");
    case fkMusic:
      return UserDir("XDG_MUSIC_DIR", "/Music");
  }
  return {};
}

TMemory Memory() {
  std::ifstream in("/proc/meminfo");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  TMemory mem{MemInfoBytes(text, "MemAvailable"), MemInfoBytes(text, "MemTotal")};
  if (mem.AvailBytes == 0) mem.AvailBytes = MemInfoBytes(text, "MemFree");
  return mem;
}

}  // namespace kcsys
