#include "ServiceHost.h"

#include "kcLog.h"
#include "kcMainLoop.h"
#include "kcTools.h"

TServiceSwitches ParseServiceSwitches(const std::vector<std::string>& aArgs) {
  TServiceSwitches s;
  for (const std::string& arg : aArgs) {
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) continue;
    const std::string name = UpperCase(arg.substr(1));
    if (name == "INSTALL")
      s.Install = true;
    else if (name == "UNINSTALL")
      s.Uninstall = true;
    else if (name == "SILENT")
      s.Silent = true;
  }
  return s;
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
    if (Logger) Logger->Log(text);
  } catch (const std::exception&) {
    // The event log below still receives it.
  }
  ServiceLogError(aSource, text);
}
