/*
 * Keeps a time reading that advances with a TTimeSource, and turns it into pulses that fire
 * per-second, per-minute and per-hour subscriber lists and once-a-minute alarms. SetUTC and
 * Advance keep the stored reading and the source time it belongs to as a pair under zReadingLock.
 * An optional ticker thread calls Pulse near the start of each second of that reading. Lists and
 * alarms share the recursive zLock, so callbacks on the pulsing thread may add or remove entries
 * while a pass runs over a copy.
 */
#include "kcSystemClock.h"

#include <chrono>
#include <cmath>

TClock* Clock = nullptr;

namespace {

// With an interval below this, no ticker thread starts, so the reading moves only when SetUTC,
// Advance or Pulse is called.
constexpr int kMinPulseMs = 250;
// Pulses aim this far past the start of a second of the reading.
constexpr int kPulseMarginMs = 20;

}  // namespace

// ---------------------------------------------------------------------------
// TAlarm

TAlarm::TAlarm(std::string aName, uint16_t aHour, uint16_t aMinute, TAlarmEvent aCallback)
    : zName(std::move(aName)), zMinute(aMinute), zHour(aHour), zOnAlarm(std::move(aCallback)) {}

void TAlarm::Trigger() {
  std::lock_guard<std::recursive_mutex> lock(zAlarmCS);
  if (zOnAlarm) zOnAlarm(*this);
}

// ---------------------------------------------------------------------------
// TClock

TClock::TClock(std::shared_ptr<TTimeSource> aSource, int aPulseMs)
    : zSource(aSource ? std::move(aSource) : std::make_shared<TSystemTimeSource>()) {
  SetUTC(zSource->Now() + zTZB);
  // The thread is started last, once zSource and the reading exist, because it reads both.
  if (aPulseMs >= kMinPulseMs) zTicker = std::thread([this, aPulseMs] { PulseThread(aPulseMs); });
}

TClock::~TClock() {
  {
    // Stop is set under the ticker's lock, so the wait's predicate cannot miss it between its
    // check and its sleep.
    std::lock_guard<std::mutex> lock(zTickerLock);
    zTickerStop = true;
  }
  zTickerWake.notify_all();
  if (zTicker.joinable()) zTicker.join();
}

void TClock::PulseThread(int aIntervalMs) {
  std::unique_lock<std::mutex> lock(zTickerLock);
  while (!zTickerStop) {
    TDateTime reading;
    {
      std::lock_guard<std::mutex> readingLock(zReadingLock);
      reading = zUTC.load() + (zSource->Now() - zPrev);
    }
    const auto delay = std::chrono::milliseconds(NextPulseDelay(reading, aIntervalMs));
    if (zTickerWake.wait_for(lock, delay, [this] { return zTickerStop; })) break;
    // The lock is released while Pulse runs, so the destructor can set the stop flag while
    // callbacks are running.
    lock.unlock();
    Pulse();
    lock.lock();
  }
}

int TClock::NextPulseDelay(TDateTime aReading, int aIntervalMs) {
  // Whole-second intervals are aligned to the reading's seconds, aiming kPulseMarginMs past the
  // boundary. For example, at 730 ms into a second with an interval of 1000, the delay is 1000 -
  // 730 + 20 = 290, which lands at 20 ms; from then on it is 1000. Other intervals are used as
  // given.
  if (aIntervalMs % 1000 != 0) return aIntervalMs;
  const double dayMs = (aReading - std::floor(aReading)) * 86400000.0;
  const int intoSecond = static_cast<int>(std::llround(dayMs) % 1000);
  return aIntervalMs - intoSecond + kPulseMarginMs;
}

void TClock::SetUTC(TDateTime aValue) {
  std::lock_guard<std::mutex> lock(zReadingLock);
  zUTC.store(aValue);
  zPrev = zSource->Now();
}

void TClock::Advance() {
  std::lock_guard<std::mutex> lock(zReadingLock);
  const TDateTime now = zSource->Now();
  // Adds only the source time since the previous SetUTC or Advance, then moves zPrev, so no span
  // of elapsed time is counted twice.
  zUTC.store(zUTC.load() + (now - zPrev));
  zPrev = now;
}

int32_t TClock::TZBmin() const { return static_cast<int32_t>(-std::lround(1440.0 * zTZB)); }

uint16_t TClock::Year() const { return static_cast<uint16_t>(LocalParts().Year); }
uint16_t TClock::Month() const { return static_cast<uint16_t>(LocalParts().Month); }
uint16_t TClock::Day() const { return static_cast<uint16_t>(LocalParts().Day); }
uint16_t TClock::Hour() const { return static_cast<uint16_t>(LocalParts().Hour); }
uint16_t TClock::Minute() const { return static_cast<uint16_t>(LocalParts().Minute); }
uint16_t TClock::NextYear() const { return static_cast<uint16_t>(Year() + 1); }
// The calendar month after this one; adding a fixed 31 days would skip
// February from the last days of January, and so on.
uint16_t TClock::NextMonth() const { return static_cast<uint16_t>(Month() % 12 + 1); }
// Adding a whole day lets the calendar wrap: from 31 January this gives 1. Likewise, NextHour
// gives 0 after 23, and NextMinute gives 0 after 59.
uint16_t TClock::NextDay() const { return static_cast<uint16_t>(DecodeDateTime(Local() + 1.0).Day); }
uint16_t TClock::NextHour() const { return static_cast<uint16_t>(DecodeDateTime(Local() + 1.0 / 24).Hour); }
uint16_t TClock::NextMinute() const {
  return static_cast<uint16_t>(DecodeDateTime(Local() + 1.0 / 1440).Minute);
}

TDateTime TClock::StartThisYear() const { return EncodeDateTime(Year(), 1, 1); }
TDateTime TClock::StartNextYear() const { return EncodeDateTime(Year() + 1, 1, 1); }
TDateTime TClock::StartThisMonth() const {
  const auto p = LocalParts();
  return EncodeDateTime(p.Year, p.Month, 1);
}
TDateTime TClock::StartNextMonth() const {
  const auto p = LocalParts();
  return p.Month == 12 ? EncodeDateTime(p.Year + 1, 1, 1) : EncodeDateTime(p.Year, p.Month + 1, 1);
}

void TClock::Subscribe(TEventList& aList, const std::string& aName, TClockEvent aEvent) {
  // An empty callback is not added, and names are not checked for duplicates.
  if (!aEvent) return;
  auto entry = std::make_shared<TOnEvent>();
  entry->Name = aName;
  entry->Event = std::move(aEvent);
  std::lock_guard<std::recursive_mutex> lock(zLock);
  aList.push_back(std::move(entry));
}

void TClock::Unsubscribe(TEventList& aList, const std::string& aName) {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  for (auto it = aList.begin(); it != aList.end(); ++it) {
    // Only the first matching entry is removed, so a name added twice needs two calls.
    if (SameText((*it)->Name, aName)) {
      (*it)->Removed = true;  // a firing in progress on this thread skips it
      aList.erase(it);
      return;
    }
  }
}

void TClock::AddOnSecond(const std::string& aName, TClockEvent aEvent) { Subscribe(zOnSecond, aName, std::move(aEvent)); }
void TClock::AddOnMinute(const std::string& aName, TClockEvent aEvent) { Subscribe(zOnMinute, aName, std::move(aEvent)); }
void TClock::AddOnHour(const std::string& aName, TClockEvent aEvent) { Subscribe(zOnHour, aName, std::move(aEvent)); }
void TClock::RemoveOnSecond(const std::string& aName) { Unsubscribe(zOnSecond, aName); }
void TClock::RemoveOnMinute(const std::string& aName) { Unsubscribe(zOnMinute, aName); }
void TClock::RemoveOnHour(const std::string& aName) { Unsubscribe(zOnHour, aName); }

// Newest first. Callbacks may change the list; they work on the list itself,
// this pass on a copy of it.
void TClock::Fire(TEventList& aList) {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  // The copy shares the same entries, so a Removed flag that a callback sets is seen later in this
  // pass.
  const TEventList entries = aList;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    TOnEvent& entry = **it;
    if (entry.Removed) continue;
    if (!entry.Event) {
      Unsubscribe(aList, entry.Name);
      continue;
    }
    entry.Event(*this);
  }
}

void TClock::AddAlarm(const std::string& aName, uint16_t aHour, uint16_t aMinute, TAlarm::TAlarmEvent aEvent) {
  // Out-of-range times and empty callbacks are ignored, and a name already present keeps its first
  // alarm.
  if (!aEvent || aHour > 23 || aMinute > 59) return;
  std::lock_guard<std::recursive_mutex> lock(zLock);
  if (FindAlarm(aName)) return;
  zAlarms.push_back(std::make_shared<TAlarm>(aName, aHour, aMinute, std::move(aEvent)));
}

void TClock::RemoveAlarm(const std::string& aName) {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  // Runs backwards so that an erase does not shift the next candidate out of reach; every alarm of
  // that name is removed.
  for (auto i = zAlarms.size(); i-- > 0;) {
    if (SameText(zAlarms[i]->Name(), aName)) zAlarms.erase(zAlarms.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void TClock::ClearAlarms() {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  zAlarms.clear();
}

std::shared_ptr<TAlarm> TClock::FindAlarm(const std::string& aName) const {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  for (const auto& alarm : zAlarms) {
    if (SameText(alarm->Name(), aName)) return alarm;
  }
  return nullptr;
}

// First added first. An alarm removed by an earlier callback of this pass
// does not fire.
void TClock::FireAlarms(int aHour, int aMinute) {
  std::lock_guard<std::recursive_mutex> lock(zLock);
  const auto alarms = zAlarms;
  // Hour and minute become one number, 7:05 giving 705. An alarm whose Last equals it has already
  // fired this minute, so a second pulse within that minute does not fire it again.
  const auto stamp = static_cast<uint16_t>(aHour * 100 + aMinute);
  for (const auto& alarm : alarms) {
    if (alarm->Hour() != aHour || alarm->Minute() != aMinute || alarm->Last() == stamp) continue;
    bool present = false;
    for (const auto& a : zAlarms) present = present || a == alarm;
    if (!present) continue;
    alarm->SetLast(stamp);
    alarm->Trigger();
  }
}

void TClock::SyncSNTP() { std::lock_guard<std::mutex> lock(zSNTPCS); }

void TClock::Pulse() {
  Advance();
  bool idle = false;
  // Only one pulse runs callbacks at a time. A pulse entered while another is running, from
  // another thread or from a callback, has still advanced the reading and returns here. The guard
  // clears the flag on every exit, exceptions included.
  if (!zTickerBusy.compare_exchange_strong(idle, true)) return;
  struct TBusyGuard {
    std::atomic<bool>& Busy;
    ~TBusyGuard() { Busy.store(false); }
  } guard{zTickerBusy};

  try {
    const TDateTimeParts now = DecodeDateTime(zUTC.load());
    Fire(zOnSecond);
    // Minute lists and alarms fire on a pulse whose reading is at second 0, and hour lists fire
    // when the minute is 0 as well.
    if (now.Second == 0) {
      Fire(zOnMinute);
      if (now.Minute == 0) Fire(zOnHour);
      FireAlarms(now.Hour, now.Minute);
    }
  } catch (...) {
    // A failing callback ends this pulse only.
  }
}
