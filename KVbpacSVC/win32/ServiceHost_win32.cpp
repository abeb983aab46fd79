// The service framework on Windows: the SCM dispatcher runs on a thread of its
// own while the main thread runs the main loop; start, stop and shutdown run
// on the SCM's service thread. Errors go to the system event log.
#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include "ServiceHost.h"
#include "WinSupport.h"
#include "kcMainLoop.h"
#include "kcTools.h"

namespace {

TServiceModule* gModule = nullptr;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
std::mutex gStatusLock;
SERVICE_STATUS gStatus{};
HANDLE gStopEvent = nullptr;
std::atomic<DWORD> gControl{0};
int gExitCode = 0;

// Reports a state to the SCM: the checkpoint grows while a state is pending
// and is 0 otherwise; no controls are accepted while the start is pending.
void ReportStatus(DWORD aState, DWORD aExitCode = NO_ERROR, DWORD aWaitHint = 0) {
  std::lock_guard<std::mutex> g(gStatusLock);
  gStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  gStatus.dwCurrentState = aState;
  gStatus.dwWin32ExitCode = aExitCode;
  gStatus.dwServiceSpecificExitCode = 0;
  if (aExitCode == ERROR_SERVICE_SPECIFIC_ERROR) gStatus.dwServiceSpecificExitCode = 1;
  gStatus.dwWaitHint = aWaitHint;
  gStatus.dwControlsAccepted = aState == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  if (aState == SERVICE_RUNNING || aState == SERVICE_STOPPED)
    gStatus.dwCheckPoint = 0;
  else
    ++gStatus.dwCheckPoint;
  if (gStatusHandle) SetServiceStatus(gStatusHandle, &gStatus);
}

DWORD WINAPI ControlHandler(DWORD aControl, DWORD, LPVOID, LPVOID) {
  switch (aControl) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      gControl = aControl;
      ReportStatus(SERVICE_STOP_PENDING, NO_ERROR, 5000);
      SetEvent(gStopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  const std::wstring name = kcwin::Widen(gModule->Name());
  gStatusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), ControlHandler, nullptr);
  if (!gStatusHandle) {
    ServiceLogError(gModule->Name(), "RegisterServiceCtrlHandlerEx failed: " + kcwin::ErrorText(GetLastError()));
    MainLoop->Stop();
    return;
  }
  ReportStatus(SERVICE_START_PENDING, NO_ERROR, 10000);
  try {
    bool started = true;
    gModule->ServiceStart(started);
    if (!started) throw EKCError("The service refused to start");
  } catch (const std::exception& e) {
    ServiceLogError(gModule->Name(), std::string("Service failed on start: ") + e.what());
    gExitCode = 1;
    ReportStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    MainLoop->Stop();
    return;
  }
  ReportStatus(SERVICE_RUNNING);
  WaitForSingleObject(gStopEvent, INFINITE);
  // The stop waits a bounded time for running commands: meanwhile the SCM
  // sees a checkpoint that grows every second.
  HANDLE stopDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread progress([stopDone] {
    while (WaitForSingleObject(stopDone, 1000) == WAIT_TIMEOUT) ReportStatus(SERVICE_STOP_PENDING, NO_ERROR, 3000);
  });
  try {
    if (gControl == SERVICE_CONTROL_SHUTDOWN) {
      gModule->ServiceShutdown();
    } else {
      bool stopped = true;
      gModule->ServiceStop(stopped);
    }
  } catch (const std::exception& e) {
    ServiceLogError(gModule->Name(), e.what());
  }
  SetEvent(stopDone);
  progress.join();
  CloseHandle(stopDone);
  MainLoop->Stop();
  ReportStatus(SERVICE_STOPPED);
}

void Say(bool aSilent, const std::string& aText, bool aError) {
  if (aSilent) {
    if (aError) std::cerr << aText << std::endl;
    return;
  }
  MessageBoxW(nullptr, kcwin::Widen(aText).c_str(), kcwin::Widen(gModule->DisplayName()).c_str(),
              MB_OK | (aError ? MB_ICONERROR : MB_ICONINFORMATION));
}

int Install(TServiceModule& aModule, bool aSilent) {
  kcwin::TServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!scm) {
    Say(aSilent, "Service could not be installed: " + kcwin::ErrorText(GetLastError()), true);
    return 1;
  }
  const std::wstring path = L"\"" + kcwin::Widen(aModule.ProgramPath()) + L"\"";
  kcwin::TServiceHandle svc(CreateServiceW(scm.Get(), kcwin::Widen(aModule.Name()).c_str(),
                                           kcwin::Widen(aModule.DisplayName()).c_str(), SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                           path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!svc) {
    Say(aSilent, "Service could not be installed: " + kcwin::ErrorText(GetLastError()), true);
    return 1;
  }
  aModule.ServiceAfterInstall();
  Say(aSilent, "Service installed successfully", false);
  return 0;
}

int Uninstall(TServiceModule& aModule, bool aSilent) {
  kcwin::TServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  kcwin::TServiceHandle svc(scm ? OpenServiceW(scm.Get(), kcwin::Widen(aModule.Name()).c_str(), DELETE) : nullptr);
  if (!svc || !DeleteService(svc.Get())) {
    Say(aSilent, "Service could not be uninstalled: " + kcwin::ErrorText(GetLastError()), true);
    return 1;
  }
  Say(aSilent, "Service uninstalled successfully", false);
  return 0;
}

int Run(TServiceModule& aModule) {
  gStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ReportMainLoopErrors(aModule.Name());
  std::wstring name = kcwin::Widen(aModule.Name());
  std::atomic<DWORD> dispatchError{0};
  std::thread dispatcher([&] {
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      dispatchError = GetLastError();
      MainLoop->Stop();
    }
  });
  MainLoop->Run();
  dispatcher.join();
  CloseHandle(gStopEvent);
  if (dispatchError == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    std::cerr << aModule.DisplayName() << " runs under the Service Control Manager: install it with /INSTALL "
              << "and start it with \"sc start " << aModule.Name() << "\"." << std::endl;
    return 1;
  }
  if (dispatchError) {
    ServiceLogError(aModule.Name(), "StartServiceCtrlDispatcher failed: " + kcwin::ErrorText(dispatchError));
    return 1;
  }
  return gExitCode;
}

}  // namespace

int RunServiceApplication(TServiceModule& aModule, const TServiceSwitches& aSwitches) {
  gModule = &aModule;
  if (aSwitches.Install) return Install(aModule, aSwitches.Silent);
  if (aSwitches.Uninstall) return Uninstall(aModule, aSwitches.Silent);
  return Run(aModule);
}

bool WriteServiceDescription(const std::string& aServiceName, const std::string& aDescription) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + kcwin::Widen(aServiceName);
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WRITE, &h) != ERROR_SUCCESS) return false;
  const std::wstring value = kcwin::Widen(aDescription);
  const LONG rc = RegSetValueExW(h, L"Description", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  return rc == ERROR_SUCCESS;
}

void ServiceLogError(const std::string& aSource, const std::string& aMessage) {
  HANDLE log = RegisterEventSourceW(nullptr, kcwin::Widen(aSource).c_str());
  if (log) {
    const std::wstring text = kcwin::Widen(aMessage);
    const wchar_t* strings[] = {text.c_str()};
    ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
  }
  std::cerr << aSource << ": " << aMessage << std::endl;
}
