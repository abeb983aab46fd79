#include "kcLog.h"

#include <filesystem>
#include <system_error>

#include "kcSystemClock.h"

TLogger* Logger = nullptr;

namespace {

constexpr std::string_view kStampMask = "hh:nn:ss.zzz dd MM yyyy ";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The default time of the stamps: the process clock, which moves in whole
// pulses, so lines between two pulses carry the same stamp. Before the clock
// exists (or after it is gone) the local wall clock stands in.
TDateTime DefaultStampTime() { return Clock ? Clock->Local() : LocalWallClock(); }

}  // namespace

TStackEntry::TStackEntry(std::string aName) : Name(std::move(aName)), Start(LocalWallClock()) {}

TLogger::TLogger() = default;

TLogger::~TLogger() = default;

std::string TLogger::Filename() const {
  std::lock_guard lock(zLock);
  return zFilename;
}

TLoggerEvent TLogger::OnLogEvent() const {
  std::lock_guard lock(zLock);
  return zOnLogEvent;
}

void TLogger::SetOnLogEvent(TLoggerEvent aHandler) {
  std::lock_guard lock(zLock);
  zOnLogEvent = std::move(aHandler);
}

void TLogger::SetTimeSource(std::function<TDateTime()> aSource) {
  std::lock_guard lock(zLock);
  zTimeSource = std::move(aSource);
}

TDateTime TLogger::StampTime() const { return zTimeSource ? zTimeSource() : DefaultStampTime(); }

std::string TLogger::TraceIndent() const { return std::string(2 * zTraceStack.size(), ' '); }

void TLogger::WriteLine(std::string aText) {
  if (!zActive) return;
  if (zLogTime) aText.insert(0, FormatDateTime(kStampMask, StampTime()));
  {
    kclog::TLogFile file(zFilename);
    // A file without a byte-order mark stays byte for byte as long as it
    // holds ASCII only; the first other character turns it into UTF-8 with a
    // mark, the earlier content converted from the code page.
    if (IsAscii(aText) || file.ReadHead(kUtf8Bom.size()) == kUtf8Bom) {
      file.Append(aText + "\r\n");
    } else {
      const std::string old = file.ReadAll();
      file.Replace(std::string(kUtf8Bom) + AnsiToUtf8(old) + aText + "\r\n");
    }
  }
  // A copy, so that the handler may replace itself.
  if (const TLoggerEvent handler = zOnLogEvent) handler(*this, aText);
}

void TLogger::Open(const std::string& aFilename, bool aOverWrite) {
  std::lock_guard lock(zLock);
  if (zActive) {
    // A log that can no longer be written must not keep the new one from
    // opening: its closing line is lost.
    try {
      Close();
    } catch (const EInOutError&) {
    }
  }
  zFilename = aFilename;
  std::error_code ec;
  const std::filesystem::path path = Utf8ToPath(aFilename);
  if (aOverWrite && std::filesystem::exists(path, ec)) std::filesystem::remove(path, ec);
  // A folder that cannot be created shows up as the failure of the first line.
  if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path(), ec);
  zActive = true;
  WriteLine("LOG opened - RELEASE mode");
  TraceOFF();
}

void TLogger::Close() {
  std::lock_guard lock(zLock);
  // Closed also when the closing line cannot be written; the error still
  // reaches the caller.
  struct TDeactivate {
    std::atomic<bool>& Active;
    ~TDeactivate() { Active = false; }
  } deactivate{zActive};
  WriteLine("LOG closed");
}

void TLogger::Log(const std::string& aMsg) {
  std::lock_guard lock(zLock);
  WriteLine(aMsg);
}

void TLogger::Line() {
  std::lock_guard lock(zLock);
  WriteLine(std::string(63, '-'));
}

void TLogger::DblLine() {
  std::lock_guard lock(zLock);
  WriteLine(std::string(63, '='));
}

void TLogger::Trace(const std::string& aMsg) {
  std::lock_guard lock(zLock);
  if (zTracing) WriteLine(TraceIndent() + "  " + aMsg);
}

void TLogger::TraceInto(const std::string& aMethod) {
  std::lock_guard lock(zLock);
  if (!zTracing) return;
  WriteLine(">> [" + aMethod + "]");
  zTraceStack.push_back(std::make_unique<TStackEntry>(aMethod));
}

void TLogger::TraceOutOf() {
  std::lock_guard lock(zLock);
  if (!zTracing) return;
  if (zTraceStack.empty()) {
    WriteLine("TRACE_OUT_OF with no matching TRACE_IN ??");
    return;
  }
  const std::unique_ptr<TStackEntry> entry = std::move(zTraceStack.back());
  zTraceStack.pop_back();
  if (!entry) {
    WriteLine("TRACE_OUT_OF with incomplete TRACE_IN ?");
    return;
  }
  const int64_t elapsed = MilliSecondsBetween(entry->Start, LocalWallClock());
  WriteLine("<< [" + entry->Name + " : " + std::to_string(elapsed) + "]");
}

void TLogger::TraceON() {
  std::lock_guard lock(zLock);
  zTracing = true;
  WriteLine("\"Verbose\" logging enabled");
}

void TLogger::TraceOFF() {
  std::lock_guard lock(zLock);
  WriteLine("\"Verbose\" logging disabled");
  zTracing = false;
}

TTraceScope::TTraceScope(const std::string& aName, TLogger* aLogger) : zLogger(aLogger) {
  if (zLogger) zLogger->TraceInto(aName);
}

TTraceScope::~TTraceScope() {
  if (!zLogger) return;
  // A destructor must not throw: a log file that cannot be written loses the
  // exit line rather than ending the program.
  try {
    zLogger->TraceOutOf();
  } catch (const std::exception&) {
  }
}
