/*
 * Holds the platform-independent parts of the service framework: command-line switch parsing, the
 * usage text, and routing of main-loop errors and start failures to the logs.
 */
#include "ServiceHost.h"

#include "kcLog.h"
#include "kcMainLoop.h"
#include "kcTools.h"

TServiceSwitches ParseServiceSwitches(const std::vector<std::string>& aArgs) {
  TServiceSwitches s;
  for (const std::string& arg : aArgs) {
    std::string name;
    if (arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-'))
      name = UpperCase(arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1));
    if (name == "INSTALL")
      s.Install = true;
    else if (name == "UNINSTALL")
      s.Uninstall = true;
    else if (name == "SILENT")
      s.Silent = true;
    else if (name == "HELP" || name == "H" || name == "?")
      s.Help = true;
    else if (s.Unknown.empty())
      s.Unknown = arg.empty() ? "\"\"" : arg;
  }
  return s;
}

std::string ServiceUsage(const std::string& aProgram) {
  return "Usage: " + aProgram +
         " [-install | -uninstall] [-silent]\n"
         "  (no switch)  run the service (as the system's service manager starts it)\n"
         "  -install     install the service; -silent: no messages\n"
         "  -uninstall   uninstall the service; -silent: no messages\n"
         "  -help        show this text\n"
         "Switches begin with - or /, in any letter case.\n";
}

void ReportMainLoopErrors(const std::string& aSource) {
  MainLoop->SetOnError([aSource](std::exception_ptr aError) {
    try {
      std::rethrow_exception(aError);
    } catch (const std::exception& e) {
      ServiceLogError(aSource, e.what());
    } catch (...) {
      ServiceLogError(aSource, "Unknown error");
    }
  });
}

void ServiceStartFailed(const std::string& aSource, const std::string& aReason) {
  const std::string text = "Service failed on start: " + aReason;
  try {
    // Logger may not exist yet, and a log that throws is ignored so the event-log call below still
    // runs.
    if (Logger) Logger->Log(text);
  } catch (const std::exception&) {
    // The event log below still receives it.
  }
  ServiceLogError(aSource, text);
}
