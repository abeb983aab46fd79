// Service control on Windows: the Service Control Manager API.
#include "kcServiceManager.h"

#include "WinSupport.h"

namespace {

// TSvcApi hands out opaque handles; these two casts are the only places where they turn into
// SC_HANDLE values and back.
SC_HANDLE AsScHandle(TSvcApi::THandle aHandle) { return reinterpret_cast<SC_HANDLE>(aHandle); }
TSvcApi::THandle AsHandle(SC_HANDLE aHandle) { return reinterpret_cast<TSvcApi::THandle>(aHandle); }

class TScmSvcApi : public TSvcApi {
 public:
  THandle OpenManager(const std::string& aMachine) override {
    const std::wstring machine = kcwin::Widen(aMachine);
    // An empty machine name passes nullptr, which opens the manager on the local computer.
    // SC_MANAGER_CONNECT is enough to open services; the manager is never enumerated or changed.
    return AsHandle(OpenSCManagerW(aMachine.empty() ? nullptr : machine.c_str(), nullptr, SC_MANAGER_CONNECT));
  }

  THandle OpenSvc(THandle aManager, const std::string& aName, TSvcAccess aAccess) override {
    // Query rights are always requested, because callers poll the state after a start or a stop;
    // start or stop rights are added only for the matching access kind.
    DWORD access = SERVICE_QUERY_STATUS;
    if (aAccess == TSvcAccess::StartAndQuery) access |= SERVICE_START;
    if (aAccess == TSvcAccess::StopAndQuery) access |= SERVICE_STOP;
    return AsHandle(OpenServiceW(AsScHandle(aManager), kcwin::Widen(aName).c_str(), access));
  }

  bool QueryState(THandle aService, TSvcState& aState) override {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(AsScHandle(aService), &status)) return false;
    // Only the state, checkpoint and wait hint are kept; callers can use the last two to tell a
    // slow start or stop from a stuck one.
    aState.State = static_cast<int>(status.dwCurrentState);
    aState.CheckPoint = status.dwCheckPoint;
    aState.WaitHint = status.dwWaitHint;
    return true;
  }

  bool SendStop(THandle aService) override {
    // ControlService requires a status buffer, but the status it fills in is discarded; callers
    // read the state through QueryState.
    SERVICE_STATUS status{};
    return ControlService(AsScHandle(aService), SERVICE_CONTROL_STOP, &status) != FALSE;
  }

  bool StartSvc(THandle aService) override { return StartServiceW(AsScHandle(aService), 0, nullptr) != FALSE; }

  void CloseSvcHandle(THandle aHandle) override { CloseServiceHandle(AsScHandle(aHandle)); }
};

}  // namespace

std::unique_ptr<TSvcApi> NewPlatformSvcApi() { return std::make_unique<TScmSvcApi>(); }

// On Windows there is no systemd control object: this returns null and ignores the command runner.
std::unique_ptr<TSvcApi> NewSystemdSvcApi(TCommandRunner) { return nullptr; }
