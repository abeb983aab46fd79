#pragma once
// The start-up object: creates the process-wide objects in their fixed order
// (random seed, Base64Coder, XMLLock, MainLoop, Clock, SysInfo, AppInfo,
// Logger) and frees them in reverse. Both programs and the test executables
// make one.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class TStartup {
 public:
  TStartup();
  ~TStartup();
  TStartup(const TStartup&) = delete;
  TStartup& operator=(const TStartup&) = delete;

 private:
  // False when the settings file switches the external address lookup off.
  static bool ExternalLookupSetting();

  // Creates one process-wide object, publishes it through aGlobal, and
  // remembers how to take it down again.
  template <typename T, typename... TArgs>
  void Create(T*& aGlobal, TArgs&&... aArgs) {
    auto object = std::make_shared<T>(std::forward<TArgs>(aArgs)...);
    aGlobal = object.get();
    zTeardown.push_back([&aGlobal, object]() mutable {
      aGlobal = nullptr;
      object.reset();
    });
  }

  std::vector<std::function<void()>> zTeardown;  // run last to first
};
