// The service framework on Linux: a foreground daemon. SIGTERM and SIGINT stop
// it; INSTALL and UNINSTALL write and remove a systemd unit; readiness and
// stopping are told to systemd when it started us with Type=notify.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "ServiceHost.h"
#include "kcApplicationInfo.h"
#include "kcLog.h"
#include "kcMainLoop.h"
#include "kcSystemInfo.h"
#include "kcTools.h"

namespace fs = std::filesystem;

namespace {

int gSignalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const int saved = errno;
  const char b = 's';
  [[maybe_unused]] const ssize_t n = write(gSignalPipe[1], &b, 1);
  errno = saved;
}

// Tells systemd our state when it runs us as a Type=notify unit.
void NotifySystemd(const char* aState) {
  const auto path = GetEnvVar("NOTIFY_SOCKET");
  if (!path || path->empty() || path->size() >= sizeof(sockaddr_un::sun_path)) return;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path->data(), path->size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size());
  sendto(fd, aState, std::strlen(aState), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  close(fd);
}

fs::path UnitFolder() {
  // Tests and packagers point this elsewhere; the real one is systemd's.
  const auto dir = GetEnvVar("KVBPAC_SYSTEMD_DIR");
  return dir && !dir->empty() ? fs::path(*dir) : fs::path("/etc/systemd/system");
}

bool IsRealUnitFolder() { return !GetEnvVar("KVBPAC_SYSTEMD_DIR").has_value(); }

void Say(bool aSilent, const std::string& aText) {
  if (!aSilent) std::cout << aText << std::endl;
}

void RunSystemctl(const std::string& aArgs) {
  if (!IsRealUnitFolder() || access("/bin/systemctl", X_OK) != 0) return;
  const std::string cmd = "/bin/systemctl " + aArgs + " >/dev/null 2>&1";
  [[maybe_unused]] const int rc = std::system(cmd.c_str());
}

// The user the service runs as; its common data folder is the system's
// (/var/lib), which the administrator's manager shares.
constexpr const char* kServiceUser = "kvbpac";

// The data folders below /var/lib that the service writes: the product's
// folder, its version folder and the log folder ("Koravel Koravel/v8
// Koravel/v8/Log"). systemd creates them for the service's user at every
// start, so a folder that the administrator's manager made first is handed
// over.
std::string StateDirectories() {
  std::string common = SysInfo->FolderCommonData();
  if (!common.empty() && common.back() != '/') common.push_back('/');
  std::string base = AppInfo->FolderBase();
  std::string log = AppInfo->FolderLog();
  if (base.rfind(common, 0) != 0 || log.rfind(common, 0) != 0) return AppInfo->Product();
  base.erase(0, common.size());
  log.erase(0, common.size());
  std::string dirs;
  for (size_t slash = base.find('/'); slash != std::string::npos; slash = base.find('/', slash + 1))
    dirs += base.substr(0, slash) + " ";
  dirs += base;
  if (log != base) dirs += " " + log;
  return dirs;
}

// A value of a unit setting: a path with blanks or specials in double quotes.
std::string UnitQuote(const std::string& aText) {
  if (aText.find_first_of(" \t\"'\\$%;") == std::string::npos) return aText;
  std::string out = "\"";
  for (char c : aText) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out + "\"";
}

// The unit that runs the service: the same text for -install and the package.
std::string SystemdUnitText(const TServiceModule& aModule) {
  const std::string program = aModule.ProgramPath();
  const std::string folder = PathToUtf8(Utf8ToPath(program).parent_path());
  std::string t;
  t += "[Unit]\n";
  t += "Description=" + aModule.Description() + "\n";
  t += "Documentation=man:KVbpacMGR(8)\n";
  t += "After=network-online.target\nWants=network-online.target\n\n";
  t += "[Service]\n";
  t += "Type=notify\n";
  t += "ExecStart=" + UnitQuote(program) + "\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=5s\n";
  t += std::string("User=") + kServiceUser + "\nGroup=" + kServiceUser + "\n";
  t += "StateDirectory=" + StateDirectories() + "\n";
  t += "StateDirectoryMode=0750\n";
  t += "UMask=0027\n";
  // Templates are moved into the program's folder at start.
  t += "ReadWritePaths=" + UnitQuote(folder) + "\n";
  t += "NoNewPrivileges=yes\n";
  t += "CapabilityBoundingSet=\n";
  t += "AmbientCapabilities=\n";
  t += "ProtectSystem=strict\n";
  t += "ProtectHome=yes\n";
  t += "PrivateTmp=yes\n";
  t += "PrivateDevices=yes\n";
  t += "PrivateUsers=yes\n";
  t += "ProtectKernelTunables=yes\n";
  t += "ProtectKernelModules=yes\n";
  t += "ProtectKernelLogs=yes\n";
  t += "ProtectControlGroups=yes\n";
  t += "ProtectClock=yes\n";
  t += "ProtectHostname=yes\n";
  t += "PrivateMounts=yes\n";
  t += "ProtectProc=invisible\n";
  // AF_NETLINK: the list of the computer's addresses (info, registration).
  t += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n";
  t += "RestrictNamespaces=yes\n";
  t += "RestrictRealtime=yes\n";
  t += "RestrictSUIDSGID=yes\n";
  t += "LockPersonality=yes\n";
  t += "MemoryDenyWriteExecute=yes\n";
  t += "RemoveIPC=yes\n";
  t += "SystemCallArchitectures=native\n";
  t += "SystemCallFilter=@system-service\n";
  t += "SystemCallFilter=~@privileged\n";
  t += "SystemCallErrorNumber=EPERM\n\n";
  t += "[Install]\nWantedBy=multi-user.target\n";
  return t;
}

// The service's user, made when missing (a system user of its own group,
// without a login), as the package does.
void EnsureServiceUser() {
  if (!IsRealUnitFolder() || getpwnam(kServiceUser)) return;
  const std::string cmd = std::string("/usr/sbin/useradd --system --user-group --no-create-home ") +
                          "--home-dir /nonexistent --shell /usr/sbin/nologin " + kServiceUser + " >/dev/null 2>&1";
  [[maybe_unused]] const int rc = std::system(cmd.c_str());
}

// The unit of the installed package, when there is one: the package owns the
// service then, and a unit of our own in /etc would shadow it (and outlive it).
std::string PackagedUnit(const std::string& aName) {
  if (!IsRealUnitFolder()) return {};
  for (const char* dir : {"/usr/lib/systemd/system/", "/lib/systemd/system/"}) {
    std::error_code ec;
    if (fs::exists(std::string(dir) + aName + ".service", ec)) return std::string(dir) + aName + ".service";
  }
  return {};
}

// The folder of the unit's protections (ProtectHome) that hides aProgram
// from the service, or "" when the service can run it.
std::string HiddenByUnit(const std::string& aProgram) {
  const fs::path program = Utf8ToPath(aProgram).lexically_normal();
  for (const char* hidden : {"/home", "/root", "/run/user"}) {
    const fs::path folder(hidden);
    auto [end, at] = std::mismatch(folder.begin(), folder.end(), program.begin(), program.end());
    if (end == folder.end()) return hidden;
  }
  return {};
}

bool RefusedByPackage(TServiceModule& aModule, const char* aWhat) {
  const std::string unit = PackagedUnit(aModule.Name());
  if (unit.empty()) return false;
  // Said even with -silent: nothing was done.
  std::cerr << aModule.Name() << " is installed by a package (" << unit << "); " << aWhat
            << " refused: use systemctl to enable, start or stop it, and the package manager to remove it."
            << std::endl;
  return true;
}

int Install(TServiceModule& aModule, bool aSilent) {
  if (RefusedByPackage(aModule, "-install")) return 1;
  const fs::path unit = UnitFolder() / (aModule.Name() + ".service");
  if (const std::string hidden = HiddenByUnit(aModule.ProgramPath()); !hidden.empty()) {
    ServiceLogError(aModule.Name(), "Service not installed: the service cannot run " + aModule.ProgramPath() +
                                        ", since its unit hides " + hidden +
                                        " (ProtectHome). Put the program in a folder outside it, such as "
                                        "/opt or /usr/local, and install from there.");
    return 1;
  }
  const std::string text = SystemdUnitText(aModule);
  try {
    fs::create_directories(unit.parent_path());
    const fs::path tmp = unit.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      out.flush();
      if (!out) throw EKCError("cannot write " + tmp.string());
    }
    fs::permissions(tmp,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::rename(tmp, unit);
  } catch (const std::exception& e) {
    ServiceLogError(aModule.Name(), std::string("Service could not be installed: ") + e.what());
    return 1;
  }
  EnsureServiceUser();
  aModule.ServiceAfterInstall();
  RunSystemctl("daemon-reload");
  RunSystemctl("enable " + aModule.Name());
  Say(aSilent, "Service installed successfully: " + unit.string());
  return 0;
}

int Uninstall(TServiceModule& aModule, bool aSilent) {
  if (RefusedByPackage(aModule, "-uninstall")) return 1;
  const fs::path unit = UnitFolder() / (aModule.Name() + ".service");
  RunSystemctl("disable " + aModule.Name());
  std::error_code ec;
  if (!fs::remove(unit, ec)) {
    ServiceLogError(aModule.Name(),
                    "Service could not be uninstalled: " + (ec ? ec.message() : unit.string() + " does not exist"));
    return 1;
  }
  RunSystemctl("daemon-reload");
  Say(aSilent, "Service uninstalled successfully");
  return 0;
}

// Every connection takes a descriptor: allow as many as the hard limit does.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

int Run(TServiceModule& aModule) {
  RaiseDescriptorLimit();
  if (pipe2(gSignalPipe, O_CLOEXEC) != 0) throw EKCError("cannot create the signal pipe");
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ReportMainLoopErrors(aModule.Name());

  int exitCode = 0;
  // The service thread: start, then wait for a stop signal and stop.
  std::thread service([&] {
    try {
      bool started = true;
      aModule.ServiceStart(started);
      if (!started) throw EKCError("The service refused to start");
    } catch (const std::exception& e) {
      ServiceStartFailed(aModule.Name(), e.what());
      exitCode = 1;
      MainLoop->Stop();
      return;
    }
    NotifySystemd("READY=1");
    char b;
    while (read(gSignalPipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    NotifySystemd("STOPPING=1");
    try {
      bool stopped = true;
      aModule.ServiceStop(stopped);
    } catch (const std::exception& e) {
      ServiceLogError(aModule.Name(), e.what());
    }
    MainLoop->Stop();
  });
  MainLoop->Run();
  service.join();
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  close(gSignalPipe[0]);
  close(gSignalPipe[1]);
  return exitCode;
}

}  // namespace

bool ServiceRunAccepted(const std::string&, const TServiceSwitches&, int&) { return true; }

int RunServiceApplication(TServiceModule& aModule, const TServiceSwitches& aSwitches) {
  if (aSwitches.Install) return Install(aModule, aSwitches.Silent);
  if (aSwitches.Uninstall) return Uninstall(aModule, aSwitches.Silent);
  return Run(aModule);
}

bool WriteServiceDescription(const std::string&, const std::string&) { return true; }

void ServiceLogError(const std::string& aSource, const std::string& aMessage) {
  // Standard error that is the journal takes the line once, with the error
  // priority; anywhere else it goes to syslog and standard error.
  if (kclog::StdErrMirror() == TLogMirror::Journal) {
    std::cerr << "<3>" << aSource << ": " << aMessage << std::endl;
    return;
  }
  openlog(aSource.c_str(), LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s", aMessage.c_str());
  closelog();
  std::cerr << aSource << ": " << aMessage << std::endl;
}
