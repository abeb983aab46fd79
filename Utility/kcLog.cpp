#include "kcLog.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "kcFileIO.h"
#include "kcSystemClock.h"

TLogger* Logger = nullptr;

namespace {

constexpr std::string_view kStampMask = "hh:nn:ss.zzz dd MM yyyy ";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The default time of the stamps: the process clock, which moves in whole
// pulses, so lines between two pulses carry the same stamp. Before the clock
// exists (or after it is gone) the local wall clock stands in.
TDateTime DefaultStampTime() { return Clock ? Clock->Local() : LocalWallClock(); }

void WriteToStdErr(const std::string& aText) {
  std::fwrite(aText.data(), 1, aText.size(), stderr);
  std::fflush(stderr);
}

// The file at aPath becomes the one older copy, replacing the one before;
// when it cannot be moved it is deleted, as a fresh log needs. Failures are
// not reported: they show up with the first line.
void KeepOlderCopy(const std::filesystem::path& aPath) {
  std::error_code ec;
  if (!std::filesystem::exists(aPath, ec)) return;
  const std::filesystem::path older = Utf8ToPath(kclog::OlderLogName(PathToUtf8(aPath)));
  std::filesystem::remove(older, ec);
  std::filesystem::rename(aPath, older, ec);
  if (ec) std::filesystem::remove(aPath, ec);
}

}  // namespace

namespace kclog {

std::string OlderLogName(const std::string& aPath) {
  // Only the file name changes; the folder part stays as the caller wrote it.
  const std::filesystem::path name = Utf8ToPath(aPath).filename();
  const std::string oldName = PathToUtf8(name);
  return aPath.substr(0, aPath.size() - oldName.size()) + PathToUtf8(name.stem()) + ".old" +
         PathToUtf8(name.extension());
}

}  // namespace kclog

TStackEntry::TStackEntry(std::string aName) : Name(std::move(aName)), Start(LocalWallClock()) {}

TLogger::TLogger() : zMirror(kclog::StdErrMirror()) {}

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

TLogMirror TLogger::Mirror() const {
  std::lock_guard lock(zLock);
  return zMirror;
}

void TLogger::SetMirror(TLogMirror aMirror, std::function<void(const std::string&)> aSink) {
  std::lock_guard lock(zLock);
  zMirror = aMirror;
  zMirrorSink = std::move(aSink);
}

TDateTime TLogger::StampTime() const { return zTimeSource ? zTimeSource() : DefaultStampTime(); }

std::string TLogger::TraceIndent() const { return std::string(2 * zTraceStack.size(), ' '); }

void TLogger::MirrorLine(const std::string& aStamp, const std::string& aMsg, bool aError) {
  std::string text;
  switch (zMirror) {
    case TLogMirror::None:
      return;
    case TLogMirror::Terminal:
      text = aStamp + aMsg + "\n";
      break;
    case TLogMirror::Journal:
      text = (aError ? "<3>" : "<6>") + aMsg + "\n";
      break;
  }
  if (zMirrorSink)
    zMirrorSink(text);
  else
    WriteToStdErr(text);
}

void TLogger::WriteLine(std::string aText, bool aError) {
  if (!zActive) return;
  const std::string stamp = zLogTime ? FormatDateTime(kStampMask, StampTime()) : std::string();
  // Mirrored first, so that a log file that cannot be written still leaves
  // its lines in the journal.
  MirrorLine(stamp, aText, aError);
  aText.insert(0, stamp);
  bool upgrade = false;
  std::string old;
  {
    kclog::TLogFile file(zFilename);
    // A file without a byte-order mark stays byte for byte as long as it
    // holds ASCII only; the first other character turns it into UTF-8 with a
    // mark, the earlier content converted from the code page.
    if (IsAscii(aText) || file.ReadHead(kUtf8Bom.size()) == kUtf8Bom) {
      file.Append(aText + kLogLineEnd);
    } else {
      upgrade = true;
      old = file.ReadAll();
    }
  }
  // The converted file is written beside the old one and takes its place in
  // one step: a reader never sees half of it, and a crash leaves the old one.
  if (upgrade) SaveFileAtomic(zFilename, std::string(kUtf8Bom) + AnsiToUtf8(old) + aText + kLogLineEnd);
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
  if (aOverWrite) KeepOlderCopy(path);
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

void TLogger::LogError(const std::string& aMsg) {
  std::lock_guard lock(zLock);
  WriteLine(aMsg, true);
}

void TLogger::Line() {
  std::lock_guard lock(zLock);
  WriteLine(std::string(63, '-'));
}

void TLogger::DblLine() {
  std::lock_guard lock(zLock);
  WriteLine(std::string(63, '='));
}

// Tracing off, the common case, costs no lock: seen off here, the call is as
// if it had come just before tracing was turned on; seen on, the lock is
// taken and the flag read again under it, as before.
void TLogger::Trace(const std::string& aMsg) {
  if (!zTracing) return;
  std::lock_guard lock(zLock);
  if (zTracing) WriteLine(TraceIndent() + "  " + aMsg);
}

void TLogger::TraceInto(const std::string& aMethod) {
  if (!zTracing) return;
  std::lock_guard lock(zLock);
  if (!zTracing) return;
  WriteLine(">> [" + aMethod + "]");
  zTraceStack.push_back(std::make_unique<TStackEntry>(aMethod));
}

void TLogger::TraceOutOf() {
  if (!zTracing) return;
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
