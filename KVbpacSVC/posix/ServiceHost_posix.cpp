// The service framework on Linux: a foreground daemon. SIGTERM and SIGINT stop
// it; INSTALL and UNINSTALL write and remove a systemd unit; readiness and
// stopping are told to systemd when it started us with Type=notify.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "ServiceHost.h"
#include "kcMainLoop.h"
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

int Install(TServiceModule& aModule, bool aSilent) {
  const fs::path unit = UnitFolder() / (aModule.Name() + ".service");
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + aModule.Description() + "\n";
  text += "After=network-online.target\nWants=network-online.target\n\n";
  text += "[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=\"" + aModule.ProgramPath() + "\"\n";
  text += "Environment=XDG_DATA_HOME=/var/lib\n";
  text += "Restart=on-failure\n\n";
  text += "[Install]\nWantedBy=multi-user.target\n";
  try {
    fs::create_directories(unit.parent_path());
    const fs::path tmp = unit.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      out.flush();
      if (!out) throw EKCError("cannot write " + tmp.string());
    }
    fs::rename(tmp, unit);
  } catch (const std::exception& e) {
    ServiceLogError(aModule.Name(), std::string("Service could not be installed: ") + e.what());
    return 1;
  }
  aModule.ServiceAfterInstall();
  RunSystemctl("daemon-reload");
  RunSystemctl("enable " + aModule.Name());
  Say(aSilent, "Service installed successfully: " + unit.string());
  return 0;
}

int Uninstall(TServiceModule& aModule, bool aSilent) {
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
      ServiceLogError(aModule.Name(), std::string("Service failed on start: ") + e.what());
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

int RunServiceApplication(TServiceModule& aModule, const TServiceSwitches& aSwitches) {
  if (aSwitches.Install) return Install(aModule, aSwitches.Silent);
  if (aSwitches.Uninstall) return Uninstall(aModule, aSwitches.Silent);
  return Run(aModule);
}

bool WriteServiceDescription(const std::string&, const std::string&) { return true; }

void ServiceLogError(const std::string& aSource, const std::string& aMessage) {
  openlog(aSource.c_str(), LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s", aMessage.c_str());
  closelog();
  std::cerr << aSource << ": " << aMessage << std::endl;
}
