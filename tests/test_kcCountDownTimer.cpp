/*
 * Tests TCountDownTimer on a private TMainLoop. A count of N seconds reports (start, remaining)
 * for each remaining value from N-1 down to 1. It then calls its time-out callback once, on the
 * loop's main thread, and nothing more. A count of one second or less gives only the time-out, and
 * a null time-out callback lets the count end silently. Destroying a timer, even from inside its
 * own callback, stops all further calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kcCountDownTimer.h"

namespace {

constexpr int kPatience = 10000;  // ms; an upper bound for waits, never a measurement
constexpr int kTickMs = 5;

// Runs a countdown to its end on a private loop and records its callbacks.
class CountDown : public ::testing::Test {
 protected:
  std::string Run(int32_t aSeconds) {
    bool over = false;
    TCountDownTimer timer(
        aSeconds,
        [&](TCountDownTimer& aSender) {
          zLog += "timeout ";
          over = true;
          // The sender passed to the callback is the timer itself.
          EXPECT_EQ(&aSender, &timer);
          EXPECT_TRUE(zLoop.IsMainThread());
        },
        [&](TCountDownTimer&, int32_t aStart, int32_t aValue) {
          zLog += '(';
          zLog += std::to_string(aStart);
          zLog += ',';
          zLog += std::to_string(aValue);
          zLog += ") ";
        },
        &zLoop, kTickMs);
    // Runs the loop until the time-out sets "over", failing if that takes longer than kPatience.
    EXPECT_TRUE(zLoop.RunUntil([&] { return over; }, kPatience));
    zLoop.RunFor(5 * kTickMs);  // nothing follows the time-out
    return zLog;
  }

  TMainLoop zLoop;
  std::string zLog;
};

TEST_F(CountDown, ReportsEachRemainingSecondThenTimesOut) {
  const struct {
    int32_t Seconds;
    const char* Calls;
  } cases[] = {
      {3, "(3,2) (3,1) timeout "},
      {2, "(2,1) timeout "},
      {1, "timeout "},
      {0, "timeout "},
      {-4, "timeout "},
      {INT32_MIN, "timeout "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Seconds);
    zLog.clear();
    EXPECT_EQ(Run(c.Seconds), c.Calls);
  }
}

TEST_F(CountDown, WithoutATimeOutCallbackTheCountEndsSilently) {
  int progress = 0;
  TCountDownTimer timer(2, nullptr, [&](TCountDownTimer&, int32_t, int32_t) { ++progress; }, &zLoop, kTickMs);
  // Value() reaching 0 marks the end, since there is no time-out callback; a two-second count
  // reports once.
  EXPECT_TRUE(zLoop.RunUntil([&] { return timer.Value() == 0; }, kPatience));
  zLoop.RunFor(5 * kTickMs);
  EXPECT_EQ(progress, 1);
  EXPECT_EQ(timer.Value(), 0);
}

TEST_F(CountDown, DestructionStopsTheCountEvenFromItsOwnCallback) {
  int calls = 0;
  std::unique_ptr<TCountDownTimer> own;
  own = std::make_unique<TCountDownTimer>(
      5, [&](TCountDownTimer&) { ++calls; },
      [&](TCountDownTimer&, int32_t, int32_t) {
        ++calls;
        // Destroying the timer from inside its first progress callback must stop it at once.
        own.reset();
      },
      &zLoop, kTickMs);
  auto other = std::make_unique<TCountDownTimer>(
      5, [&](TCountDownTimer&) { ++calls; }, [&](TCountDownTimer&, int32_t, int32_t) { ++calls; }, &zLoop, kTickMs);
  // Destroyed before the loop runs, so none of its callbacks may fire; the single expected call is
  // own's first progress report.
  other.reset();
  EXPECT_TRUE(zLoop.RunUntil([&] { return own == nullptr; }, kPatience));
  zLoop.RunFor(10 * kTickMs);
  EXPECT_EQ(calls, 1);
}

}  // namespace
