// Program entry of the label print service.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "KVbpacSVC_main.h"
#include "kcComInit.h"
#include "kcStartup.h"

int main(int argc, char** argv) {
  try {
    TStartup startup;
    const TComInit com;  // the main thread joins the multithreaded apartment
    const std::vector<std::string> args(argv + 1, argv + argc);
    TKVbpacService service;
    return RunServiceApplication(service, ParseServiceSwitches(args));
  } catch (const std::exception& e) {
    ServiceLogError("KVbpacService", e.what());
    return 1;
  }
}
