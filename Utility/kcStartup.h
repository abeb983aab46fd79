#pragma once
// The start-up object: creates the process-wide objects in their fixed order
// (random seed, Base64Coder, XMLLock, Clock, SysInfo, AppInfo, Logger) and
// frees them in reverse. Both programs and the test executables make one.

#include <memory>
#include <shared_mutex>

class TStartup {
 public:
  TStartup();
  ~TStartup();
  TStartup(const TStartup&) = delete;
  TStartup& operator=(const TStartup&) = delete;

 private:
  // Members are destroyed in reverse order of declaration: keep the order above.
  std::unique_ptr<std::shared_mutex> zXMLLock;
};
