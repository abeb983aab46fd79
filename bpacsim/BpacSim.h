#pragma once
// The simulated label printer SDK: a document object and its printer object
// that answer the same dispatch ids as the vendor's COM component, configured
// by the INI file named in the environment variable KVBPAC_SIM and writing
// every call to an optional journal (JSON Lines).
//
//   [SDK]       Installed=1|0         0: creating a document fails
//   [Printers]  1=<name>, 2=<name>, … printers in the order reported
//   [Online]    <name>=1|0            a listed printer not named here is online;
//                                     a name that is not listed is offline
//   [Fail]      <call>=<message>      that call raises an error with the message
//   [Delay]     <call>=<milliseconds> that call sleeps so long before it returns
//   [Journal]   File=<path>           one line appended per call
//
// With the variable empty there is one online printer and no journal (on
// Linux the simulator is used only when the variable is set at all). A call
// that raises is journaled first; a dispatch id the object does not know is
// journaled as call "?" and raises "Member not found".

#include <string>
#include <utility>
#include <vector>

#include "kcDispatch.h"

namespace bpacsim {

// Dispatch ids of the document object.
enum TDocumentId : int {
  idOpenLBX = 1,
  idGetPrinter = 4,
  idStartPrint = 14,
  idPrintOut = 15,
  idEndPrint = 16,
  idMediaId = 23,
  idMediaName = 24,
  idSetText = 36,
};

// Dispatch ids of the printer object.
enum TPrinterId : int {
  idGetInstalledPrinters = 1,
  idPrinterMediaId = 5,
  idPrinterMediaName = 6,
  idIsPrinterOnline = 11,
};

// The name of the one printer offered without a configuration file.
inline constexpr const char* DefaultPrinterName = "KV Simulated Printer";

// The simulator's settings, as read from its INI file.
struct TSimConfig {
  bool Installed = true;
  std::vector<std::string> Printers;
  std::vector<std::pair<std::string, bool>> Online;       // printer name, online
  std::vector<std::pair<std::string, std::string>> Fail;  // call name, message
  std::vector<std::pair<std::string, int>> Delay;         // call name, milliseconds
  std::string JournalFile;

  // The settings named by KVBPAC_SIM as the file stands now, or the built-in
  // ones when it is empty or not set. A named file that does not exist reads
  // as an empty one. The last file read is remembered and not parsed again while its size
  // and modification time stay the same (and that time is not within the
  // last two seconds).
  static TSimConfig FromEnvironment();
  static TSimConfig FromFile(const std::string& aPath);
};

// Creates a document with the settings named by KVBPAC_SIM (FromEnvironment).
// Raises EDispatchError("Class not registered") when Installed=0.
TDispatchPtr CreateDocument();
TDispatchPtr CreateDocument(const TSimConfig& aConfig);

// One journal line for a call, without the line end:
// {"call":"SetText","dispid":36,"args":[0,"ABC\r\n"]}
std::string JournalLine(const std::string& aCall, int aDispId, const std::vector<TVariant>& aArgs);

}  // namespace bpacsim
