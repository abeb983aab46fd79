/*
 * Carries out status, start and stop of a service by name through the TSvcApi operations, so the
 * same logic runs on the platform backend or on a replaced one. Each operation opens the machine's
 * manager and then the service, with only the access it needs, and THandleGuard closes both in
 * reverse order on return. Start and stop send their request, read the state once and hand it to
 * WaitForState, and their result is judged from the last state read.
 */
#include "kcServiceManager.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

void TSvcApi::Pause(uint32_t aMs) { std::this_thread::sleep_for(std::chrono::milliseconds(aMs)); }

int64_t TSvcApi::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// Gives a handle back to its API when the scope ends.
class THandleGuard {
 public:
  // Takes ownership of a handle, 0 included. Copying is deleted, so each nonzero handle is closed
  // exactly once, as TSvcApi requires.
  THandleGuard(TSvcApi& aApi, TSvcApi::THandle aHandle) : zApi(aApi), zHandle(aHandle) {}
  ~THandleGuard() {
    if (zHandle) zApi.CloseSvcHandle(zHandle);
  }
  THandleGuard(const THandleGuard&) = delete;
  THandleGuard& operator=(const THandleGuard&) = delete;
  TSvcApi::THandle Get() const { return zHandle; }
  explicit operator bool() const { return zHandle != 0; }

 private:
  TSvcApi& zApi;
  TSvcApi::THandle zHandle;
};

// Polls until the service reaches aWanted, pausing for the wait hint within
// the poll limits. Ends early when a query fails, the
// check point goes backwards, the whole wait exceeds kcSvcMaxWaitMs, or - while
// waiting for it to run - the service falls back to stopped after it had left
// that state. aState holds the last state read.
void WaitForState(TSvcApi& aApi, TSvcApi::THandle aService, TSvcState& aState, int aWanted) {
  const int64_t started = aApi.NowMs();
  // A service already past stopped when the wait begins counts as having left it, so reading
  // stopped again ends a wait for running instead of sitting out the whole limit.
  bool leftStopped = aState.State != kcSvcStopped;
  while (aState.State != aWanted) {
    if (aWanted == kcSvcRunning && aState.State == kcSvcStopped && leftStopped) break;
    const int64_t elapsed = aApi.NowMs() - started;
    if (elapsed < 0 || elapsed >= kcSvcMaxWaitMs) break;
    const auto remaining = static_cast<uint32_t>(kcSvcMaxWaitMs - elapsed);
    const uint32_t most = std::min(kcSvcMaxPollMs, remaining);
    // The lower bound is capped by most because std::clamp needs low <= high. With a hint of 0,
    // the pause is 100. With a hint of 5000, it is 1000. With 29950 ms elapsed, most is 50 and the
    // pause is 50.
    aApi.Pause(std::clamp(aState.WaitHint, std::min(kcSvcMinPollMs, most), most));
    const uint32_t oldCheckPoint = aState.CheckPoint;
    TSvcState next;
    // On a failed query, aState keeps the last value read, and the caller judges that.
    if (!aApi.QueryState(aService, next)) break;
    aState = next;
    if (aState.State != kcSvcStopped) leftStopped = true;
    if (aState.CheckPoint < oldCheckPoint) break;
  }
}

}  // namespace

std::string SvcStateText(int aState) {
  switch (aState) {
    case kcSvcStopped: return "Stopped";
    case kcSvcStartPending: return "Starting";
    case kcSvcStopPending: return "Stopping";
    case kcSvcRunning: return "Running";
    case kcSvcContinuePending: return "Resuming";
    case kcSvcPausePending: return "Pausing";
    case kcSvcPaused: return "Paused";
    default: return "Not Installed";
  }
}

// Any failure to open or to query leaves state at kcSvcNotInstalled, so an absent service and an
// unreachable manager both read 0, "Not Installed".
int SvcStatus(TSvcApi& aApi, const std::string& aMachine, const std::string& aService, std::string& aText) {
  int state = kcSvcNotInstalled;
  THandleGuard manager(aApi, aApi.OpenManager(aMachine));
  if (manager) {
    THandleGuard service(aApi, aApi.OpenSvc(manager.Get(), aService, TSvcAccess::Query));
    TSvcState status;
    if (service && aApi.QueryState(service.Get(), status)) state = status.State;
  }
  aText = SvcStateText(state);
  return state;
}

bool SvcIsRunning(TSvcApi& aApi, const std::string& aMachine, const std::string& aService) {
  std::string text;
  return SvcStatus(aApi, aMachine, aService, text) == kcSvcRunning;
}

bool SvcStop(TSvcApi& aApi, const std::string& aMachine, const std::string& aService) {
  THandleGuard manager(aApi, aApi.OpenManager(aMachine));
  // Every return before the wait reports success: no manager, no service, a refused stop request
  // (such as for a service that is not running), or an unreadable state.
  if (!manager) return true;
  THandleGuard service(aApi, aApi.OpenSvc(manager.Get(), aService, TSvcAccess::StopAndQuery));
  if (!service) return true;
  if (!aApi.SendStop(service.Get())) return true;
  TSvcState status;
  if (!aApi.QueryState(service.Get(), status)) return true;
  WaitForState(aApi, service.Get(), status, kcSvcStopped);
  return status.State == kcSvcStopped;
}

bool SvcStart(TSvcApi& aApi, const std::string& aMachine, const std::string& aService) {
  // The stop's result is not checked, so StartSvc below is tried whatever state the stop left.
  if (SvcIsRunning(aApi, aMachine, aService)) SvcStop(aApi, aMachine, aService);
  THandleGuard manager(aApi, aApi.OpenManager(aMachine));
  if (!manager) return false;
  THandleGuard service(aApi, aApi.OpenSvc(manager.Get(), aService, TSvcAccess::StartAndQuery));
  if (!service) return false;
  if (!aApi.StartSvc(service.Get())) return false;
  TSvcState status;
  if (!aApi.QueryState(service.Get(), status)) return false;
  WaitForState(aApi, service.Get(), status, kcSvcRunning);
  return status.State == kcSvcRunning;
}

int SvcStatus(const std::string& aMachine, const std::string& aService, std::string& aText) {
  // The backend lives until the end of this full expression, so each call connects afresh.
  return SvcStatus(*NewPlatformSvcApi(), aMachine, aService, aText);
}

bool SvcIsRunning(const std::string& aMachine, const std::string& aService) {
  return SvcIsRunning(*NewPlatformSvcApi(), aMachine, aService);
}

bool SvcStart(const std::string& aMachine, const std::string& aService) {
  return SvcStart(*NewPlatformSvcApi(), aMachine, aService);
}

bool SvcStop(const std::string& aMachine, const std::string& aService) {
  return SvcStop(*NewPlatformSvcApi(), aMachine, aService);
}
