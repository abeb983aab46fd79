#pragma once
// The service framework: runs a service module under the platform's service
// manager (the Windows SCM; on Linux a foreground daemon that systemd can
// supervise), installs and uninstalls it, and reports errors to the system log.
//
// Threads: the module is created and destroyed on the main thread, which runs
// the main loop; start, stop and shutdown run on a service thread of their own.

#include <string>
#include <vector>

class TServiceModule {
 public:
  virtual ~TServiceModule() = default;

  virtual std::string Name() const = 0;  // the service name
  virtual std::string DisplayName() const = 0;
  virtual std::string Description() const = 0;  // installed with the service
  virtual std::string ProgramPath() const = 0;  // the program file that runs the service

  virtual void ServiceAfterInstall() = 0;
  // aStarted/aStopped start out true; a handler may refuse by setting false.
  // An error raised by ServiceStart fails the start.
  virtual void ServiceStart(bool& aStarted) = 0;
  virtual void ServiceStop(bool& aStopped) = 0;
  virtual void ServiceShutdown() = 0;
};

struct TServiceSwitches {
  bool Install = false;
  bool Uninstall = false;
  bool Silent = false;
  bool Help = false;    // HELP, H or ?, also as "--help"
  std::string Unknown;  // the first argument that is none of these
};

// Reads INSTALL, UNINSTALL, SILENT and HELP (H, ?), each with a leading "/"
// or "-" ("--" too), in any letter case. Any other argument is kept in Unknown.
TServiceSwitches ParseServiceSwitches(const std::vector<std::string>& aArgs);

// What the program accepts on its command line, for aProgram (its file name).
std::string ServiceUsage(const std::string& aProgram);

// Decides, before the service module named aServiceName is created, whether
// this run goes on. A run without INSTALL or UNINSTALL that the platform's
// service manager did not start (the Windows program run by hand) says how to
// install the service and gives false with the exit code in aExitCode, so that
// the module, whose creation recreates the log and completes the settings, is
// never created. Always true on Linux, where the service runs in the foreground.
bool ServiceRunAccepted(const std::string& aServiceName, const TServiceSwitches& aSwitches, int& aExitCode);

// Installs or uninstalls the service as the switches ask, or else runs it until
// it is stopped. Returns the process exit code.
int RunServiceApplication(TServiceModule& aModule, const TServiceSwitches& aSwitches);

// Stores the service's description where the service manager keeps it (the
// registry value "Description" of the service key on Windows; on Linux the
// unit file already carries it). False when the service's key cannot be opened.
bool WriteServiceDescription(const std::string& aServiceName, const std::string& aDescription);

// Sends errors that escape the main loop's handlers to the system event log;
// the main loop goes on.
void ReportMainLoopErrors(const std::string& aSource);

// Writes an error to the system event log (syslog and standard error on Linux).
void ServiceLogError(const std::string& aSource, const std::string& aMessage);

// A start that failed: its reason goes to the service's log as well as to the
// system event log, so that it survives where the administrator looks first.
void ServiceStartFailed(const std::string& aSource, const std::string& aReason);
