// Program entry of the label print service.
#include <exception>
#include <filesystem>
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
    // A typo or a question starts nothing.
    const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "KVbpacSVC";
    if (!switches.Unknown.empty()) {
      std::cerr << program << ": unknown switch " << switches.Unknown << "\n" << ServiceUsage(program);
      return 2;
    }
    if (switches.Help) {
      std::cout << ServiceUsage(program);
      return 0;
    }
    int exitCode = 0;
    if (!ServiceRunAccepted(kServiceName, switches, exitCode)) return exitCode;  // before anything touches a file
    TStartup startup;
    const TComInit com;  // the main thread joins the multithreaded apartment
    TKVbpacService service(switches.Install || switches.Uninstall ? TKVbpacService::TRunMode::InstallOnly
                                                                  : TKVbpacService::TRunMode::Serve);
    return RunServiceApplication(service, switches);
  } catch (const std::exception& e) {
    ServiceLogError(kServiceName, e.what());
    return 1;
  }
}
