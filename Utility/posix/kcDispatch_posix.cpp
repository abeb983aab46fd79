// On Linux the label printer SDK's document is our own: SVG templates printed
// over IPP, or the simulated SDK when KVBPAC_SIM asks for it (tests and
// development; an empty value gives the simulator's built-in printer).
#include "kcDispatch.h"

#include "BpacSim.h"
#include "kcIPPprinter.h"

TDispatchPtr PlatformBPACDocument() {
  if (PlatformBPACIsSimulated()) return bpacsim::CreateDocument();
  return CreateIPPDocument(IPPDestinationSetting());
}

bool PlatformBPACIsSimulated() { return GetEnvVar("KVBPAC_SIM").has_value(); }

std::string PlatformTemplateExtension() { return PlatformBPACIsSimulated() ? ".lbx" : ".svg"; }
