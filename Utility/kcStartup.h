#pragma once
// The start-up object: creates the process-wide objects in their fixed order
// (random seed, Base64Coder, XMLLock, MainLoop, Clock, SysInfo, AppInfo,
// Logger) and frees them in reverse. Both programs and the test executables
// make one.

#include <memory>

class TBase64;
class TLogger;
class TMainLoop;

class TStartup {
 public:
  TStartup();
  ~TStartup();
  TStartup(const TStartup&) = delete;
  TStartup& operator=(const TStartup&) = delete;

 private:
  std::unique_ptr<TBase64> zBase64Coder;
  std::unique_ptr<TMainLoop> zMainLoop;
  std::unique_ptr<TLogger> zLogger;
};
