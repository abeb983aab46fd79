#pragma once
// The program's main loop: an Asio io_context run by the main thread. Timer
// ticks, received UDP datagrams and other work handed over by background
// threads run here, one handler at a time.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "kcTools.h"

// Raised by RunOnMainThread when the work did not run: the loop was stopped,
// or the caller's stop token was triggered while the work was still waiting.
class EMainLoopStopped : public EKCError {
 public:
  using EKCError::EKCError;
};

class TMainLoop {
 public:
  using TErrorHandler = std::function<void(std::exception_ptr)>;

  // The creating thread counts as the main thread until a thread runs the loop.
  TMainLoop();
  // Stops the loop; pending work is dropped without running.
  ~TMainLoop();
  TMainLoop(const TMainLoop&) = delete;
  TMainLoop& operator=(const TMainLoop&) = delete;

  boost::asio::io_context& Context() { return zContext; }

  // Runs handlers on the calling thread (which becomes the main thread) until
  // Stop(). Returns at once when the loop was already stopped. An exception
  // escaping a handler goes to the error handler and the loop goes on.
  void Run();
  // Any thread. Makes Run return, and makes waiting and later RunOnMainThread
  // calls fail with EMainLoopStopped, until Restart().
  void Stop();
  bool Stopped() const { return zStopped.load(); }
  // Clears a Stop() so that the loop can run again.
  void Restart();

  // Helpers for tests and start-up code: run the handlers that are ready
  // (Poll), handlers for about aMs milliseconds (RunFor), or until aDone()
  // holds or aTimeoutMs passed (RunUntil, returns aDone()).
  std::size_t Poll();
  std::size_t RunFor(int aMs);
  bool RunUntil(const std::function<bool()>& aDone, int aTimeoutMs);

  // Queues work for the main thread; returns at once (any thread).
  void Post(std::function<void()> aWork);
  // Runs aWork on the main thread and waits until it ran; an exception it
  // raises is raised again here. On the main thread the work runs at once.
  // Raises EMainLoopStopped, without running the work, when the loop is
  // stopped or aStop is triggered before the main thread took the work up.
  void RunOnMainThread(std::function<void()> aWork, std::stop_token aStop = {});

  bool IsMainThread() const;

  // Receives exceptions that escape handlers; by default they are written to
  // the open log, or to standard error.
  void SetOnError(TErrorHandler aHandler);
  void HandleError(std::exception_ptr aError);

 private:
  struct TCall;
  void AdoptCallingThread();

  std::mutex zCallLock;  // guards zStopped changes and every TCall's state
  std::condition_variable zCallDone;
  std::atomic<bool> zStopped{false};
  std::atomic<std::thread::id> zMainThread;
  std::mutex zErrorLock;
  TErrorHandler zOnError;
  mutable boost::asio::io_context zContext;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> zWork;
};

// The process-wide main loop, created by TStartup.
extern TMainLoop* MainLoop;

// An interval timer whose ticks run on a main loop. Created disabled, with an
// interval of 1000 ms. Ticks come at fixed steps of one interval from the
// moment it was enabled (ticks missed while the loop was busy are skipped);
// enabling it again, or changing the interval while enabled, starts a fresh
// interval. Enabled, Interval and OnTimer may be changed from any thread; once
// the destructor or SetEnabled(false) returned, no new tick begins.
class TTimer {
 public:
  explicit TTimer(TMainLoop* aLoop = nullptr);  // nullptr: the process-wide MainLoop
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  int Interval() const;
  void SetInterval(int aMs);  // 0 or less: no ticks
  bool Enabled() const;
  void SetEnabled(bool aEnabled);
  std::function<void()> OnTimer() const;
  void SetOnTimer(std::function<void()> aHandler);

 private:
  struct TState;
  std::shared_ptr<TState> z;
};
