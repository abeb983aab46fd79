#pragma once
// A countdown of whole seconds on the main loop: reports each remaining count
// to a progress callback and calls a time-out callback when the count is over.

#include <cstdint>
#include <functional>
#include <memory>

#include "kcMainLoop.h"

class TCountDownTimer {
 public:
  using TTimeOutEvent = std::function<void(TCountDownTimer& aSender)>;
  using TCountDownProgressEvent = std::function<void(TCountDownTimer& aSender, int32_t aStart, int32_t aValue)>;

  // Counting starts at once. A count of N >= 2 reports N-1 down to 1, one per
  // tick, and times out on the N-th tick; a count below 2 times out on the
  // first tick. Either callback may be empty. Each tick's interval starts
  // after the previous tick's callback returned. aLoop nullptr: MainLoop;
  // aTickMs is one second except in tests.
  TCountDownTimer(int32_t aNumSeconds, TTimeOutEvent aTimeOut, TCountDownProgressEvent aProgress,
                  TMainLoop* aLoop = nullptr, int aTickMs = 1000);
  // Stops the count wherever it stands; no callback follows. A callback may
  // destroy its own countdown.
  ~TCountDownTimer();
  TCountDownTimer(const TCountDownTimer&) = delete;
  TCountDownTimer& operator=(const TCountDownTimer&) = delete;

  int32_t Value() const { return zValue; }
  int32_t Start() const { return zStart; }

 private:
  void TimerTimer();

  int32_t zValue;
  int32_t zStart;
  TTimeOutEvent zTimeOut;
  TCountDownProgressEvent zProgress;
  std::shared_ptr<bool> zAlive;  // false once destroyed; checked after a callback
  TTimer zTimer;                 // last: it goes first, before what its ticks use
};
