/*
 * Counts down on a main-loop timer. Each tick disables the timer and lowers the count, then either
 * calls the time-out callback and stops, or reports progress and re-enables the timer. The shared
 * zAlive flag lets a callback destroy this object.
 */
#include "kcCountDownTimer.h"

#include <cstdint>

TCountDownTimer::TCountDownTimer(int32_t aNumSeconds, TTimeOutEvent aTimeOut, TCountDownProgressEvent aProgress,
                                 TMainLoop* aLoop, int aTickMs)
    : zValue(aNumSeconds),
      zStart(aNumSeconds),
      zTimeOut(std::move(aTimeOut)),
      zProgress(std::move(aProgress)),
      zAlive(std::make_shared<bool>(true)),
      zTimer(aLoop) {
  zTimer.SetInterval(aTickMs);
  zTimer.SetOnTimer([this] { TimerTimer(); });
  zTimer.SetEnabled(true);
}

TCountDownTimer::~TCountDownTimer() {
  *zAlive = false;
  zTimer.SetEnabled(false);
}

void TCountDownTimer::TimerTimer() {
  zTimer.SetEnabled(false);
  // The least count would wrap round to the greatest and count for 68 years.
  if (zValue != INT32_MIN) --zValue;
  if (zValue < 1) {
    if (zTimeOut) zTimeOut(*this);
    return;
  }
  if (zProgress) {
    const auto alive = zAlive;
    zProgress(*this, zStart, zValue);
    // The local copy keeps the flag alive; a destroyed countdown must not touch zTimer again.
    if (!*alive) return;
  }
  zTimer.SetEnabled(true);
}
