// COM for the calling thread in the multithreaded apartment. A failed call,
// such as RPC_E_CHANGED_MODE on a thread that already chose a single-threaded
// apartment, must not be balanced by CoUninitialize.
#include "kcComInit.h"

#include "WinSupport.h"

#include <objbase.h>

TComInit::TComInit() : zInitialized(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}

TComInit::~TComInit() {
  if (zInitialized) CoUninitialize();
}
