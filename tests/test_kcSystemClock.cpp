/*
 * Tests TClock, which keeps a reading taken from a time source plus an offset set through SetUTC
 * or SetLocal, and moves it on each Pulse. On a pulse it fires second, minute and hour
 * subscriptions and named daily alarms, and it answers calendar questions about its reading. Most
 * tests use TSimulatedTimeSource with interval 0, so no pulse thread runs and the test calls every
 * Pulse itself. Other tests cover the process-wide Clock, the delay until the next pulse and the
 * real pulse thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "kcSystemClock.h"

namespace {

// A clock on simulated time without a pulse thread: the test drives each pulse.
class SimulatedClock : public ::testing::Test {
 protected:
  // Replaces both the time source and the clock, so one test may call it again for each case.
  void StartAt(TDateTime aStart) {
    zTime = std::make_shared<TSimulatedTimeSource>(aStart);
    zClock = std::make_unique<TClock>(zTime, 0);
  }
  // One pulse per second of simulated time, aSeconds times.
  void StepSeconds(int aSeconds) {
    for (int i = 0; i < aSeconds; ++i) {
      // Time moves before the pulse, so each pulse reads a new second.
      zTime->AdvanceMs(1000);
      zClock->Pulse();
    }
  }

  std::shared_ptr<TSimulatedTimeSource> zTime;
  std::unique_ptr<TClock> zClock;
};

TEST(ClockStartup, TheProcessWideClockReadsLocalTimeWithoutBias) {
  ASSERT_NE(Clock, nullptr);
  EXPECT_EQ(Clock->TZBmin(), 0);
  // Between two readings of the local wall clock; the reading moves once a
  // second, so it may lag by up to one pulse.
  const TDateTime before = LocalWallClock();
  const TDateTime reading = Clock->Local();
  const TDateTime after = LocalWallClock();
  // The two-second allowance covers the reading lagging by up to one pulse.
  EXPECT_GE(reading, before - 2 * kcOneSecond);
  EXPECT_LE(reading, after);
}

TEST_F(SimulatedClock, StartsAtTheWallClockAndKeepsAnOffsetThroughPulses) {
  const TDateTime start = EncodeDateTime(2024, 5, 6, 10, 0, 0, 250);
  StartAt(start);
  EXPECT_EQ(zClock->UTC(), start);
  EXPECT_EQ(zClock->Local(), start);
  EXPECT_EQ(zClock->TZBmin(), 0);

  // TDateTime counts days, so 2.0 / 24 is two hours: the reading becomes 12:00:00.250.
  zClock->SetUTC(start + 2.0 / 24);
  zTime->AdvanceMs(5000);
  EXPECT_EQ(zClock->Local(), start + 2.0 / 24) << "the reading moves only on a pulse";
  zClock->Pulse();
  // The offset is kept, so the 5 s the source advanced show in the reading.
  EXPECT_EQ(MilliSecondsBetween(start + 2.0 / 24, zClock->Local()), 5000);

  // A jump of the wall clock is followed, the offset kept.
  zTime->AdvanceMs(-60000);
  zClock->Pulse();
  // Trace: 12:00:05.250 minus the 60 s jump gives 11:59:05.250.
  EXPECT_EQ(FormatDateTime("hh:nn:ss.zzz", zClock->Local()), "11:59:05.250");

  zClock->SetLocal(start);
  StepSeconds(1);
  // SetLocal moves the offset back; one step later UTC reads 10:00:01.250, the same as local time,
  // because the bias is 0.
  EXPECT_EQ(FormatDateTime("hh:nn:ss.zzz", zClock->UTC()), "10:00:01.250");
}

TEST_F(SimulatedClock, StepAcrossAMinuteFiresMinuteSubscriptionsAndTheAlarmOnce) {
  StartAt(EncodeDateTime(2024, 5, 6, 7, 14, 58));
  int seconds = 0, minutes = 0, hours = 0, alarms = 0;
  std::thread::id alarmThread;
  zClock->AddOnSecond("s", [&](TClock&) { ++seconds; });
  zClock->AddOnMinute("m", [&](TClock&) { ++minutes; });
  zClock->AddOnHour("h", [&](TClock&) { ++hours; });
  zClock->AddAlarm("wake", 7, 15, [&](TAlarm& a) {
    ++alarms;
    EXPECT_EQ(a.Name(), "wake");
  });

  // Starting at 07:14:58, the 67 pulses cross 07:15:00 and 07:16:00, giving two minute callbacks,
  // no hour, and one match for the 07:15 alarm.
  StepSeconds(2 + 60 + 5);  // up to 07:16:05
  EXPECT_EQ(seconds, 67);
  EXPECT_EQ(minutes, 2);
  EXPECT_EQ(hours, 0);
  EXPECT_EQ(alarms, 1);
  // Alarm names match regardless of letter case, and Last holds hour * 100 + minute of the last
  // firing: 7 * 100 + 15.
  EXPECT_EQ(zClock->FindAlarm("WAKE")->Last(), 715);

  // The next day at 07:15 it stays quiet until Last is written.
  zTime->Set(EncodeDateTime(2024, 5, 7, 7, 14, 59));
  // After the source jumps, SetUTC realigns the reading with it; otherwise the old offset would
  // carry over.
  zClock->SetUTC(zTime->Now());
  StepSeconds(1);
  EXPECT_EQ(alarms, 1);
  // Writing 0 to Last arms the alarm again for 07:15.
  zClock->FindAlarm("wake")->SetLast(0);
  zTime->Set(EncodeDateTime(2024, 5, 8, 7, 14, 59));
  zClock->SetUTC(zTime->Now());
  StepSeconds(1);
  EXPECT_EQ(alarms, 2);
}

// Only a pulse that lands on second 0 fires the minute callbacks: a pulse
// that skips it misses that minute.
TEST_F(SimulatedClock, APulseSkippingSecondZeroFiresNothingForThatMinute) {
  StartAt(EncodeDateTime(2024, 5, 6, 6, 59, 58));
  int minutes = 0, hours = 0, alarms = 0;
  zClock->AddOnMinute("m", [&](TClock&) { ++minutes; });
  zClock->AddOnHour("h", [&](TClock&) { ++hours; });
  zClock->AddAlarm("seven", 7, 0, [&](TAlarm&) { ++alarms; });
  // The jump from 06:59:59 to 07:00:01 never lands on second 0, so the hour changes without firing
  // the minute, hour or alarm callbacks.
  StepSeconds(1);  // 06:59:59
  zTime->AdvanceMs(2000);
  zClock->Pulse();  // 07:00:01
  EXPECT_EQ(zClock->Hour(), 7);
  EXPECT_EQ(minutes + hours + alarms, 0);
}

TEST_F(SimulatedClock, SubscriptionsFireNewestFirstAndRemoveTakesTheOldest) {
  StartAt(EncodeDateTime(2024, 5, 6, 8, 59, 59));
  std::string order;
  zClock->AddOnHour("a", [&](TClock&) { order += "a1 "; });
  zClock->AddOnHour("b", [&](TClock&) { order += "b "; });
  zClock->AddOnHour("A", [&](TClock&) { order += "a2 "; });
  // A null callback is not stored.
  zClock->AddOnHour("none", nullptr);  // ignored
  StepSeconds(1);
  EXPECT_EQ(order, "a2 b a1 ");

  // Names match regardless of letter case, so "a" matches both "a" and "A"; the oldest match is
  // removed.
  zClock->RemoveOnHour("a");  // the older of the two
  order.clear();
  // One hour after 09:00:00 is 10:00:00, the next hour boundary.
  zTime->AdvanceMs(3600 * 1000);
  zClock->Pulse();
  EXPECT_EQ(order, "a2 b ");
}

// Callbacks run with the lists locked; they may still change them.
TEST_F(SimulatedClock, CallbacksMayUnsubscribeDuringAPulse) {
  StartAt(EncodeDateTime(2024, 5, 6, 8, 0, 0));
  std::string calls;
  zClock->AddOnSecond("old", [&](TClock&) { calls += "old "; });
  zClock->AddOnSecond("self", [&](TClock& c) {
    calls += "self ";
    c.RemoveOnSecond("self");
    // Callbacks run newest first, so "self" runs before "old" and removes it before its turn; by
    // the second pulse both are gone.
    c.RemoveOnSecond("old");  // not yet called in this pulse: it is skipped
  });
  StepSeconds(2);
  EXPECT_EQ(calls, "self ");
}

TEST_F(SimulatedClock, AFailingCallbackEndsOnlyThatPulse) {
  StartAt(EncodeDateTime(2024, 5, 6, 8, 0, 58));
  int minutes = 0, seconds = 0;
  zClock->AddOnMinute("m", [&](TClock&) { ++minutes; });
  zClock->AddOnSecond("s", [&](TClock&) {
    if (++seconds == 2) throw std::runtime_error("second callback fails at 08:01:00");
  });
  StepSeconds(1);  // 08:00:59
  // Second callbacks run before minute callbacks in a pulse: the throw at 08:01:00 is caught
  // within Pulse and skips that pulse's minute callback.
  EXPECT_NO_THROW(StepSeconds(1));  // 08:01:00: the failure skips the minute callback
  EXPECT_EQ(minutes, 0);
  zTime->AdvanceMs(60000);
  zClock->Pulse();  // 08:02:00
  // The 08:02:00 pulse runs normally, with the third second callback and the first minute
  // callback.
  EXPECT_EQ(seconds, 3);
  EXPECT_EQ(minutes, 1);
}

TEST_F(SimulatedClock, AlarmArgumentsOutOfRangeOrTakenNamesChangeNothing) {
  StartAt(EncodeDateTime(2024, 5, 6, 8, 0, 0));
  auto fired = [](TAlarm&) {};
  // Hour 24, minute 60 and a null callback are each refused, so none of these alarms exists.
  zClock->AddAlarm("late", 24, 0, fired);
  zClock->AddAlarm("odd", 10, 60, fired);
  zClock->AddAlarm("empty", 10, 0, nullptr);
  EXPECT_EQ(zClock->FindAlarm("late"), nullptr);
  EXPECT_EQ(zClock->FindAlarm("odd"), nullptr);
  EXPECT_EQ(zClock->FindAlarm("empty"), nullptr);

  zClock->AddAlarm("Wake", 7, 15, fired);
  // A name already taken, in any letter case, is refused; the first alarm keeps its 7:15.
  zClock->AddAlarm("WAKE", 9, 30, fired);
  auto alarm = zClock->FindAlarm("wake");
  ASSERT_NE(alarm, nullptr);
  EXPECT_EQ(alarm->Hour(), 7);
  EXPECT_EQ(alarm->Minute(), 15);
  // A new alarm's Last is 99, which no valid hour * 100 + minute can equal, so its first match
  // fires.
  EXPECT_EQ(alarm->Last(), 99);

  zClock->RemoveAlarm("wAkE");
  EXPECT_EQ(zClock->FindAlarm("wake"), nullptr);
  zClock->AddAlarm("x", 1, 2, fired);
  zClock->AddAlarm("y", 3, 4, fired);
  zClock->ClearAlarms();
  EXPECT_EQ(zClock->FindAlarm("x"), nullptr);
  EXPECT_EQ(zClock->FindAlarm("y"), nullptr);
}

TEST_F(SimulatedClock, CalendarQuestions) {
  struct TCase {
    TDateTime At;
    uint16_t Year, Month, Day, Hour, Minute, NextMonth, NextDay, NextHour, NextMinute;
    TDateTime StartThisMonth, StartNextMonth;
  };
  // The cases cover the wrap of each Next value: Jan 31 gives next day 1 and month 2; December
  // gives month 1; 23:30 gives hour 0; 10:59 gives minute 0; Feb 29, 2024 is a leap day and is
  // followed by Mar 1.
  const TCase cases[] = {
      {EncodeDateTime(2024, 1, 31), 2024, 1, 31, 0, 0, 2, 1, 1, 1, EncodeDateTime(2024, 1, 1),
       EncodeDateTime(2024, 2, 1)},
      {EncodeDateTime(2023, 12, 15, 23, 30), 2023, 12, 15, 23, 30, 1, 16, 0, 31, EncodeDateTime(2023, 12, 1),
       EncodeDateTime(2024, 1, 1)},
      {EncodeDateTime(2024, 2, 29, 10, 59, 30), 2024, 2, 29, 10, 59, 3, 1, 11, 0, EncodeDateTime(2024, 2, 1),
       EncodeDateTime(2024, 3, 1)},
      {EncodeDateTime(2024, 3, 30, 12), 2024, 3, 30, 12, 0, 4, 31, 13, 1, EncodeDateTime(2024, 3, 1),
       EncodeDateTime(2024, 4, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatDateTime("yyyy-mm-dd hh:nn:ss", c.At));
    StartAt(c.At);
    const TClock& k = *zClock;
    EXPECT_EQ(k.Year(), c.Year);
    EXPECT_EQ(k.Month(), c.Month);
    EXPECT_EQ(k.Day(), c.Day);
    EXPECT_EQ(k.Hour(), c.Hour);
    EXPECT_EQ(k.Minute(), c.Minute);
    EXPECT_EQ(k.NextYear(), c.Year + 1);
    EXPECT_EQ(k.NextMonth(), c.NextMonth);
    EXPECT_EQ(k.NextDay(), c.NextDay);
    EXPECT_EQ(k.NextHour(), c.NextHour);
    EXPECT_EQ(k.NextMinute(), c.NextMinute);
    EXPECT_EQ(k.StartThisYear(), EncodeDateTime(c.Year, 1, 1));
    EXPECT_EQ(k.StartNextYear(), EncodeDateTime(c.Year + 1, 1, 1));
    EXPECT_EQ(k.StartThisMonth(), c.StartThisMonth);
    EXPECT_EQ(k.StartNextMonth(), c.StartNextMonth);
  }
}

TEST(ClockPulseDelay, WholeSecondIntervalsLandJustAfterASecondBegins) {
  struct TCase {
    int IntoSecondMs, IntervalMs, Delay;
  };
  // A whole-second interval aims 20 ms past the start of a second: 500 ms in gives 1000 - 500 + 20
  // = 520, 999 gives 21, and 300 with 2000 gives 1720. Other intervals are used as they stand.
  const TCase cases[] = {
      {0, 1000, 1020}, {20, 1000, 1000}, {21, 1000, 999}, {500, 1000, 520}, {999, 1000, 21},
      {300, 2000, 1720}, {300, 1500, 1500},  // not whole seconds: the plain interval
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.IntoSecondMs) + " ms into the second, interval " + std::to_string(c.IntervalMs));
    const TDateTime reading = EncodeDateTime(2024, 5, 6, 7, 14, 59, c.IntoSecondMs);
    EXPECT_EQ(TClock::NextPulseDelay(reading, c.IntervalMs), c.Delay);
  }
}

// The real pulse thread calls back on its own thread, and the clock can be
// destroyed at any moment.
TEST(ClockThread, PulsesOnItsOwnThreadAndStopsOnDestruction) {
  // The default constructor starts the real pulse thread.
  auto clock = std::make_unique<TClock>();
  std::promise<std::thread::id> firstPulse;
  std::atomic<bool> once{false};
  clock->AddOnSecond("probe", [&](TClock&) {
    // The exchange lets only the first callback set the promise, since a promise may be set only
    // once.
    if (!once.exchange(true)) firstPulse.set_value(std::this_thread::get_id());
  });
  auto pulsed = firstPulse.get_future();
  ASSERT_EQ(pulsed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(pulsed.get(), std::this_thread::get_id());
  // The clock is destroyed right after SyncSNTP while its thread runs; the test checks only that
  // this returns.
  clock->SyncSNTP();
  clock.reset();

}

// Below the least pulse interval no pulse thread runs: the reading moves only
// through Pulse().
TEST(ClockThread, AShortIntervalLeavesThePulsesToTheCaller) {
  const TDateTime start = EncodeDateTime(2024, 5, 6, 7, 14, 58);
  auto time = std::make_shared<TSimulatedTimeSource>(start);
  // 200 ms is below the least pulse interval, so no thread starts.
  TClock idle(time, 200);
  int seconds = 0;
  idle.AddOnSecond("s", [&](TClock&) { ++seconds; });
  time->AdvanceMs(3000);
  EXPECT_EQ(idle.Local(), start);
  idle.Pulse();
  // One pulse fires the second callback once, though 3 s have passed.
  EXPECT_EQ(seconds, 1);
  EXPECT_EQ(MilliSecondsBetween(start, idle.Local()), 3000);
}

}  // namespace
