// The service framework on Windows: the SCM dispatcher runs on a thread of its
// own while the main thread runs the main loop; start, stop and shutdown run
// on the SCM's service thread. Errors go to the system event log, under an
// event source whose message file is this program (its message table).
//
// The dispatcher is started before the service module is created: only when
// the SCM has really called ServiceMain is the module created, so a run by
// hand touches no file of the running service.
#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include "KVbpacSVC_msg.h"
#include "ServiceHost.h"
#include "WinSupport.h"
#include "kcMainLoop.h"
#include "kcServiceManager.h"
#include "kcTools.h"

namespace {

// What the start of the dispatcher came to.
enum TDecision : int { kUndecided, kConnected, kNotStartedBySCM, kHandlerFailed, kDispatcherFailed };

std::wstring gServiceName;
TServiceModule* gModule = nullptr;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
std::mutex gStatusLock;
SERVICE_STATUS gStatus{};
HANDLE gStopEvent = nullptr;
HANDLE gModuleReady = nullptr;  // set once the main thread has created the module
HANDLE gDecided = nullptr;      // set once gDecision is known
std::atomic<int> gDecision{kUndecided};
std::atomic<DWORD> gDecisionError{0};
std::thread gDispatcher;
std::atomic<DWORD> gControl{0};
int gExitCode = 0;

void Decide(TDecision aDecision, DWORD aError = 0) {
  gDecisionError = aError;
  gDecision = aDecision;
  SetEvent(gDecided);
}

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

void WINAPI ServiceMain(DWORD aArgc, LPWSTR* aArgv) {
  const std::wstring name = aArgc > 0 && aArgv && aArgv[0] ? std::wstring(aArgv[0]) : gServiceName;
  gStatusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), ControlHandler, nullptr);
  if (!gStatusHandle) {
    // Without a status handle the SCM cannot be told that we stop, so the
    // dispatcher would never return: the main thread ends the process.
    Decide(kHandlerFailed, GetLastError());
    return;
  }
  // The main thread creates the module meanwhile (settings, log, UDP channel).
  ReportStatus(SERVICE_START_PENDING, NO_ERROR, 30000);
  Decide(kConnected);
  WaitForSingleObject(gModuleReady, INFINITE);
  try {
    bool started = true;
    gModule->ServiceStart(started);
    if (!started) throw EKCError("The service refused to start");
  } catch (const std::exception& e) {
    ServiceStartFailed(gModule->Name(), e.what());
    gExitCode = 1;
    MainLoop->Stop();
    ReportStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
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

std::wstring ProgramFile() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"KVbpacSVC.exe";
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// True when standard error is a console that only this process uses: the
// program was started by a double-click, and its console closes as it ends.
bool OwnConsoleOnly() {
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return true;
  if (GetFileType(err) != FILE_TYPE_CHAR) return false;
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) <= 1;
}

// Tells the one who ran the program by hand how the service is installed.
void SayHowToInstall() {
  std::wstring exe = ProgramFile();
  const size_t slash = exe.find_last_of(L"\\/");
  if (slash != std::wstring::npos) exe = exe.substr(slash + 1);
  const std::string text = kcwin::Narrow(exe) + " is the " + kcwin::Narrow(gServiceName) +
                           " Windows service and runs under the Service Control Manager.\n"
                           "Install it (as administrator) with:  " +
                           kcwin::Narrow(exe) + " /INSTALL\nthen start it with:  sc start " +
                           kcwin::Narrow(gServiceName) + "\nThe installation package does both.";
  std::cerr << text << std::endl;
  if (OwnConsoleOnly())
    MessageBoxW(nullptr, kcwin::Widen(text).c_str(), gServiceName.c_str(), MB_OK | MB_ICONINFORMATION);
}

void Say(bool aSilent, const std::string& aText, bool aError) {
  if (aSilent) {
    if (aError) std::cerr << aText << std::endl;
    return;
  }
  MessageBoxW(nullptr, kcwin::Widen(aText).c_str(), kcwin::Widen(gModule->DisplayName()).c_str(),
              MB_OK | (aError ? MB_ICONERROR : MB_ICONINFORMATION));
}

const wchar_t kEventSources[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// The event source of the service in the Application log, with the program's
// message table as its message file, so that Event Viewer shows our texts.
bool RegisterEventSourceKey(const std::string& aName, const std::string& aProgram, DWORD& aError) {
  const std::wstring key = kEventSources + kcwin::Widen(aName);
  HKEY h = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
  if (rc == ERROR_SUCCESS) {
    const std::wstring file = kcwin::Widen(aProgram);
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    rc = RegSetValueExW(h, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    if (rc == ERROR_SUCCESS)
      rc = RegSetValueExW(h, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof(types));
    RegCloseKey(h);
  }
  aError = static_cast<DWORD>(rc);
  return rc == ERROR_SUCCESS;
}

void RemoveEventSourceKey(const std::string& aName) {
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kEventSources + kcwin::Widen(aName)).c_str());
}

// Restart after the first and second failure in 5 s, after later ones in 60 s;
// the count of failures starts again after a day without one.
bool SetRecoveryActions(SC_HANDLE aService) {
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  return ChangeServiceConfig2W(aService, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) != FALSE;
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
  std::string missing;
  if (!SetRecoveryActions(svc.Get()))
    missing += "\nits recovery actions could not be set: " + kcwin::ErrorText(GetLastError());
  DWORD error = 0;
  if (!RegisterEventSourceKey(aModule.Name(), aModule.ProgramPath(), error))
    missing += "\nits event source could not be registered: " + kcwin::ErrorText(error);
  aModule.ServiceAfterInstall();
  if (!missing.empty()) {
    Say(aSilent, "Service installed, but" + missing, true);
    return 1;
  }
  Say(aSilent, "Service installed successfully", false);
  return 0;
}

// A running service is stopped first, with the waits of the manager's service
// control; one that does not stop is left installed.
int Uninstall(TServiceModule& aModule, bool aSilent) {
  const std::string name = aModule.Name();
  kcwin::TServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  kcwin::TServiceHandle svc(scm ? OpenServiceW(scm.Get(), kcwin::Widen(name).c_str(), DELETE | SERVICE_QUERY_STATUS)
                                : nullptr);
  if (!svc) {
    Say(aSilent, "Service could not be uninstalled: " + kcwin::ErrorText(GetLastError()), true);
    return 1;
  }
  std::string state;
  bool stoppedFirst = false;
  if (SvcStatus("", name, state) != kcSvcStopped) {
    SvcStop("", name);
    if (SvcStatus("", name, state) != kcSvcStopped) {
      Say(aSilent, "Service could not be stopped (" + state + "): it was not uninstalled", true);
      return 1;
    }
    stoppedFirst = true;
  }
  if (!DeleteService(svc.Get())) {
    Say(aSilent, "Service could not be uninstalled: " + kcwin::ErrorText(GetLastError()), true);
    return 1;
  }
  RemoveEventSourceKey(name);
  Say(aSilent, stoppedFirst ? "Service stopped and uninstalled successfully" : "Service uninstalled successfully",
      false);
  return 0;
}

int Run(TServiceModule& aModule) {
  if (gDecision == kUndecided) {
    int exitCode = 0;
    if (!ServiceRunAccepted(aModule.Name(), {}, exitCode)) return exitCode;
  }
  ReportMainLoopErrors(aModule.Name());
  gModule = &aModule;
  SetEvent(gModuleReady);
  MainLoop->Run();
  gDispatcher.join();
  return gExitCode;
}

HANDLE NewEvent(bool aManualReset) {
  const HANDLE h = CreateEventW(nullptr, aManualReset ? TRUE : FALSE, FALSE, nullptr);
  if (!h) throw EKCError("cannot create an event: " + kcwin::ErrorText(GetLastError()));
  return h;
}

}  // namespace

bool ServiceRunAccepted(const std::string& aServiceName, const TServiceSwitches& aSwitches, int& aExitCode) {
  if (aSwitches.Install || aSwitches.Uninstall) return true;
  gServiceName = kcwin::Widen(aServiceName);
  try {
    gStopEvent = NewEvent(true);
    gModuleReady = NewEvent(true);
    gDecided = NewEvent(true);
  } catch (const std::exception& e) {
    ServiceLogError(kcwin::Narrow(gServiceName), e.what());
    aExitCode = 1;
    return false;
  }
  gDispatcher = std::thread([] {
    SERVICE_TABLE_ENTRYW table[] = {{gServiceName.data(), ServiceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return;
    const DWORD error = GetLastError();
    if (gDecision == kUndecided)
      Decide(error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT ? kNotStartedBySCM : kDispatcherFailed, error);
  });
  WaitForSingleObject(gDecided, INFINITE);
  switch (gDecision.load()) {
    case kConnected:
      return true;
    case kNotStartedBySCM:
      gDispatcher.join();
      SayHowToInstall();
      break;
    case kHandlerFailed:
      gDispatcher.detach();  // it never returns; ending the process ends it
      ServiceLogError(kcwin::Narrow(gServiceName),
                      "RegisterServiceCtrlHandlerEx failed: " + kcwin::ErrorText(gDecisionError));
      break;
    default:
      gDispatcher.join();
      ServiceLogError(kcwin::Narrow(gServiceName),
                      "StartServiceCtrlDispatcher failed: " + kcwin::ErrorText(gDecisionError));
      break;
  }
  aExitCode = 1;
  return false;
}

int RunServiceApplication(TServiceModule& aModule, const TServiceSwitches& aSwitches) {
  gModule = &aModule;
  gServiceName = kcwin::Widen(aModule.Name());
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
    ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, KC_EVENT_ERROR, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
  }
  std::cerr << aSource << ": " << aMessage << std::endl;
}
