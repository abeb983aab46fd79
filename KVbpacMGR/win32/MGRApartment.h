#pragma once
// COM for the manager's window thread, held for a scope: a single-threaded
// apartment, as a thread that owns windows should be. An apartment-threaded
// printer SDK then lives on this thread instead of behind a proxy in a host
// apartment, and the thread keeps serving its messages while COM calls wait.

#include <objbase.h>

#include "win32/WinSupport.h"

class TWindowApartment {
 public:
  TWindowApartment()
      : zInitialized(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  // Balances the initialisation only when it succeeded.
  ~TWindowApartment() {
    if (zInitialized) CoUninitialize();
  }
  TWindowApartment(const TWindowApartment&) = delete;
  TWindowApartment& operator=(const TWindowApartment&) = delete;

  bool Initialized() const { return zInitialized; }

 private:
  bool zInitialized = false;
};
