#include "kcBrotherBPAC.h"

#include "kcLists.h"
#include "kcLog.h"

namespace {

// Dispatch ids of the SDK's document object …
constexpr int dispOpenLBX = 1;
constexpr int dispGetPrinter = 4;
constexpr int dispStartPrint = 14;
constexpr int dispPrintOut = 15;
constexpr int dispEndPrint = 16;
constexpr int dispMediaId = 23;
constexpr int dispMediaName = 24;
constexpr int dispSetText = 36;
// … and of its printer object.
constexpr int dispGetInstalledPrinters = 1;
constexpr int dispPrinterMediaId = 5;
constexpr int dispPrinterMediaName = 6;
constexpr int dispIsPrinterOnline = 11;

// Print options: cut the label off after printing, or leave it on the tape.
constexpr int32_t optAutoCut = 1;
constexpr int32_t optNoCut = 0x10000000;

void Trace(const std::string& aMsg) {
  if (Logger) Logger->Trace(aMsg);
}

// A step of the print sequence; only an explicit "false" from the SDK counts
// as a refusal (a result it does not give is not judged).
void Run(const TDispatchPtr& aDoc, const char* aName, int aDispId, const std::vector<TVariant>& aArgs) {
  Trace(std::string("BPAC : ") + aName);
  const TVariant result = aDoc->Invoke(aDispId, TInvokeKind::Method, aArgs);
  if (result.Kind() == TVariant::TKind::Bool && !result.AsBool())
    throw EBPACError(std::string("BPAC : ") + aName + " failed");
}

}  // namespace

TBrotherBPAC::TBrotherBPAC() {
  try {
    zBPAC = CreateBPACDocument();
    if (zBPAC) {
      const TVariant names = Printer()->Invoke(dispGetInstalledPrinters, TInvokeKind::Method, {});
      for (const TVariant& name : names.AsArray()) zPrtList.push_back(name.AsString());
    }
    zInstalled = !zPrtList.empty();
    zPRT.clear();
    if (!zPrtList.empty()) zPRT = zPrtList.front();
  } catch (...) {
    // No SDK, no usable answer: the adapter is simply not installed.
    zInstalled = false;
  }
}

TBrotherBPAC::~TBrotherBPAC() = default;

TDispatchPtr TBrotherBPAC::Printer() {
  return zBPAC->Invoke(dispGetPrinter, TInvokeKind::PropertyGet, {}).AsObject();
}

int TBrotherBPAC::PrinterInfo(std::vector<std::string>& aInfo) {
  TTraceScope scope("PrinterInfo");
  aInfo.push_back("Printer : " + zPRT);
  aInfo.push_back(Online() ? "Online  : YES" : "Online  : NO");
  aInfo.push_back("-----------------------");
  Trace("info ...\r" + LinesText(aInfo));
  return 0;
}

int TBrotherBPAC::PrintLabel(const std::string& aLBX, bool aAutoCut, const std::vector<std::string>& aLines,
                             std::string& Msg) {
  TTraceScope scope("PrintBPAClabel");
  Trace("Checking if bPAC support installed ...");
  if (!zInstalled) {
    Msg = "BPAC printer : NOT installed";
    return bpacNotInstalled;
  }
  Trace("Checking if the bPAC printer is ONLINE ...");
  if (!Online()) {
    Msg = "BPAC printer : NOT online";
    return bpacNotOnline;
  }
  Trace("Checking if there is somethng to print ...");
  if (aLines.empty()) {
    Msg = "Nothing to print";
    return bpacNothingToPrint;
  }
  Trace("Sending to printer ...");
  Trace("LBX : " + aLBX);
  const std::string text = LinesText(aLines);
  Run(zBPAC, "OpenLBX", dispOpenLBX, {aLBX});
  Run(zBPAC, "SetText", dispSetText, {int32_t{0}, text});
  const int32_t option = aAutoCut ? optAutoCut : optNoCut;
  Run(zBPAC, "StartPrint", dispStartPrint, {"KV_Label", option});
  Run(zBPAC, "PrintOut", dispPrintOut, {int32_t{1}, option});
  Run(zBPAC, "EndPrint", dispEndPrint, {});
  Msg = "Label sent to printer";
  return bpacLabelSent;
}

std::string TBrotherBPAC::StatusMsg() const { return "BPAC not found"; }

bool TBrotherBPAC::Online() {
  if (!zBPAC) return false;
  return Printer()->Invoke(dispIsPrinterOnline, TInvokeKind::Method, {zPRT}).AsBool();
}

std::string TBrotherBPAC::MediaName() {
  if (!zBPAC) return {};
  const std::string name = zBPAC->Invoke(dispMediaName, TInvokeKind::Method, {}).AsString();
  const int32_t id = zBPAC->Invoke(dispMediaId, TInvokeKind::Method, {}).AsInt();
  return name + " : " + std::to_string(id);
}

std::string TBrotherBPAC::LBXMediaName() {
  if (!zBPAC) return {};
  const std::string name = Printer()->Invoke(dispPrinterMediaName, TInvokeKind::Method, {}).AsString();
  const int32_t id = Printer()->Invoke(dispPrinterMediaId, TInvokeKind::Method, {}).AsInt();
  return name + " : " + std::to_string(id);
}
