/*
 * Simulates a label printer SDK behind dispatch targets, so the code that drives one can run
 * without it. CreateDocument builds a document from a TSimConfig, read from the settings file
 * named by KVBPAC_SIM or left at a default. The document and every printer object it hands out
 * share one const session. Each Invoke first passes through the session's Enter, which journals
 * the call as a JSON line, sleeps for any configured delay and may throw a configured error; only
 * then are the arguments checked and a fixed answer returned. A document prints only after OpenLBX
 * found its file and StartPrint ran, until EndPrint.
 */
#include "BpacSim.h"

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "kcINI.h"

namespace bpacsim {

namespace fs = std::filesystem;

namespace {

// Building the path from a u8string makes it read the bytes as UTF-8 regardless of the system's
// narrow code page.
fs::path PathOf(const std::string& aUtf8) { return fs::path(std::u8string(aUtf8.begin(), aUtf8.end())); }

void AppendJsonString(std::string& aOut, const std::string& aText) {
  aOut += '"';
  // Re-encoding turns invalid UTF-8 into U+FFFD, so the line stays valid JSON.
  for (char c : U32ToUtf8(Utf8ToU32(aText))) {
    const auto u = static_cast<unsigned char>(c);
    // Only the two mandatory escapes and the JSON short forms are written specially. Bytes of 0x80
    // and above fall to the default branch and are copied unchanged as parts of UTF-8 sequences.
    switch (c) {
      case '"': aOut += "\\\""; break;
      case '\\': aOut += "\\\\"; break;
      case '\b': aOut += "\\b"; break;
      case '\f': aOut += "\\f"; break;
      case '\n': aOut += "\\n"; break;
      case '\r': aOut += "\\r"; break;
      case '\t': aOut += "\\t"; break;
      default:
        if (u < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          aOut += buf;
        } else {
          aOut += c;
        }
    }
  }
  aOut += '"';
}

void AppendJsonValue(std::string& aOut, const TVariant& aValue) {
  switch (aValue.Kind()) {
    case TVariant::TKind::Empty: aOut += "null"; break;
    case TVariant::TKind::Bool: aOut += aValue.AsBool() ? "true" : "false"; break;
    case TVariant::TKind::Int: aOut += std::to_string(aValue.AsInt()); break;
    case TVariant::TKind::String: AppendJsonString(aOut, aValue.AsString()); break;
    case TVariant::TKind::Array: {
      aOut += '[';
      bool first = true;
      // Items are separated by commas with none before the first; nested arrays go through this
      // same function.
      for (const TVariant& item : aValue.AsArray()) {
        if (!first) aOut += ',';
        first = false;
        AppendJsonValue(aOut, item);
      }
      aOut += ']';
      break;
    }
    // Object values, such as dispatch pointers, are journaled as a fixed placeholder string, not
    // as their contents.
    case TVariant::TKind::Object: aOut += "\"<object>\""; break;
  }
}

// Calls from every thread append through one lock, so lines stay whole.
std::mutex JournalLock;

void AppendJournal(const std::string& aFile, const std::string& aLine) {
  std::lock_guard<std::mutex> lock(JournalLock);
  // The file is opened in append mode for each line and flushed straight away, so the journal is
  // complete on disk after every call.
  std::ofstream out(PathOf(aFile), std::ios::binary | std::ios::app);
  if (out) {
    out << aLine << '\n';
    out.flush();
  }
  // One check covers both a file that could not be opened and a failed write.
  if (!out) throw EDispatchError("Cannot write the journal " + aFile);
}

// What a document and the printer objects it hands out share.
class TSession {
 public:
  explicit TSession(TSimConfig aConfig) : zConfig(std::move(aConfig)) {}
  const TSimConfig& Config() const { return zConfig; }

  // Journals the call, sleeps for its configured delay, then raises the
  // configured error for it, if any.
  void Enter(const char* aCall, int aDispId, const std::vector<TVariant>& aArgs) const {
    // The journal line is written before any delay or failure, so calls that then fail still
    // appear in the journal.
    if (!zConfig.JournalFile.empty()) AppendJournal(zConfig.JournalFile, JournalLine(aCall, aDispId, aArgs));
    for (const auto& [call, ms] : zConfig.Delay)
      if (SameText(call, aCall) && ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    for (const auto& [call, message] : zConfig.Fail)
      if (SameText(call, aCall) && !message.empty()) throw EDispatchError(message);
  }

  bool IsOnline(const std::string& aName) const {
    bool known = false;
    // A printer must match a configured name exactly; asking for "ql-800" when "QL-800" is
    // configured gives false.
    for (const std::string& p : zConfig.Printers) known = known || p == aName;
    if (!known) return false;
    for (const auto& [name, online] : zConfig.Online)
      if (SameText(name, aName)) return online;
    // A known printer with no Online entry counts as online.
    return true;
  }

 private:
  TSimConfig zConfig;
};

void NeedArgs(const std::vector<TVariant>& aArgs, size_t aCount) {
  // The count is checked after Enter, so a call with the wrong count is still journaled, delayed
  // and may raise its configured error first.
  if (aArgs.size() != aCount) throw EDispatchError("Invalid number of parameters");
}

class TSimPrinter : public IDispatchTarget {
 public:
  explicit TSimPrinter(std::shared_ptr<const TSession> aSession) : zSession(std::move(aSession)) {}

  TVariant Invoke(int aDispId, TInvokeKind, const std::vector<TVariant>& aArgs) override {
    switch (aDispId) {
      case idGetInstalledPrinters: {
        zSession->Enter("GetInstalledPrinters", aDispId, aArgs);
        NeedArgs(aArgs, 0);
        std::vector<TVariant> names;
        // The names come back in the order of the Printers section.
        for (const std::string& p : zSession->Config().Printers) names.emplace_back(p);
        return TVariant(std::move(names));
      }
      case idIsPrinterOnline:
        zSession->Enter("IsPrinterOnline", aDispId, aArgs);
        NeedArgs(aArgs, 1);
        return TVariant(zSession->IsOnline(aArgs[0].AsString()));
      case idPrinterMediaName:
        zSession->Enter("PrinterMediaName", aDispId, aArgs);
        NeedArgs(aArgs, 0);
        return TVariant("62mm continuous tape");
      case idPrinterMediaId:
        zSession->Enter("PrinterMediaId", aDispId, aArgs);
        NeedArgs(aArgs, 0);
        return TVariant(int32_t{62});
      default:
        // Unknown dispatch ids are journaled under "?" before they fail.
        zSession->Enter("?", aDispId, aArgs);
        throw EDispatchError("Member not found");
    }
  }

 private:
  std::shared_ptr<const TSession> zSession;
};

class TSimDocument : public IDispatchTarget {
 public:
  explicit TSimDocument(std::shared_ptr<const TSession> aSession) : zSession(std::move(aSession)) {}

  TVariant Invoke(int aDispId, TInvokeKind, const std::vector<TVariant>& aArgs) override {
    switch (aDispId) {
      case idGetPrinter:
        zSession->Enter("GetPrinter", aDispId, aArgs);
        NeedArgs(aArgs, 0);
        // Each call makes a new printer object that shares this document's session and so its
        // journal, delays and failures.
        return TVariant(TDispatchPtr(std::make_shared<TSimPrinter>(zSession)));
      case idOpenLBX: {
        zSession->Enter("OpenLBX", aDispId, aArgs);
        NeedArgs(aArgs, 1);
        std::error_code ec;
        // The template counts as open only if the path names an existing regular file; a file
        // system error counts as not open. A new open also ends any print under way.
        zOpen = fs::is_regular_file(PathOf(aArgs[0].AsString()), ec);
        zPrinting = false;
        return TVariant(zOpen);
      }
      case idSetText: {
        zSession->Enter("SetText", aDispId, aArgs);
        NeedArgs(aArgs, 2);
        const int32_t index = aArgs[0].AsInt();
        // The text is read but not kept; the simulation does not render anything.
        static_cast<void>(aArgs[1].AsString());
        return TVariant(zOpen && index == 0);  // the template has one text object
      }
      case idStartPrint:
        zSession->Enter("StartPrint", aDispId, aArgs);
        NeedArgs(aArgs, 2);
        static_cast<void>(aArgs[0].AsString());
        static_cast<void>(aArgs[1].AsInt());
        zPrinting = zOpen;
        return TVariant(zPrinting);
      case idPrintOut: {
        zSession->Enter("PrintOut", aDispId, aArgs);
        NeedArgs(aArgs, 2);
        const int32_t copies = aArgs[0].AsInt();
        static_cast<void>(aArgs[1].AsInt());
        // Succeeds only between StartPrint and EndPrint and for at least one copy; the second
        // argument is read and ignored.
        return TVariant(zPrinting && copies >= 1);
      }
      case idEndPrint: {
        zSession->Enter("EndPrint", aDispId, aArgs);
        NeedArgs(aArgs, 0);
        // Returns whether a print was under way and clears the flag, so a second EndPrint gives
        // false.
        return TVariant(std::exchange(zPrinting, false));
      }
      case idMediaName:
        zSession->Enter("MediaName", aDispId, aArgs);
        NeedArgs(aArgs, 0);
        return TVariant(zOpen ? "62mm x 29mm" : "");
      case idMediaId:
        zSession->Enter("MediaId", aDispId, aArgs);
        NeedArgs(aArgs, 0);
        // Fixed media values are given only while a template is open, otherwise an empty name and
        // 0.
        return TVariant(int32_t{zOpen ? 259 : 0});
      default:
        zSession->Enter("?", aDispId, aArgs);
        throw EDispatchError("Member not found");
    }
  }

 private:
  std::shared_ptr<const TSession> zSession;
  bool zOpen = false;      // a template is open
  bool zPrinting = false;  // between StartPrint and EndPrint
};

// A document is made for every job (every info or label request of the
// service), so the settings file is parsed again only when it may have
// changed. Size and modification time tell that, except for a file changed so
// recently that another change of the same size could fall into the same tick
// of the file system's clock: such a file is read afresh every time until it
// has settled.
constexpr std::chrono::seconds kSettledAge{2};

// A single-entry cache shared by all threads; every field apart from Lock may be read or written
// only while Lock is held.
struct TConfigCache {
  std::mutex Lock;
  bool Valid = false;
  std::string Path;
  std::uintmax_t Size = 0;
  fs::file_time_type Modified;
  TSimConfig Config;
};

TConfigCache& ConfigCache() {
  // A function-local static is built on first use, and that first use is safe from any thread.
  static TConfigCache cache;
  return cache;
}

TSimConfig CachedFromFile(const std::string& aPath) {
  std::error_code timeError, sizeError;
  const fs::file_time_type modified = fs::last_write_time(PathOf(aPath), timeError);
  const std::uintmax_t size = fs::file_size(PathOf(aPath), sizeError);
  // When the time or size cannot be read, for example because the file is missing, the cache is
  // neither used nor filled and FromFile reads the file itself.
  const bool known = !timeError && !sizeError;
  TConfigCache& cache = ConfigCache();
  if (known) {
    std::lock_guard<std::mutex> lock(cache.Lock);
    // A hit returns a copy of the cached config, so callers never share it.
    if (cache.Valid && cache.Path == aPath && cache.Size == size && cache.Modified == modified) return cache.Config;
  }
  // Size and time were taken before the read: a change after them gives the
  // file a newer time, which the next call sees.
  TSimConfig config = TSimConfig::FromFile(aPath);
  // Only a file older than kSettledAge is stored. Written at t, a call at t+1 s reads the file and
  // stores nothing; a call at t+3 s stores it, and later calls with the same size and time hit the
  // cache.
  if (known && modified + kSettledAge < fs::file_time_type::clock::now()) {
    std::lock_guard<std::mutex> lock(cache.Lock);
    cache.Valid = true;
    cache.Path = aPath;
    cache.Size = size;
    cache.Modified = modified;
    cache.Config = config;
  }
  return config;
}

}  // namespace

TSimConfig TSimConfig::FromEnvironment() {
  const std::optional<std::string> file = GetEnvVar("KVBPAC_SIM");
  // With no settings file the config keeps its defaults plus the one default printer name.
  if (!file || file->empty()) {
    TSimConfig config;
    config.Printers.push_back(DefaultPrinterName);
    return config;
  }
  return CachedFromFile(*file);
}

TSimConfig TSimConfig::FromFile(const std::string& aPath) {
  TINI ini(aPath);
  TSimConfig config;
  config.Installed = ini.GetBool("SDK", "Installed", true);
  // Printers are read under keys 1, 2, 3... up to the first missing or empty one: with keys 1 and
  // 3 set, only printer 1 is read.
  for (int i = 1;; ++i) {
    const std::string name = ini.GetStr("Printers", std::to_string(i), "");
    if (name.empty()) break;
    config.Printers.push_back(name);
  }
  // Each printer gets an explicit Online entry, true unless the file says otherwise.
  for (const std::string& name : config.Printers) {
    config.Online.emplace_back(name, ini.GetBool("Online", name, true));
  }
  // Failures and delays are read only for these twelve call names; keys for other names in the
  // file are ignored.
  for (const char* call : {"GetPrinter", "GetInstalledPrinters", "IsPrinterOnline", "PrinterMediaName",
                           "PrinterMediaId", "OpenLBX", "SetText", "StartPrint", "PrintOut", "EndPrint",
                           "MediaName", "MediaId"}) {
    std::string message = ini.GetStr("Fail", call, "");
    if (!message.empty()) config.Fail.emplace_back(call, std::move(message));
    const int delay = ini.GetInt("Delay", call, 0);
    // Zero or negative delays are dropped, so Enter never sleeps for them.
    if (delay > 0) config.Delay.emplace_back(call, delay);
  }
  // An empty journal file name turns journaling off.
  config.JournalFile = ini.GetStr("Journal", "File", "");
  return config;
}

// The config is fetched again for every document, so changes to the settings file apply to the
// next job.
TDispatchPtr CreateDocument() { return CreateDocument(TSimConfig::FromEnvironment()); }

TDispatchPtr CreateDocument(const TSimConfig& aConfig) {
  // Leaving Installed false makes creation fail the same way as an SDK that is not installed.
  if (!aConfig.Installed) throw EDispatchError("Class not registered");
  return std::make_shared<TSimDocument>(std::make_shared<const TSession>(aConfig));
}

std::string JournalLine(const std::string& aCall, int aDispId, const std::vector<TVariant>& aArgs) {
  std::string line = "{\"call\":";
  AppendJsonString(line, aCall);
  line += ",\"dispid\":" + std::to_string(aDispId) + ",\"args\":";
  // The arguments become one JSON array: arguments 0 and "ABC" give "args":[0,"ABC"].
  AppendJsonValue(line, TVariant(aArgs));
  line += '}';
  return line;
}

}  // namespace bpacsim
