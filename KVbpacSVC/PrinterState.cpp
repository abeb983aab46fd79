/*
 * Runs the printer SDK's info query on one detached thread and lets callers wait only a bounded
 * time for it. Lines marks a reading as wanted and wakes the thread unless one is already pending,
 * then waits for the reading count to change. The thread makes the SDK call with the lock released
 * and publishes lines, error and time under the lock. The shared state is held by shared_ptr so
 * that it outlives the TPrinterState, and the destructor only sets Quit.
 */
#include "PrinterState.h"

#include <condition_variable>
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <thread>

#include "kcBrotherBPAC.h"
#include "kcComInit.h"
#include "kcTools.h"

using TClock = std::chrono::steady_clock;

struct TPrinterState::TShared {
  std::mutex Lock;
  std::condition_variable Asked;
  std::condition_variable Answered;
  bool Quit = false;
  bool Asking = false;          // a reading is wanted or under way
  TClock::time_point AskedAt;   // when it was wanted
  uint64_t Readings = 0;        // taken so far
  std::vector<std::string> Last;
  std::string LastError;  // of the last reading, which then has no lines
  TClock::time_point LastAt;

  // The thread holds its own shared_ptr copy, so the state stays valid after the owner is gone,
  // even while an SDK call hangs.
  static void ReadingThread(std::shared_ptr<TShared> aShared) {
    const TComInit com;
    std::unique_lock<std::mutex> g(aShared->Lock);
    for (;;) {
      aShared->Asked.wait(g, [&] { return aShared->Quit || aShared->Asking; });
      if (aShared->Quit) return;
      // Unlocked during the SDK call, so readers can time out and take the last lines instead of
      // blocking on the mutex.
      g.unlock();
      std::vector<std::string> lines;
      std::string error;
      try {
        TBrotherBPAC bpac;
        bpac.PrinterInfo(lines);
      } catch (const std::exception& e) {
        error = e.what();
        if (error.empty()) error = "Unknown error";
      } catch (...) {
        error = "Unknown error";
      }
      g.lock();
      aShared->Last = std::move(lines);
      aShared->LastError = std::move(error);
      aShared->LastAt = TClock::now();
      ++aShared->Readings;
      // Cleared so that the next Lines call asks for a fresh reading rather than waiting on this
      // finished one.
      aShared->Asking = false;
      aShared->Answered.notify_all();
    }
  }
};

TPrinterState::TPrinterState() : zShared(std::make_shared<TShared>()) {
  std::thread(&TShared::ReadingThread, zShared).detach();
}

TPrinterState::~TPrinterState() {
  std::lock_guard<std::mutex> g(zShared->Lock);
  zShared->Quit = true;
  zShared->Asked.notify_all();
}

std::vector<std::string> TPrinterState::Lines(std::chrono::milliseconds aWait) {
  TShared& s = *zShared;
  std::unique_lock<std::mutex> g(s.Lock);
  const auto now = TClock::now();
  const uint64_t before = s.Readings;
  if (!s.Asking) {
    s.Asking = true;
    s.AskedAt = now;
    s.Asked.notify_one();
  }
  // A reading held up longer than a reader may wait is not waited for again.
  const auto until = std::max(now, s.AskedAt + aWait);
  if (s.Answered.wait_until(g, until, [&] { return s.Readings != before; })) {
    if (!s.LastError.empty()) throw EKCError(s.LastError);  // as if asked here
    return s.Last;
  }
  std::vector<std::string> lines = s.Last;
  // With no reading yet, or a last reading that failed, there are no lines to age, so placeholder
  // lines stand in.
  if (s.Readings == 0 || !s.LastError.empty()) {
    lines = {"Printer : ?", "Online  : UNKNOWN", "-----------------------",
             "State   : the printer does not answer"};
  } else {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(TClock::now() - s.LastAt).count();
    lines.push_back("State   : as last seen " + std::to_string(age) + " s ago; the printer does not answer");
  }
  return lines;
}
