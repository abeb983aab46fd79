#pragma once
// The program's log: one plain-text file, one time-stamped line per call,
// plus an optional verbose trace (entry/exit markers with durations and
// indented messages). Shared by every thread of the process. Each line is
// also mirrored to standard error when that is a terminal or the journal.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kcTools.h"

class TLogger;

// Where the log's lines are mirrored besides the file.
enum class TLogMirror {
  None,      // nowhere
  Terminal,  // standard error is a terminal: each line as in the file
  Journal,   // standard error is systemd's journal: each message without the
             // time stamp (the journal stamps its own), after the priority
             // prefix "<6>", or "<3>" for a line written by LogError
};

// Told every line written: the line as it went into the file, time stamp
// included, line end excluded. Called on the logging thread under the lock.
using TLoggerEvent = std::function<void(TLogger& aSender, const std::string& aMsg)>;

// One open trace level.
struct TStackEntry {
  explicit TStackEntry(std::string aName);
  std::string Name;
  TDateTime Start;  // local wall-clock time when the level was opened
};

class TLogger {
 public:
  TLogger();
  ~TLogger();  // writes nothing
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  // Starts logging to aFilename (closing an open log first). With aOverWrite
  // an existing file becomes the one older copy (OlderLogName), replacing the
  // copy before it; missing folders are created. Always leaves tracing off.
  void Open(const std::string& aFilename, bool aOverWrite);
  void Close();

  void Log(const std::string& aMsg);
  // A line about a failure: the same line as Log, with the error priority on
  // the journal.
  void LogError(const std::string& aMsg);
  void Line();
  void DblLine();

  // Verbose trace; these write nothing while tracing is off.
  void Trace(const std::string& aMsg);
  void TraceInto(const std::string& aMethod);
  void TraceOutOf();
  void TraceON();
  void TraceOFF();

  // Plain property access: nothing is written.
  std::string Filename() const;
  bool Active() const { return zActive; }
  void SetActive(bool aValue) { zActive = aValue; }
  bool LogTime() const { return zLogTime; }
  void SetLogTime(bool aValue) { zLogTime = aValue; }
  bool Tracing() const { return zTracing; }
  void SetTracing(bool aValue) { zTracing = aValue; }
  TLoggerEvent OnLogEvent() const;
  void SetOnLogEvent(TLoggerEvent aHandler);

  // Where time stamps come from; an empty function restores the default
  // (the process clock when it exists, else the local wall clock).
  void SetTimeSource(std::function<TDateTime()> aSource);

  // The mirror starts as kclog::StdErrMirror() found it at construction.
  // aSink receives each mirrored text with its line end; an empty one writes
  // to standard error.
  TLogMirror Mirror() const;
  void SetMirror(TLogMirror aMirror, std::function<void(const std::string&)> aSink = {});

 private:
  void WriteLine(std::string aText, bool aError = false);
  void MirrorLine(const std::string& aStamp, const std::string& aMsg, bool aError);
  std::string TraceIndent() const;
  TDateTime StampTime() const;

  mutable std::recursive_mutex zLock;
  std::string zFilename;
  std::atomic<bool> zActive{false};
  std::atomic<bool> zTracing{false};
  std::atomic<bool> zLogTime{true};
  std::vector<std::unique_ptr<TStackEntry>> zTraceStack;
  TLoggerEvent zOnLogEvent;
  std::function<TDateTime()> zTimeSource;
  TLogMirror zMirror = TLogMirror::None;
  std::function<void(const std::string&)> zMirrorSink;
};

// The process-wide logger, owned by TStartup.
extern TLogger* Logger;

// Opens a trace level for its scope: TraceInto at construction, TraceOutOf
// at destruction, also when an exception leaves the scope. Does nothing when
// there is no logger.
class TTraceScope {
 public:
  explicit TTraceScope(const std::string& aName, TLogger* aLogger = Logger);
  ~TTraceScope();
  TTraceScope(const TTraceScope&) = delete;
  TTraceScope& operator=(const TTraceScope&) = delete;

 private:
  TLogger* zLogger;
};

// The line end of log files: CR LF on Windows, whose tools expect it, LF elsewhere.
extern const char kLogLineEnd[];

namespace kclog {

// The name of the one older copy that Open with overwrite keeps:
// ".../KVbpacSVC.log" gives ".../KVbpacSVC.old.log".
std::string OlderLogName(const std::string& aPath);

// What standard error of this process is: a terminal, the journal (the
// device and inode in $JOURNAL_STREAM are those of standard error), or
// anything else. One implementation per platform.
TLogMirror StdErrMirror();

// The log file as the logger touches it for one line: opened for reading and
// appending (created when missing) by the constructor and closed by the
// destructor. Every write lands at the end of the file, also when another
// process appends to it at the same time. Every failure raises EInOutError
// with the file's path and the system's message. One implementation per
// platform.
class TLogFile {
 public:
  explicit TLogFile(const std::string& aPath);
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // Up to aCount bytes from the start of the file.
  std::string ReadHead(size_t aCount);
  std::string ReadAll();
  void Append(std::string_view aBytes);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> zImpl;
};

}  // namespace kclog
