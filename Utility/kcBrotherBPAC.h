#pragma once
// The label printer adapter: one document object of the printer SDK, created
// for one job (an info request, a label) on a thread that has COM
// initialised, used there and freed there. It says whether printing is
// possible at all, which printer is used and whether it is online, and prints
// one template with text lines.

#include <string>
#include <vector>

#include "kcDispatch.h"
#include "kcTools.h"

// The SDK refused a step of the print sequence.
class EBPACError : public EKCError {
 public:
  using EKCError::EKCError;
};

// Result codes of TBrotherBPAC::PrintLabel (2 belongs to the service: no template file).
enum TBPACResult : int {
  bpacLabelSent = 1,
  bpacNothingToPrint = 3,
  bpacNotOnline = 4,
  bpacNotInstalled = 5,
};

class TBrotherBPAC {
 public:
  // Never raises: without an SDK or a printer the adapter is "not installed".
  TBrotherBPAC();
  ~TBrotherBPAC();
  TBrotherBPAC(const TBrotherBPAC&) = delete;
  TBrotherBPAC& operator=(const TBrotherBPAC&) = delete;

  // Appends three lines (printer, online state, separator) and returns 0.
  int PrinterInfo(std::vector<std::string>& aInfo);

  // Prints aLines into the first text object of the template aLBX (a full
  // path) as one job of one copy, cut off afterwards when aAutoCut. Returns a
  // TBPACResult and sets Msg to its text. Errors of the SDK pass to the
  // caller, and so does a step the SDK refuses (EBPACError).
  int PrintLabel(const std::string& aLBX, bool aAutoCut, const std::vector<std::string>& aLines, std::string& Msg);

  std::string StatusMsg() const;

  // True when an SDK and at least one printer were found at construction.
  bool Installed() const { return zInstalled; }
  // Asked of the SDK afresh on every call.
  bool Online();
  // "<media name> : <media id>" of the open template / of the printer's
  // loaded media; empty without an SDK.
  std::string MediaName();
  std::string LBXMediaName();
  // Every printer the SDK reported, in its order; the first is the one used.
  const std::vector<std::string>& PrtList() const { return zPrtList; }

 private:
  TDispatchPtr Printer();

  TDispatchPtr zBPAC;
  std::string zPRT;
  bool zInstalled = false;
  std::vector<std::string> zPrtList;
};
