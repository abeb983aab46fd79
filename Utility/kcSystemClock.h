#pragma once
// The process clock: a date-time reading that follows the local wall clock
// and is advanced by a pulse thread, calendar questions about it, and
// callbacks fired from the pulse every second, minute and hour, or at a given
// hour and minute (alarms).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kcTools.h"

// Where the clock reads the local wall-clock time.
class TTimeSource {
 public:
  virtual ~TTimeSource() = default;
  virtual TDateTime Now() = 0;
};

// The system's local time.
class TSystemTimeSource : public TTimeSource {
 public:
  TDateTime Now() override { return LocalWallClock(); }
};

// A time that only moves when told to; for tests.
class TSimulatedTimeSource : public TTimeSource {
 public:
  explicit TSimulatedTimeSource(TDateTime aStart = 0) : zNow(aStart) {}
  TDateTime Now() override { return zNow.load(); }
  void Set(TDateTime aValue) { zNow.store(aValue); }
  void AdvanceMs(int64_t aMs) { zNow.store(IncMilliSecond(zNow.load(), aMs)); }

 private:
  std::atomic<TDateTime> zNow;
};

// A named alarm: fires when the clock's pulse meets its hour and minute and
// Last holds another value (hour * 100 + minute of the last firing; 99 before
// the first). Since only a firing or a write to Last changes Last, an alarm
// fires once per new hour and minute value.
class TAlarm {
 public:
  using TAlarmEvent = std::function<void(TAlarm& aSender)>;

  TAlarm(std::string aName, uint16_t aHour, uint16_t aMinute, TAlarmEvent aCallback);
  TAlarm(const TAlarm&) = delete;
  TAlarm& operator=(const TAlarm&) = delete;

  const std::string& Name() const { return zName; }
  uint16_t Last() const { return zLast.load(); }
  void SetLast(uint16_t aValue) { zLast.store(aValue); }
  uint16_t Minute() const { return zMinute; }
  uint16_t Hour() const { return zHour; }
  // Calls the callback, if set, with the alarm's own lock held.
  void Trigger();

 private:
  std::recursive_mutex zAlarmCS;
  std::string zName;
  std::atomic<uint16_t> zLast{99};
  uint16_t zMinute;
  uint16_t zHour;
  TAlarmEvent zOnAlarm;
};

class TClock {
 public:
  using TClockEvent = std::function<void(TClock& aSender)>;

  // aSource: where the wall-clock time comes from (nullptr: the system's).
  // aPulseMs: the pulse interval; below 250 ms no pulse thread runs, and the
  // clock moves only through Pulse().
  explicit TClock(std::shared_ptr<TTimeSource> aSource = nullptr, int aPulseMs = 1000);
  // Stops the pulse thread (waiting for a pulse in progress) and frees the lists.
  ~TClock();
  TClock(const TClock&) = delete;
  TClock& operator=(const TClock&) = delete;

  // The reading; read from any thread without a lock. Setting it keeps the
  // offset to the wall clock through later pulses.
  TDateTime Local() const { return zUTC.load() - zTZB; }
  void SetLocal(TDateTime aValue) { SetUTC(aValue + zTZB); }
  TDateTime UTC() const { return zUTC.load(); }
  void SetUTC(TDateTime aValue);
  int32_t TZBmin() const;

  uint16_t Year() const;
  uint16_t Month() const;
  uint16_t Day() const;
  uint16_t Hour() const;
  uint16_t Minute() const;
  uint16_t NextYear() const;
  uint16_t NextMonth() const;  // 1 after December
  uint16_t NextDay() const;    // day of the month of tomorrow
  uint16_t NextHour() const;
  uint16_t NextMinute() const;

  // Midnight at the start of this or the next year or month of Local.
  TDateTime StartThisYear() const;
  TDateTime StartNextYear() const;
  TDateTime StartThisMonth() const;
  TDateTime StartNextMonth() const;

  // Subscriptions, fired from the pulse thread newest first. A subscription
  // without a callback is ignored; names need not be unique, and Remove…
  // removes the oldest entry with the name (letter case ignored). Once a
  // Remove… returned on another thread, the removed callback is not running
  // and will not be called.
  void AddOnSecond(const std::string& aName, TClockEvent aEvent);
  void AddOnMinute(const std::string& aName, TClockEvent aEvent);
  void AddOnHour(const std::string& aName, TClockEvent aEvent);
  void RemoveOnSecond(const std::string& aName);
  void RemoveOnMinute(const std::string& aName);
  void RemoveOnHour(const std::string& aName);

  // Ignored without report when aEvent is empty, aHour > 23 or aMinute > 59,
  // or when an alarm with the name (letter case ignored) exists already.
  void AddAlarm(const std::string& aName, uint16_t aHour, uint16_t aMinute, TAlarm::TAlarmEvent aEvent);
  void RemoveAlarm(const std::string& aName);
  void ClearAlarms();
  // The alarm with that name (letter case ignored), or nullptr.
  std::shared_ptr<TAlarm> FindAlarm(const std::string& aName) const;

  // No time server is configured: this only serialises with other callers and
  // leaves the reading as it is.
  void SyncSNTP();

  // One pulse step, exactly as the pulse thread runs it: advance the reading
  // by the wall-clock time passed since the last advance, fire the second
  // subscriptions and, on second 0, the minute and hour subscriptions and the
  // alarms. An error raised by a callback ends the step silently.
  void Pulse();

  // How long the pulse thread waits before its next pulse, given the reading
  // now: whole-second intervals are aligned to land just after a second of the
  // reading begins, so that no second is skipped through drift.
  static int NextPulseDelay(TDateTime aReading, int aIntervalMs);

 private:
  struct TOnEvent {
    std::string Name;
    TClockEvent Event;
    bool Removed = false;
  };
  using TEventList = std::vector<std::shared_ptr<TOnEvent>>;

  void Subscribe(TEventList& aList, const std::string& aName, TClockEvent aEvent);
  void Unsubscribe(TEventList& aList, const std::string& aName);
  void Fire(TEventList& aList);
  void FireAlarms(int aHour, int aMinute);
  void Advance();
  TDateTimeParts LocalParts() const { return DecodeDateTime(Local()); }
  void PulseThread(int aIntervalMs);

  // Held while a list is fired and while a list changes; re-entrant so that
  // callbacks may subscribe and unsubscribe.
  mutable std::recursive_mutex zLock;
  std::mutex zSNTPCS;
  std::atomic<bool> zTickerBusy{false};
  std::shared_ptr<TTimeSource> zSource;
  std::mutex zReadingLock;  // keeps zPrev and zUTC changing together
  TDateTime zPrev = 0;
  const float zTZB = 0;  // time-zone bias in days; always 0
  std::atomic<TDateTime> zUTC{0};
  std::vector<std::shared_ptr<TAlarm>> zAlarms;
  TEventList zOnMinute, zOnSecond, zOnHour;

  std::mutex zTickerLock;
  std::condition_variable zTickerWake;
  bool zTickerStop = false;
  std::thread zTicker;  // last: started after everything else is set up
};

// The process-wide clock, created by TStartup.
extern TClock* Clock;
