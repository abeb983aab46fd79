#pragma once
// Watching and controlling a system service by name: its state as a code and a
// display text, a start that restarts a running service, and a stop; start and
// stop wait until the service settles. The platform's service control (the
// Service Control Manager on Windows, systemd on Linux) sits behind TSvcApi.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Service state codes.
inline constexpr int kcSvcNotInstalled = 0;
inline constexpr int kcSvcStopped = 1;
inline constexpr int kcSvcStartPending = 2;
inline constexpr int kcSvcStopPending = 3;
inline constexpr int kcSvcRunning = 4;
inline constexpr int kcSvcContinuePending = 5;
inline constexpr int kcSvcPausePending = 6;
inline constexpr int kcSvcPaused = 7;

// Limits of the waits in SvcStart and SvcStop: the whole wait ends after
// kcSvcMaxWaitMs; between two polls lies the wait hint the service reports,
// but never less than kcSvcMinPollMs nor more than kcSvcMaxPollMs (a service
// that settles early is seen early, even with a long hint).
inline constexpr uint32_t kcSvcMaxWaitMs = 30000;
inline constexpr uint32_t kcSvcMinPollMs = 100;
inline constexpr uint32_t kcSvcMaxPollMs = 1000;

// What one status query reports.
struct TSvcState {
  int State = kcSvcNotInstalled;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;  // milliseconds until the next check point is due
};

// The access a service is opened for.
enum class TSvcAccess { Query, StartAndQuery, StopAndQuery };

// The service control operations the functions below are made of. Handles are
// opaque; 0 means failure. Every handle returned is given back to
// CloseSvcHandle exactly once.
class TSvcApi {
 public:
  using THandle = std::uintptr_t;

  virtual ~TSvcApi() = default;
  // Connects to the service control of a machine ("" = this computer).
  virtual THandle OpenManager(const std::string& aMachine) = 0;
  virtual THandle OpenSvc(THandle aManager, const std::string& aName, TSvcAccess aAccess) = 0;
  virtual bool QueryState(THandle aService, TSvcState& aState) = 0;
  // Asks the service to stop; false when it refuses (e.g. it is not running).
  virtual bool SendStop(THandle aService) = 0;
  virtual bool StartSvc(THandle aService) = 0;
  virtual void CloseSvcHandle(THandle aHandle) = 0;

  // The time the waits use; tests replace it so that no wait really sleeps.
  virtual void Pause(uint32_t aMs);
  virtual int64_t NowMs();
};

// The platform's service control: the Service Control Manager on Windows,
// systemd (through systemctl) on Linux.
std::unique_ptr<TSvcApi> NewPlatformSvcApi();

// Runs an external program (aArgs[0], looked up in PATH) and returns its exit
// code with its standard output in aOutput; -1 when it cannot be run.
using TCommandRunner = std::function<int(const std::vector<std::string>& aArgs, std::string& aOutput)>;

// The systemd backend with its commands run by aRunner (empty: the real
// runner). Units are named as given, with ".service" added when the name has
// no suffix. nullptr on platforms without systemd.
std::unique_ptr<TSvcApi> NewSystemdSvcApi(TCommandRunner aRunner = {});

// The display text of a state code: "Stopped" … "Paused" for 1-7, else "Not Installed".
std::string SvcStateText(int aState);

// The state code (0 when no state can be read) with its display text in aText.
int SvcStatus(TSvcApi& aApi, const std::string& aMachine, const std::string& aService, std::string& aText);
bool SvcIsRunning(TSvcApi& aApi, const std::string& aMachine, const std::string& aService);
// Starts the service, stopping it first when it runs; true when it ends up running.
bool SvcStart(TSvcApi& aApi, const std::string& aMachine, const std::string& aService);
// Stops the service; true also when it is absent or was not running.
bool SvcStop(TSvcApi& aApi, const std::string& aMachine, const std::string& aService);

// The same through the platform's service control.
int SvcStatus(const std::string& aMachine, const std::string& aService, std::string& aText);
bool SvcIsRunning(const std::string& aMachine, const std::string& aService);
bool SvcStart(const std::string& aMachine, const std::string& aService);
bool SvcStop(const std::string& aMachine, const std::string& aService);
