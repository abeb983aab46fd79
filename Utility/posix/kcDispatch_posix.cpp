// Without COM the label printer SDK is the simulated one, created directly.
#include "kcDispatch.h"

#include "BpacSim.h"

TDispatchPtr PlatformBPACDocument() { return bpacsim::CreateDocument(); }

bool PlatformBPACIsSimulated() { return true; }
