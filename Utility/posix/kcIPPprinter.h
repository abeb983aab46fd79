#pragma once
// A printer reached over IPP with libcups: a CUPS queue, the CUPS default
// destination, or an ipp:// / ipps:// URI (a driverless printer or a printer
// application). It says whether the printer exists and is online, and sends a
// label as one job in a format the printer takes. Every exchange is limited
// in time, so a printer that vanished never holds its caller for long.
//
// The document object behind the printer SDK seam on Linux (CreateIPPDocument)
// answers the adapter's dispatch calls with this printer and SVG templates.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kcDispatch.h"
#include "kcTools.h"

class TSVGLabel;

// The printer could not be asked, or refused a job. The message begins "IPP: ".
class EIPPError : public EDispatchError {
 public:
  using EDispatchError::EDispatchError;
};

inline constexpr std::chrono::milliseconds kIPPTimeLimit{10000};

// What a Get-Printer-Attributes told about the printer.
struct TIPPPrinterFacts {
  std::string Name;  // printer-name
  bool Online = false;
  std::string State;  // printer-state and its reasons, for the log
  std::vector<std::string> Formats;
  int Resolution = 0;  // dpi: printer-resolution-default
  std::vector<int> RasterResolutions;
  std::vector<std::string> RasterTypes;
  bool Colour = false;
  std::vector<std::string> ColourModes;
  std::vector<int> Resolutions;  // printer-resolution-supported
  // media-size-supported: x and y ranges in hundredths of a millimetre (a
  // fixed size has equal bounds).
  struct TSize {
    int XMin, XMax, YMin, YMax;
  };
  std::vector<TSize> MediaSizes;
  std::vector<int> Finishings;
  std::vector<std::string> FinishingTemplates;  // of finishings-col-database
  std::string MediaDefault;
};

// The job's settings chosen from the printer's facts.
struct TIPPJobPlan {
  std::string Format;     // image/pwg-raster, image/png or application/pdf
  std::string RasterType; // for PWG raster
  int DPI = 0;
  bool Colour = false;
  std::string ColourMode;  // empty: not sent
  bool Media = false;      // send the label's size as media-col
  int Finishing = 0;       // 0: none sent
  std::string FinishingTemplate;
  bool SendResolution = false;

  // Raises EIPPError when the printer takes none of the formats.
  static TIPPJobPlan For(const TIPPPrinterFacts& aFacts, double aWidthMM, double aHeightMM, bool aCut);
};

class TIPPPrinter {
 public:
  // aDestination: empty for the CUPS default destination, a CUPS queue name,
  // or an ipp:// or ipps:// URI.
  explicit TIPPPrinter(std::string aDestination, std::chrono::milliseconds aTimeLimit = kIPPTimeLimit);
  ~TIPPPrinter();
  TIPPPrinter(const TIPPPrinter&) = delete;
  TIPPPrinter& operator=(const TIPPPrinter&) = delete;

  const std::string& Destination() const { return zDestination; }
  // Finds the destination and reads its attributes afresh. False when none
  // is configured or there is no such printer; EIPPError when it cannot be asked.
  bool Refresh();
  // The facts of the last successful Refresh.
  const TIPPPrinterFacts& Facts() const { return zFacts; }
  // When the last Refresh ran (the epoch before the first).
  std::chrono::steady_clock::time_point RefreshedAt() const { return zRefreshedAt; }
  // The printer URI a job goes to; empty before Refresh found it.
  const std::string& URI() const { return zURI; }

  // Sends the label as one job of aCopies copies named aJobName; with aCut
  // the label is cut off where the printer offers a cutting finishing (it is
  // logged once when it does not). Returns the job id. EIPPError when the job
  // is refused or the printer cannot be reached.
  int Print(const TSVGLabel& aLabel, const std::string& aJobName, int aCopies, bool aCut);

 private:
  struct TConnection;
  void Connect(const std::string& aHost, int aPort, bool aEncrypt);
  bool Resolve();

  std::string zDestination;
  std::chrono::milliseconds zTimeLimit;
  std::unique_ptr<TConnection> zHttp;
  std::string zURI;
  std::string zResource;
  std::string zWhere;  // host:port, for messages
  TIPPPrinterFacts zFacts;
  bool zFound = false;
  std::chrono::steady_clock::time_point zRefreshedAt{};
};

// The destination named by [KVbpacSVC] Printer= in the programs' shared settings file.
std::string IPPDestinationSetting();

// A document object that answers the printer SDK's dispatch calls with SVG
// templates printed on the IPP printer aDestination.
TDispatchPtr CreateIPPDocument(const std::string& aDestination);
