// Program entry of the label print service.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "KVbpacSVC_main.h"
#include "kcComInit.h"
#include "kcStartup.h"

namespace {
const char kServiceName[] = "KVbpacService";  // TKVbpacService::Name()
}

int main(int argc, char** argv) {
  try {
    const TServiceSwitches switches = ParseServiceSwitches(std::vector<std::string>(argv + 1, argv + argc));
    int exitCode = 0;
    if (!ServiceRunAccepted(kServiceName, switches, exitCode)) return exitCode;  // before anything touches a file
    TStartup startup;
    const TComInit com;  // the main thread joins the multithreaded apartment
    TKVbpacService service;
    return RunServiceApplication(service, switches);
  } catch (const std::exception& e) {
    ServiceLogError(kServiceName, e.what());
    return 1;
  }
}
