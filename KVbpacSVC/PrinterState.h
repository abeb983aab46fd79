#pragma once
// The printer's state for the info command, asked of the printer SDK on a
// thread of its own, so that a hung SDK call never holds up an answer: a
// reader waits for a reading at most a bounded time, then takes the reading
// last seen, marked as such. Readers at the same time share one SDK call.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class TPrinterState {
 public:
  TPrinterState();
  // Never waits for the reading thread: one held up in the SDK is left to end by itself.
  ~TPrinterState();
  TPrinterState(const TPrinterState&) = delete;
  TPrinterState& operator=(const TPrinterState&) = delete;

  // The adapter's info lines (printer, online state, separator). When the SDK
  // has not answered within aWait (or was already held up longer than that),
  // the lines last seen followed by a line that says how old they are.
  std::vector<std::string> Lines(std::chrono::milliseconds aWait);

  struct TShared;

 private:
  std::shared_ptr<TShared> zShared;  // shared with the reading thread
};
