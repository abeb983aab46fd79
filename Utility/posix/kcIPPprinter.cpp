#include "kcIPPprinter.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "kcApplicationInfo.h"
#include "kcINI.h"
#include "kcLog.h"
#include "kcSVGLabel.h"

namespace {

using TClock = std::chrono::steady_clock;

// Whole seconds print as seconds, anything else as milliseconds: 5000 gives "5 s", 1500 gives
// "1500 ms".
std::string Seconds(std::chrono::milliseconds aTime) {
  const auto ms = aTime.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// printer-state-reasons that mean the printer cannot print now, beside every
// reason that carries the suffix "-error".
bool IsErrorReason(const std::string& aReason) {
  static const char* const kErrors[] = {
      "offline",          "media-empty",        "media-jam",          "media-needed",     "door-open",
      "cover-open",       "interlock-open",     "paused",             "shutdown",         "toner-empty",
      "marker-supply-empty", "input-tray-missing", "output-tray-missing", "output-area-full", "spool-area-full",
      "fuser-over-temp",  "fuser-under-temp",   "timed-out",          "stopped-partly",   "media-low-error"};
  // The size test comes first, so size() - n cannot wrap round for a reason shorter than the
  // suffix.
  auto endsWith = [&](const char* aSuffix) {
    const size_t n = std::strlen(aSuffix);
    return aReason.size() >= n && aReason.compare(aReason.size() - n, n, aSuffix) == 0;
  };
  // Suffixes decide before the list: "media-jam-error" counts, while "toner-low-warning" and any
  // "-report" reason never do.
  if (endsWith("-error")) return true;
  if (endsWith("-warning") || endsWith("-report")) return false;
  for (const char* e : kErrors)
    if (aReason == e) return true;
  return false;
}

// A null attribute gives an empty list, and values that hold no string are skipped.
std::vector<std::string> Strings(ipp_attribute_t* aAttr) {
  std::vector<std::string> out;
  for (int i = 0; aAttr && i < ippGetCount(aAttr); ++i)
    if (const char* s = ippGetString(aAttr, i, nullptr)) out.emplace_back(s);
  return out;
}

// Only the x resolution is used. Per-centimetre values become dpi by multiplying by 2.54 and
// rounding: 118 dots/cm gives 299.72 + 0.5, so 300.
int Dpi(ipp_attribute_t* aAttr, int aElement) {
  ipp_res_t units;
  int y = 0;
  const int x = ippGetResolution(aAttr, aElement, &y, &units);
  return units == IPP_RES_PER_CM ? static_cast<int>(x * 2.54 + 0.5) : x;
}

// The list stays empty unless the attribute really holds resolution values.
std::vector<int> Resolutions(ipp_attribute_t* aAttr) {
  std::vector<int> out;
  for (int i = 0; aAttr && ippGetValueTag(aAttr) == IPP_TAG_RESOLUTION && i < ippGetCount(aAttr); ++i)
    out.push_back(Dpi(aAttr, i));
  return out;
}

// One dimension of a media-size collection: a number or a range.
bool Dimension(ipp_t* aSize, const char* aName, int& aMin, int& aMax) {
  // IPP_TAG_ZERO accepts any value tag. A range gives both bounds, a single integer gives equal
  // bounds, and any other tag returns false so the caller drops that size.
  ipp_attribute_t* a = ippFindAttribute(aSize, aName, IPP_TAG_ZERO);
  if (!a) return false;
  if (ippGetValueTag(a) == IPP_TAG_RANGE) {
    aMin = ippGetRange(a, 0, &aMax);
    return true;
  }
  if (ippGetValueTag(a) != IPP_TAG_INTEGER) return false;
  aMin = aMax = ippGetInteger(a, 0);
  return true;
}

// Every attribute is optional; one that is missing leaves the field at its default. Online needs
// state idle or processing, acceptance of jobs and no error reason among printer-state-reasons.
TIPPPrinterFacts ReadFacts(ipp_t* aResponse) {
  TIPPPrinterFacts f;
  ipp_attribute_t* a;
  if ((a = ippFindAttribute(aResponse, "printer-name", IPP_TAG_NAME))) f.Name = ippGetString(a, 0, nullptr);
  // State 0 stands for a missing printer-state and is shown as "unknown", e.g. "unknown, not
  // accepting jobs".
  const int state = (a = ippFindAttribute(aResponse, "printer-state", IPP_TAG_ENUM)) ? ippGetInteger(a, 0) : 0;
  const bool accepting =
      (a = ippFindAttribute(aResponse, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)) && ippGetBoolean(a, 0);
  const std::vector<std::string> reasons =
      Strings(ippFindAttribute(aResponse, "printer-state-reasons", IPP_TAG_KEYWORD));
  bool troubled = false;
  for (const std::string& r : reasons) troubled = troubled || IsErrorReason(r);
  f.Online = (state == IPP_PSTATE_IDLE || state == IPP_PSTATE_PROCESSING) && accepting && !troubled;
  f.State = std::string(state ? ippEnumString("printer-state", state) : "unknown") +
            (accepting ? ", accepting jobs" : ", not accepting jobs");
  for (const std::string& r : reasons) f.State += ", " + r;
  f.Formats = Strings(ippFindAttribute(aResponse, "document-format-supported", IPP_TAG_MIMETYPE));
  if ((a = ippFindAttribute(aResponse, "printer-resolution-default", IPP_TAG_RESOLUTION))) f.Resolution = Dpi(a, 0);
  f.Resolutions = Resolutions(ippFindAttribute(aResponse, "printer-resolution-supported", IPP_TAG_RESOLUTION));
  f.RasterResolutions =
      Resolutions(ippFindAttribute(aResponse, "pwg-raster-document-resolution-supported", IPP_TAG_RESOLUTION));
  f.RasterTypes = Strings(ippFindAttribute(aResponse, "pwg-raster-document-type-supported", IPP_TAG_KEYWORD));
  f.Colour = (a = ippFindAttribute(aResponse, "color-supported", IPP_TAG_BOOLEAN)) && ippGetBoolean(a, 0);
  f.ColourModes = Strings(ippFindAttribute(aResponse, "print-color-mode-supported", IPP_TAG_KEYWORD));
  // A media size enters MediaSizes only when both its x and y dimension can be read.
  if ((a = ippFindAttribute(aResponse, "media-size-supported", IPP_TAG_BEGIN_COLLECTION)))
    for (int i = 0; i < ippGetCount(a); ++i) {
      TIPPPrinterFacts::TSize s{};
      ipp_t* size = ippGetCollection(a, i);
      if (Dimension(size, "x-dimension", s.XMin, s.XMax) && Dimension(size, "y-dimension", s.YMin, s.YMax))
        f.MediaSizes.push_back(s);
    }
  if ((a = ippFindAttribute(aResponse, "finishings-supported", IPP_TAG_ENUM)))
    for (int i = 0; i < ippGetCount(a); ++i) f.Finishings.push_back(ippGetInteger(a, i));
  // Templates come from each finishings-col-database collection that names one; the others are
  // skipped.
  if ((a = ippFindAttribute(aResponse, "finishings-col-database", IPP_TAG_BEGIN_COLLECTION)))
    for (int i = 0; i < ippGetCount(a); ++i)
      if (ipp_attribute_t* t = ippFindAttribute(ippGetCollection(a, i), "finishing-template", IPP_TAG_ZERO))
        if (const char* s = ippGetString(t, 0, nullptr)) f.FinishingTemplates.emplace_back(s);
  if ((a = ippFindAttribute(aResponse, "media-default", IPP_TAG_ZERO)))
    if (const char* s = ippGetString(a, 0, nullptr)) f.MediaDefault = s;
  return f;
}

bool Has(const std::vector<std::string>& aList, const std::string& aValue) {
  return std::find(aList.begin(), aList.end(), aValue) != aList.end();
}

// Destinations whose missing cutting finishing was logged already.
std::mutex CutLogLock;
std::set<std::string> CutLogged;

// Lets unique_ptr release libcups messages with ippDelete.
struct TIppFree {
  void operator()(ipp_t* aIpp) const { ippDelete(aIpp); }
};
using TIppPtr = std::unique_ptr<ipp_t, TIppFree>;

// The status name, plus a non-empty status-message in parentheses.
std::string StatusText(ipp_t* aResponse) {
  const ipp_status_t status = ippGetStatusCode(aResponse);
  std::string text = std::string("IPP: ") + ippErrorString(status);
  ipp_attribute_t* m = ippFindAttribute(aResponse, "status-message", IPP_TAG_TEXT);
  if (m && ippGetString(m, 0, nullptr) && *ippGetString(m, 0, nullptr))
    text += std::string(" (") + ippGetString(m, 0, nullptr) + ")";
  return text;
}

}  // namespace

// One HTTP connection with a deadline per exchange: libcups asks the timeout
// callback every second while it waits, and gives up once the deadline passed.
struct TIPPPrinter::TConnection {
  // Owned by the connection and closed by its destructor.
  http_t* Http = nullptr;
  TClock::time_point Deadline;

  ~TConnection() {
    if (Http) httpClose(Http);
  }
  // Registered with aSelf pointing at this connection; libcups keeps waiting while this returns
  // nonzero.
  static int StillWaiting(http_t*, void* aSelf) { return TClock::now() < static_cast<TConnection*>(aSelf)->Deadline; }
  // Each exchange must call Start first, else it inherits a deadline that an earlier exchange may
  // already have passed.
  void Start(std::chrono::milliseconds aLimit) { Deadline = TClock::now() + aLimit; }
  bool Expired() const { return TClock::now() >= Deadline; }
};

// The time limit serves both as the connect timeout and as the deadline of each later exchange.
TIPPPrinter::TIPPPrinter(std::string aDestination, std::chrono::milliseconds aTimeLimit)
    : zDestination(Trim(aDestination)), zTimeLimit(aTimeLimit) {}

TIPPPrinter::~TIPPPrinter() = default;

void TIPPPrinter::Connect(const std::string& aHost, int aPort, bool aEncrypt) {
  // zWhere names the printer in messages. A host that starts with '/' is a local socket path, so
  // no port is added.
  zWhere = aHost[0] == '/' ? aHost : aHost + ":" + std::to_string(aPort);
  http_addrlist_t* addresses = httpAddrGetList(aHost.c_str(), AF_UNSPEC, std::to_string(aPort).c_str());
  if (!addresses) throw EIPPError("IPP: cannot find the printer's host " + aHost);
  auto conn = std::make_unique<TConnection>();
  const TClock::time_point start = TClock::now();
  conn->Http = httpConnect2(aHost.c_str(), aPort, addresses, AF_UNSPEC,
                            aEncrypt ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED, 1,
                            static_cast<int>(zTimeLimit.count()), nullptr);
  httpAddrFreeList(addresses);  // the connection keeps a copy
  if (!conn->Http) {
    // libcups closes what it tried before it returns, so errno tells no more.
    const bool late = TClock::now() - start >= zTimeLimit - std::chrono::milliseconds(100);
    throw EIPPError("IPP: cannot connect to " + zWhere + ": " +
                    (late ? "no answer within " + Seconds(zTimeLimit) : std::string("the connection was refused")));
  }
  httpSetTimeout(conn->Http, 1.0, &TConnection::StillWaiting, conn.get());
  // A previous connection is replaced only once the new one stands.
  zHttp = std::move(conn);
}

// Finds the printer URI: given, or the CUPS queue (the default one when no
// name is given) as the CUPS scheduler knows it. False when there is none.
bool TIPPPrinter::Resolve() {
  // After a failed exchange zHttp is reset, so the next call resolves the destination again from
  // scratch.
  if (!zURI.empty() && zHttp) return true;
  zURI.clear();
  zHttp.reset();
  std::string uri;
  const std::string lower = LowerCase(zDestination);
  // rfind at position 0 tests for a prefix; the lower-cased copy makes the scheme
  // case-insensitive.
  const bool isUri = lower.rfind("ipp://", 0) == 0 || lower.rfind("ipps://", 0) == 0;
  if (!isUri && zDestination.find("://") != std::string::npos)
    throw EIPPError("IPP: the printer " + zDestination + " is neither a CUPS queue nor an ipp:// or ipps:// URI");
  if (!isUri) {
    // The scheduler: without one there is no default destination, and no queue.
    const std::string server = cupsServer();
    try {
      Connect(server, ippPort(), false);
    } catch (const EIPPError&) {
      // With no name the caller wanted the CUPS default, and an unreachable scheduler means there
      // is none; a named queue passes the error on.
      if (zDestination.empty()) return false;
      throw;
    }
    zHttp->Start(zTimeLimit);
    // A null name asks the scheduler for its default destination.
    cups_dest_t* dest = cupsGetNamedDest(zHttp->Http, zDestination.empty() ? nullptr : zDestination.c_str(), nullptr);
    if (!dest) {
      // A null answer is a timeout when the deadline passed, else an unknown queue.
      if (zHttp->Expired()) throw EIPPError("IPP: the CUPS scheduler at " + zWhere + " did not answer within " +
                                            Seconds(zTimeLimit));
      return false;
    }
    const char* given = cupsGetOption("printer-uri-supported", dest->num_options, dest->options);
    // When the scheduler names no URI, one is built from the queue name on the local scheduler.
    uri = given ? given : "ipp://localhost/printers/" + std::string(dest->name);
    cupsFreeDests(1, dest);
  } else {
    uri = zDestination;
  }
  // httpSeparateURI fills these fixed buffers; any status below HTTP_URI_STATUS_OK rejects the
  // URI.
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host,
                      sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    throw EIPPError("IPP: " + uri + " is no valid printer URI");
  const bool local = SameText(host, "localhost") || std::string(host) == "127.0.0.1" || std::string(host) == "::1";
  // A queue of the scheduler is reached over the scheduler's own connection.
  if (!(isUri == false && local && zHttp)) Connect(host, port, SameText(scheme, "ipps"));
  zURI = uri;
  zResource = resource;
  return true;
}

bool TIPPPrinter::Refresh() {
  // Cleared first, so a failed refresh leaves the printer unfound and Print refreshes again next
  // time.
  zFound = false;
  if (!Resolve()) return false;
  static const char* const kAttrs[] = {
      "printer-name",          "printer-state",
      "printer-state-reasons", "printer-is-accepting-jobs",
      "document-format-supported", "printer-resolution-default",
      "printer-resolution-supported", "pwg-raster-document-resolution-supported",
      "pwg-raster-document-type-supported", "color-supported",
      "print-color-mode-supported", "media-size-supported",
      "finishings-supported", "finishings-col-database",
      "media-default"};
  // cupsDoRequest frees the request it is given, hence release() below.
  TIppPtr request(ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, zURI.c_str());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kAttrs)), nullptr, kAttrs);
  zHttp->Start(zTimeLimit);
  TIppPtr response(cupsDoRequest(zHttp->Http, request.release(), zResource.c_str()));
  if (!response) {
    const std::string why = zHttp->Expired() ? "did not answer within " + Seconds(zTimeLimit)
                                             : std::string("cannot be asked: ") + cupsLastErrorString();
    zHttp.reset();  // the next exchange starts on a new connection
    throw EIPPError("IPP: the printer at " + zWhere + " " + why);
  }
  zRefreshedAt = TClock::now();
  const ipp_status_t status = ippGetStatusCode(response.get());
  // A missing printer answers false rather than throwing.
  if (status == IPP_STATUS_ERROR_NOT_FOUND) return false;
  // Status codes above IPP_STATUS_OK_EVENTS_COMPLETE are errors.
  if (status > IPP_STATUS_OK_EVENTS_COMPLETE) throw EIPPError(StatusText(response.get()));
  zFacts = ReadFacts(response.get());
  // A printer that names itself gets the configured destination, or the URI for the CUPS default.
  if (zFacts.Name.empty()) zFacts.Name = zDestination.empty() ? zURI : zDestination;
  zFound = true;
  return true;
}

// Colour only when the printer supports it and lists the "color" mode. DPI comes from the default
// resolution, else the first supported one, else 300.
TIPPJobPlan TIPPJobPlan::For(const TIPPPrinterFacts& aFacts, double aWidthMM, double aHeightMM, bool aCut) {
  TIPPJobPlan plan;
  plan.Colour = aFacts.Colour && Has(aFacts.ColourModes, "color");
  plan.DPI = aFacts.Resolution > 0 ? aFacts.Resolution : (aFacts.Resolutions.empty() ? 300 : aFacts.Resolutions[0]);
  // PWG raster first: every driverless printer takes it, in a listed type and resolution.
  if (Has(aFacts.Formats, "image/pwg-raster") && !aFacts.RasterResolutions.empty()) {
    // Preference order; srgb_8 is skipped for a monochrome plan. No listed type leaves the plan to
    // PNG or PDF.
    for (const char* type : {"srgb_8", "sgray_8", "black_1"}) {
      if (!plan.Colour && std::string(type) == "srgb_8") continue;
      if (Has(aFacts.RasterTypes, type)) {
        plan.RasterType = type;
        break;
      }
    }
    if (!plan.RasterType.empty()) {
      plan.Format = "image/pwg-raster";
      // The chosen raster type decides colour: sgray_8 or black_1 makes the plan monochrome even
      // on a colour printer.
      plan.Colour = plan.RasterType == "srgb_8";
      const auto& r = aFacts.RasterResolutions;
      // A DPI the raster list lacks becomes its highest entry: default 300 with raster resolutions
      // 203 and 406 gives 406.
      if (std::find(r.begin(), r.end(), plan.DPI) == r.end()) plan.DPI = *std::max_element(r.begin(), r.end());
    }
  }
  if (plan.Format.empty() && Has(aFacts.Formats, "image/png")) plan.Format = "image/png";
  if (plan.Format.empty() && Has(aFacts.Formats, "application/pdf")) plan.Format = "application/pdf";
  if (plan.Format.empty()) {
    std::string taken;
    for (const std::string& f : aFacts.Formats) taken += (taken.empty() ? "" : ", ") + f;
    throw EIPPError("IPP: document-format-not-supported (the printer takes none of image/pwg-raster, image/png, "
                    "application/pdf; it takes " + (taken.empty() ? std::string("nothing it names") : taken) + ")");
  }
  // The colour mode is set only when listed, else the job leaves it out.
  if (Has(aFacts.ColourModes, plan.Colour ? "color" : "monochrome")) plan.ColourMode = plan.Colour ? "color" : "monochrome";
  // The resolution is sent only when printer-resolution-supported lists it, so a raster-only DPI
  // travels inside the raster data alone.
  plan.SendResolution =
      std::find(aFacts.Resolutions.begin(), aFacts.Resolutions.end(), plan.DPI) != aFacts.Resolutions.end();
  // Sizes in hundredths of a millimetre, rounded: 62 x 29 mm gives 6200 x 2900, which matches a
  // fixed 6210 x 2890 but needs exact bounds for a range.
  const int w = static_cast<int>(aWidthMM * 100 + 0.5), h = static_cast<int>(aHeightMM * 100 + 0.5);
  for (const auto& s : aFacts.MediaSizes) {
    const bool fixed = s.XMin == s.XMax && s.YMin == s.YMax;
    const int slack = fixed ? 50 : 0;  // a listed size within half a millimetre is that size
    if (w >= s.XMin - slack && w <= s.XMax + slack && h >= s.YMin - slack && h <= s.YMax + slack) plan.Media = true;
  }
  // The first listed trim enum in this order wins; templates are tried only when no enum fits.
  if (aCut) {
    for (int f : {IPP_FINISHINGS_TRIM_AFTER_JOB, IPP_FINISHINGS_TRIM_AFTER_COPIES, IPP_FINISHINGS_TRIM_AFTER_DOCUMENTS,
                  IPP_FINISHINGS_TRIM_AFTER_PAGES, IPP_FINISHINGS_TRIM})
      if (!plan.Finishing && std::find(aFacts.Finishings.begin(), aFacts.Finishings.end(), f) != aFacts.Finishings.end())
        plan.Finishing = f;
    if (!plan.Finishing)
      for (const char* t : {"trim-after-job", "trim-after-copies", "trim-after-documents", "trim-after-pages", "trim"})
        if (plan.FinishingTemplate.empty() && Has(aFacts.FinishingTemplates, t)) plan.FinishingTemplate = t;
  }
  return plan;
}

int TIPPPrinter::Print(const TSVGLabel& aLabel, const std::string& aJobName, int aCopies, bool aCut) {
  // A never-found printer, or one whose connection was dropped, is refreshed first.
  if ((!zFound || !zHttp) && !Refresh()) throw EIPPError("IPP: the printer " + zDestination + " does not exist");
  const TIPPJobPlan plan = TIPPJobPlan::For(zFacts, aLabel.WidthMM(), aLabel.HeightMM(), aCut);
  // Without an enum or a template the label still prints, only uncut.
  if (aCut && !plan.Finishing && plan.FinishingTemplate.empty()) {
    std::lock_guard<std::mutex> lock(CutLogLock);
    if (CutLogged.insert(zURI).second && Logger)
      Logger->Log("Printer " + zFacts.Name + " (" + zURI + ") offers no cutting finishing: labels are printed uncut");
  }
  std::string data;
  if (plan.Format == "image/pwg-raster")
    data = aLabel.RenderPWG(plan.DPI, plan.RasterType);
  else if (plan.Format == "image/png")
    data = aLabel.RenderPNG(plan.DPI, plan.Colour);
  else
    data = aLabel.RenderPDF();

  TIppPtr request(ippNewRequest(IPP_OP_PRINT_JOB));
  ipp_t* r = request.get();
  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, zURI.c_str());
  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, aJobName.c_str());
  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, plan.Format.c_str());
  // A copy count of zero or below becomes 1.
  ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", std::max(1, aCopies));
  if (plan.Media) {
    // libcups copies a collection added to a message, so the local collections are deleted right
    // after.
    ipp_t* size = ippNew();
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", static_cast<int>(aLabel.WidthMM() * 100 + 0.5));
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", static_cast<int>(aLabel.HeightMM() * 100 + 0.5));
    ipp_t* col = ippNew();
    ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
    ippAddCollection(r, IPP_TAG_JOB, "media-col", col);
    ippDelete(size);
    ippDelete(col);
  }
  if (!plan.ColourMode.empty())
    ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr, plan.ColourMode.c_str());
  if (plan.SendResolution)
    ippAddResolution(r, IPP_TAG_JOB, "printer-resolution", IPP_RES_PER_INCH, plan.DPI, plan.DPI);
  if (plan.Finishing) ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "finishings", plan.Finishing);
  if (!plan.FinishingTemplate.empty()) {
    ipp_t* col = ippNew();
    ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "finishing-template", nullptr, plan.FinishingTemplate.c_str());
    ippAddCollection(r, IPP_TAG_JOB, "finishings-col", col);
    ippDelete(col);
  }

  zHttp->Start(zTimeLimit);
  // Chooses the message once the exchange failed: a timeout when the deadline passed, else the
  // libcups error.
  auto lost = [&]() -> EIPPError {
    if (zHttp->Expired())
      return EIPPError("IPP: the printer at " + zWhere + " did not answer within " + Seconds(zTimeLimit));
    return EIPPError("IPP: the job could not be sent to " + zWhere + ": " + cupsLastErrorString());
  };
  // Chunked: the printer reads the document to its end, whatever it makes of its length.
  http_status_t sent = cupsSendRequest(zHttp->Http, r, zResource.c_str(), 0);
  // Data goes only after the printer answered CONTINUE; any other status skips to the error.
  if (sent == HTTP_STATUS_CONTINUE) sent = cupsWriteRequestData(zHttp->Http, data.data(), data.size());
  TIppPtr response;
  if (sent == HTTP_STATUS_CONTINUE) response.reset(cupsGetResponse(zHttp->Http, zResource.c_str()));
  if (!response) {
    const EIPPError error = lost();
    // The connection is dropped so the next job connects anew; an IPP error status below keeps it.
    zHttp.reset();
    throw error;
  }
  if (ippGetStatusCode(response.get()) > IPP_STATUS_OK_EVENTS_COMPLETE) throw EIPPError(StatusText(response.get()));
  ipp_attribute_t* id = ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER);
  // 0 when the printer returns no job-id.
  const int jobId = id ? ippGetInteger(id, 0) : 0;
  if (Logger)
    Logger->Log("IPP job " + std::to_string(jobId) + " \"" + aJobName + "\" sent to " + zURI + " (" + plan.Format +
                ", " + std::to_string(plan.DPI) + " dpi)");
  return jobId;
}

std::string IPPDestinationSetting() {
  // Without application info there is no setting; an empty destination means the CUPS default.
  if (!AppInfo) return {};
  const TINI ini(AppInfo->PRODini());
  return Trim(ini.ReadString("KVbpacSVC", "Printer", ""));
}

// ---------------------------------------------------------------------------
// The document object

namespace {

// Dispatch ids the adapter uses, as the SDK numbers them.
enum : int {
  idOpenLBX = 1,
  idGetPrinter = 4,
  idStartPrint = 14,
  idPrintOut = 15,
  idEndPrint = 16,
  idMediaId = 23,
  idMediaName = 24,
  idSetText = 36,
  // Printer object members; they reuse the document's numbers, which is harmless since each object
  // switches only on its own.
  idGetInstalledPrinters = 1,
  idPrinterMediaId = 5,
  idPrinterMediaName = 6,
  idIsPrinterOnline = 11,
};
// Bit in the options argument of StartPrint that asks for cut labels.
constexpr int32_t kOptionCut = 1;

// What a document and its printer objects share: the printer, and the
// failure to reach it, which is reported once by the next question rather
// than by waiting for the printer a second time.
struct TIPPSession {
  TIPPPrinter Printer;
  // False until the first Ask, so the first question always reaches the printer.
  bool Asked = false;
  TClock::time_point AskedAt;
  bool Exists = false;
  // The message of the last failed Ask; empty after a successful one.
  std::string Failure;

  explicit TIPPSession(const std::string& aDestination) : Printer(aDestination) {}

  // Catches only EIPPError; other exceptions pass through and leave AskedAt unchanged.
  void Ask() {
    Asked = true;
    Failure.clear();
    try {
      Exists = Printer.Refresh();
    } catch (const EIPPError& e) {
      Failure = e.what();
    }
    AskedAt = TClock::now();  // after the answer: a slow one is not asked for again at once
  }
  // The facts, fresh within two seconds.
  void Fresh() {
    // A cached failure is rethrown on every call until the next Ask, so callers within two seconds
    // get it without waiting.
    if (!Asked || AskedAt + std::chrono::seconds(2) < TClock::now()) Ask();
    if (!Failure.empty()) throw EIPPError(Failure);
  }
};

class TIPPPrinterObject : public IDispatchTarget {
 public:
  explicit TIPPPrinterObject(std::shared_ptr<TIPPSession> aSession) : zSession(std::move(aSession)) {}

  TVariant Invoke(int aDispId, TInvokeKind, const std::vector<TVariant>&) override {
    TIPPSession& s = *zSession;
    switch (aDispId) {
      case idGetInstalledPrinters: {
        // Always asks afresh, whatever the age of the last answer.
        s.Ask();
        std::vector<TVariant> names;
        // A printer that cannot be asked is still the one configured: the
        // question whether it is online then reports why.
        if (!s.Failure.empty())
          names.emplace_back(s.Printer.Destination().empty() ? std::string("CUPS default") : s.Printer.Destination());
        else if (s.Exists)
          names.emplace_back(s.Printer.Facts().Name);
        return TVariant(std::move(names));
      }
      case idIsPrinterOnline:
        s.Fresh();
        // A printer that does not exist is reported offline.
        return TVariant(s.Exists && s.Printer.Facts().Online);
      case idPrinterMediaName:
        s.Fresh();
        return TVariant(s.Printer.Facts().MediaDefault);
      // Always 0: media are known by name only.
      case idPrinterMediaId: return TVariant(int32_t{0});
      default: throw EDispatchError("Member not found");
    }
  }

 private:
  std::shared_ptr<TIPPSession> zSession;
};

class TIPPDocument : public IDispatchTarget {
 public:
  explicit TIPPDocument(const std::string& aDestination) : zSession(std::make_shared<TIPPSession>(aDestination)) {}

  TVariant Invoke(int aDispId, TInvokeKind, const std::vector<TVariant>& aArgs) override {
    switch (aDispId) {
      // Each call makes a new printer object, all on this document's session.
      case idGetPrinter: return TVariant(TDispatchPtr(std::make_shared<TIPPPrinterObject>(zSession)));
      case idOpenLBX:
        Need(aArgs, 1);
        // Replaces any label opened before.
        zLabel = std::make_unique<TSVGLabel>(aArgs[0].AsString());
        return TVariant(true);
      case idSetText: {
        Need(aArgs, 2);
        // Only object index 0 is served; any other index, or no open label, answers false.
        if (!zLabel || aArgs[0].AsInt() != 0) return TVariant(false);
        if (!zLabel->SetText(aArgs[1].AsString()))
          throw EDispatchError("Template " + zLabel->Path() + " has no <text> element to put the lines in");
        return TVariant(true);
      }
      case idStartPrint:
        Need(aArgs, 2);
        // The first argument is not used; printing starts only when a label is open.
        zCut = (aArgs[1].AsInt() & kOptionCut) != 0;
        zPrinting = zLabel != nullptr;
        return TVariant(zPrinting);
      case idPrintOut: {
        Need(aArgs, 2);
        if (!zPrinting) return TVariant(false);
        // The first argument is the copy count; the second is not used.
        zSession->Fresh();
        if (!zSession->Exists) throw EIPPError("IPP: the printer " + zSession->Printer.Destination() + " does not exist");
        // The job is named after the template's file name without extension: ".../box.svg" gives
        // "box".
        const std::string job = PathToUtf8(Utf8ToPath(zLabel->Path()).stem());
        zSession->Printer.Print(*zLabel, job, aArgs[0].AsInt(), zCut);
        return TVariant(true);
      }
      // Returns whether printing had been started, and ends it.
      case idEndPrint: return TVariant(std::exchange(zPrinting, false));
      case idMediaName:
        // The open label's size, e.g. "62 x 29.5 mm", or empty when no label is open.
        return TVariant(zLabel ? FormatFloat("0.##", zLabel->WidthMM()) + " x " + FormatFloat("0.##", zLabel->HeightMM()) +
                                     " mm"
                               : std::string());
      case idMediaId: return TVariant(int32_t{0});
      default: throw EDispatchError("Member not found");
    }
  }

 private:
  // The count must match exactly; extra arguments fail as well.
  static void Need(const std::vector<TVariant>& aArgs, size_t aCount) {
    if (aArgs.size() != aCount) throw EDispatchError("Invalid number of parameters");
  }

  std::shared_ptr<TIPPSession> zSession;
  std::unique_ptr<TSVGLabel> zLabel;
  bool zCut = false;
  bool zPrinting = false;
};

}  // namespace

// Nothing is contacted until the first question that needs the printer.
TDispatchPtr CreateIPPDocument(const std::string& aDestination) { return std::make_shared<TIPPDocument>(aDestination); }
