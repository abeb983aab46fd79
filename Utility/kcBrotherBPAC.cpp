/*
 * Creates one printer SDK document at construction, lists the installed printers and takes the
 * first one as the printer used; the adapter counts as installed only when that list is not empty.
 * PrintLabel makes three checks in turn (installed, online, lines to print), returns the matching
 * result code for the first one that fails, and otherwise runs the five print steps through Run.
 * Online and LBXMediaName reach the printer object through Printer, which fetches it from the
 * document again on each call. MediaName asks the document itself.
 */
#include "kcBrotherBPAC.h"

#include "kcBPACDispatchIds.h"
#include "kcLists.h"
#include "kcLog.h"

namespace {

using namespace bpacid;

void Trace(const std::string& aMsg) {
  if (Logger) Logger->Trace(aMsg);
}

// A step of the print sequence; only an explicit "false" from the SDK counts
// as a refusal (a result it does not give is not judged).
void Run(const TDispatchPtr& aDoc, const char* aName, int aDispId, const std::vector<TVariant>& aArgs) {
  Trace(std::string("BPAC : ") + aName);
  const TVariant result = aDoc->Invoke(aDispId, TInvokeKind::Method, aArgs);
  // Only a Boolean false counts as a refusal; a result of any other kind, or none, lets the
  // sequence go on.
  if (result.Kind() == TVariant::TKind::Bool && !result.AsBool())
    throw EBPACError(std::string("BPAC : ") + aName + " failed");
}

}  // namespace

TBrotherBPAC::TBrotherBPAC() {
  try {
    zBPAC = CreateBPACDocument();
    if (zBPAC) {
      // If this call or the array conversion throws, the catch leaves zPRT empty and zInstalled
      // false.
      const TVariant names = Printer()->Invoke(idGetInstalledPrinters, TInvokeKind::Method, {});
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
  return zBPAC->Invoke(idGetPrinter, TInvokeKind::PropertyGet, {}).AsObject();
}

int TBrotherBPAC::PrinterInfo(std::vector<std::string>& aInfo) {
  TTraceScope scope("PrinterInfo");
  aInfo.push_back("Printer : " + zPRT);
  aInfo.push_back(Online() ? "Online  : YES" : "Online  : NO");
  aInfo.push_back("-----------------------");
  // The trace holds every line in aInfo, including any lines the caller put there before.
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
  // A step that throws skips every later step, EndPrint included, and Msg is left unchanged.
  Run(zBPAC, "OpenLBX", idOpenLBX, {aLBX});
  Run(zBPAC, "SetText", idSetText, {int32_t{0}, text});
  // The same cut option goes to both StartPrint and PrintOut; PrintOut asks for one copy.
  const int32_t option = aAutoCut ? kOptionAutoCut : kOptionNoCut;
  Run(zBPAC, "StartPrint", idStartPrint, {"KV_Label", option});
  Run(zBPAC, "PrintOut", idPrintOut, {int32_t{1}, option});
  Run(zBPAC, "EndPrint", idEndPrint, {});
  Msg = "Label sent to printer";
  return bpacLabelSent;
}

std::string TBrotherBPAC::StatusMsg() const { return "BPAC not found"; }

bool TBrotherBPAC::Online() {
  if (!zBPAC) return false;
  // The printer is named by zPRT, which is empty when no printer was listed.
  return Printer()->Invoke(idIsPrinterOnline, TInvokeKind::Method, {zPRT}).AsBool();
}

std::string TBrotherBPAC::MediaName() {
  if (!zBPAC) return {};
  const std::string name = zBPAC->Invoke(idMediaName, TInvokeKind::Method, {}).AsString();
  const int32_t id = zBPAC->Invoke(idMediaId, TInvokeKind::Method, {}).AsInt();
  return name + " : " + std::to_string(id);
}

std::string TBrotherBPAC::LBXMediaName() {
  if (!zBPAC) return {};
  const std::string name = Printer()->Invoke(idPrinterMediaName, TInvokeKind::Method, {}).AsString();
  const int32_t id = Printer()->Invoke(idPrinterMediaId, TInvokeKind::Method, {}).AsInt();
  return name + " : " + std::to_string(id);
}
