// Service control on Linux: systemd units, driven through systemctl, with
// their states mapped onto the service state codes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kcServiceManager.h"
#include "kcTools.h"

// The current environment, passed unchanged to every command spawned.
extern char** environ;

namespace {

// Runs aArgs[0], searched for on PATH, capturing its standard output into aOutput, with standard
// error and standard input tied to /dev/null. Returns the exit status, or -1 when the pipe, the
// spawn or the wait fails, or when the child ended by a signal.
int RunCommand(const std::vector<std::string>& aArgs, std::string& aOutput) {
  aOutput.clear();
  if (aArgs.empty()) return -1;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of spawned programs, except the copy that dup2 puts on the
  // child's standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end at once, so read sees end of file once the child exits instead
  // of blocking for ever.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char buf[4096];
  // The output is drained to end of file before waiting, so the child never blocks on a full pipe;
  // EINTR retries the read.
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) aOutput.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  close(fds[0]);
  int status = 0;
  // The wait is retried when a signal interrupts it; any other error gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "key=value" lines of `systemctl show`.
std::map<std::string, std::string> ParseProperties(const std::string& aText) {
  std::map<std::string, std::string> props;
  size_t pos = 0;
  while (pos < aText.size()) {
    size_t end = aText.find('\n', pos);
    if (end == std::string::npos) end = aText.size();
    const std::string line = aText.substr(pos, end - pos);
    const size_t eq = line.find('=');
    // Splits at the first '=', so a value may itself contain '='; trailing blanks are trimmed, and
    // a repeated key keeps its last value.
    if (eq != std::string::npos) props[line.substr(0, eq)] = TrimRight(line.substr(eq + 1));
    pos = end + 1;
  }
  return props;
}

// Maps systemd's ActiveState onto the service states; any other value, including empty, counts as
// not installed.
int StateOfActiveState(const std::string& aActive) {
  if (aActive == "active" || aActive == "reloading" || aActive == "refreshing") return kcSvcRunning;
  if (aActive == "inactive" || aActive == "failed") return kcSvcStopped;
  if (aActive == "activating") return kcSvcStartPending;
  if (aActive == "deactivating") return kcSvcStopPending;
  return kcSvcNotInstalled;
}

// A handle is a key into the open manager connections and units.
class TSystemdSvcApi : public TSvcApi {
 public:
  // aRunner runs one command, fills in its output and returns its exit status.
  explicit TSystemdSvcApi(TCommandRunner aRunner) : zRun(std::move(aRunner)) {}

  // A manager handle only records the machine; nothing is asked of systemd until a unit is opened.
  THandle OpenManager(const std::string& aMachine) override { return Add(TEntry{true, aMachine, {}, 0}); }

  THandle OpenSvc(THandle aManager, const std::string& aName, TSvcAccess) override {
    const auto it = zOpen.find(aManager);
    if (it == zOpen.end() || !it->second.IsManager || aName.empty()) return 0;
    // A name without a dot is taken as a .service unit: "name" becomes "name.service".
    TEntry unit{false, it->second.Machine, aName.find('.') == std::string::npos ? aName + ".service" : aName, 0};
    std::map<std::string, std::string> props;
    if (!Show(unit, props)) return 0;
    const std::string& load = props["LoadState"];
    // LoadState decides whether the unit exists: a missing state, not-found, bad-setting or error
    // gives handle 0, and the requested access is not looked at.
    if (load.empty() || load == "not-found" || load == "bad-setting" || load == "error") return 0;
    return Add(std::move(unit));
  }

  bool QueryState(THandle aService, TSvcState& aState) override {
    TEntry* unit = Unit(aService);
    std::map<std::string, std::string> props;
    if (!unit || !Show(*unit, props)) return false;
    const int state = StateOfActiveState(props["ActiveState"]);
    // An unknown active state makes the query fail rather than report a state.
    if (state == kcSvcNotInstalled) return false;
    // systemd has no check points; a count of queries keeps them rising.
    aState = TSvcState{state, ++unit->Queries, 0};
    return true;
  }

  bool SendStop(THandle aService) override {
    TSvcState state;
    // A unit that is already stopped, or whose state cannot be read, returns false without
    // systemctl being run to stop it.
    if (!QueryState(aService, state) || state.State == kcSvcStopped) return false;
    return Control(*Unit(aService), "stop");
  }

  bool StartSvc(THandle aService) override {
    TEntry* unit = Unit(aService);
    return unit && Control(*unit, "start");
  }

  void CloseSvcHandle(THandle aHandle) override { zOpen.erase(aHandle); }

 private:
  struct TEntry {
    bool IsManager = false;
    std::string Machine;
    std::string Name;  // unit name
    uint32_t Queries = 0;
  };

  // Handles count up from 1, so 0 is never a valid handle and can stand for failure.
  THandle Add(TEntry aEntry) {
    zOpen.emplace(++zLastHandle, std::move(aEntry));
    return zLastHandle;
  }

  // Gives null for unknown handles and for manager handles, so unit calls made on a manager handle
  // fail.
  TEntry* Unit(THandle aHandle) {
    const auto it = zOpen.find(aHandle);
    return it == zOpen.end() || it->second.IsManager ? nullptr : &it->second;
  }

  std::vector<std::string> Command(const TEntry& aUnit) const {
    std::vector<std::string> args{"systemctl"};
    // --host makes systemctl reach the named machine; an empty machine means the local one.
    if (!aUnit.Machine.empty()) args.push_back("--host=" + aUnit.Machine);
    return args;
  }

  bool Show(const TEntry& aUnit, std::map<std::string, std::string>& aProps) {
    auto args = Command(aUnit);
    // The -- keeps a unit name that starts with '-' from being read as an option.
    args.insert(args.end(), {"show", "--property=LoadState,ActiveState", "--", aUnit.Name});
    std::string out;
    if (zRun(args, out) != 0) return false;
    aProps = ParseProperties(out);
    return true;
  }

  // Queues a start or stop job and returns at once; the caller polls.
  bool Control(const TEntry& aUnit, const char* aVerb) {
    auto args = Command(aUnit);
    args.insert(args.end(), {aVerb, "--no-block", "--", aUnit.Name});
    std::string out;
    return zRun(args, out) == 0;
  }

  TCommandRunner zRun;
  std::map<THandle, TEntry> zOpen;
  THandle zLastHandle = 0;
};

}  // namespace

std::unique_ptr<TSvcApi> NewSystemdSvcApi(TCommandRunner aRunner) {
  // Without a runner, RunCommand spawns the real systemctl.
  if (!aRunner) aRunner = RunCommand;
  return std::make_unique<TSystemdSvcApi>(std::move(aRunner));
}

std::unique_ptr<TSvcApi> NewPlatformSvcApi() { return NewSystemdSvcApi(); }
