#include "kcMainLoop.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kcLog.h"

TMainLoop* MainLoop = nullptr;

// One piece of work handed over by RunOnMainThread. Its state moves from
// Pending to Running to Done on the main thread, or from Pending to Abandoned
// on the waiting thread; both under zCallLock.
struct TMainLoop::TCall {
  enum class TState { Pending, Running, Done, Abandoned };
  std::function<void()> Work;
  std::exception_ptr Error;
  TState State = TState::Pending;
};

TMainLoop::TMainLoop() : zMainThread(std::this_thread::get_id()), zWork(zContext.get_executor()) {}

TMainLoop::~TMainLoop() {
  Stop();
  zWork.reset();
}

void TMainLoop::AdoptCallingThread() { zMainThread.store(std::this_thread::get_id()); }

bool TMainLoop::IsMainThread() const {
  return zMainThread.load() == std::this_thread::get_id() || zContext.get_executor().running_in_this_thread();
}

void TMainLoop::Run() {
  AdoptCallingThread();
  while (!zStopped.load()) {
    try {
      zContext.run();
      return;
    } catch (...) {
      HandleError(std::current_exception());
    }
  }
}

void TMainLoop::Stop() {
  {
    std::lock_guard<std::mutex> lock(zCallLock);
    zStopped.store(true);
  }
  zCallDone.notify_all();
  zContext.stop();
}

void TMainLoop::Restart() {
  std::lock_guard<std::mutex> lock(zCallLock);
  zStopped.store(false);
  zContext.restart();
}

std::size_t TMainLoop::Poll() {
  AdoptCallingThread();
  std::size_t count = 0;
  for (;;) {
    try {
      return count + zContext.poll();
    } catch (...) {
      ++count;
      HandleError(std::current_exception());
    }
  }
}

std::size_t TMainLoop::RunFor(int aMs) {
  AdoptCallingThread();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
  std::size_t count = 0;
  while (!zStopped.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    try {
      count += zContext.run_until(until);
    } catch (...) {
      ++count;
      HandleError(std::current_exception());
    }
  }
  return count;
}

bool TMainLoop::RunUntil(const std::function<bool()>& aDone, int aTimeoutMs) {
  AdoptCallingThread();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  // Short slices: aDone may turn true through another thread, with no handler
  // left to wake the loop.
  const auto slice = std::chrono::milliseconds(10);
  for (auto now = std::chrono::steady_clock::now(); !aDone() && !zStopped.load() && now < until;
       now = std::chrono::steady_clock::now()) {
    try {
      zContext.run_one_until(std::min(until, now + slice));
    } catch (...) {
      HandleError(std::current_exception());
    }
  }
  return aDone();
}

void TMainLoop::Post(std::function<void()> aWork) { boost::asio::post(zContext, std::move(aWork)); }

void TMainLoop::RunOnMainThread(std::function<void()> aWork, std::stop_token aStop) {
  if (IsMainThread()) {
    aWork();
    return;
  }
  auto call = std::make_shared<TCall>();
  call->Work = std::move(aWork);
  {
    std::lock_guard<std::mutex> lock(zCallLock);
    if (zStopped.load()) throw EMainLoopStopped("The main loop is stopped");
  }
  boost::asio::post(zContext, [this, call] {
    {
      std::lock_guard<std::mutex> lock(zCallLock);
      if (call->State != TCall::TState::Pending) return;
      call->State = TCall::TState::Running;
    }
    try {
      call->Work();
    } catch (...) {
      call->Error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(zCallLock);
      call->State = TCall::TState::Done;
    }
    zCallDone.notify_all();
  });

  // Built before zCallLock is taken: it runs at once when aStop already fired.
  std::stop_callback wake(aStop, [this] {
    std::lock_guard<std::mutex> lock(zCallLock);
    zCallDone.notify_all();
  });
  std::unique_lock<std::mutex> lock(zCallLock);
  // Work the main thread already took up is always waited for: it may use the
  // caller's data.
  zCallDone.wait(lock, [&] {
    return call->State == TCall::TState::Done ||
           (call->State == TCall::TState::Pending && (zStopped.load() || aStop.stop_requested()));
  });
  if (call->State != TCall::TState::Done) {
    call->State = TCall::TState::Abandoned;
    throw EMainLoopStopped(zStopped.load() ? "The main loop is stopped" : "The wait for the main loop was cancelled");
  }
  lock.unlock();
  if (call->Error) std::rethrow_exception(call->Error);
}

void TMainLoop::SetOnError(TErrorHandler aHandler) {
  std::lock_guard<std::mutex> lock(zErrorLock);
  zOnError = std::move(aHandler);
}

void TMainLoop::HandleError(std::exception_ptr aError) {
  TErrorHandler handler;
  {
    std::lock_guard<std::mutex> lock(zErrorLock);
    handler = zOnError;
  }
  if (handler) {
    try {
      handler(aError);
    } catch (...) {
    }
    return;
  }
  std::string text = "Unhandled error in the main loop";
  try {
    std::rethrow_exception(aError);
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
  }
  // The log when one is open, else standard error.
  if (Logger && !Logger->Filename().empty()) {
    try {
      Logger->Log(text);
      return;
    } catch (...) {
    }
  }
  std::cerr << text << std::endl;
}

// ---------------------------------------------------------------------------
// TTimer

// Shared with the handlers queued on the loop, so a tick that is already
// queued when the timer goes away finds the state still there and does nothing.
// zTimer is touched on the main thread only; the rest under zLock.
struct TTimer::TState {
  explicit TState(TMainLoop& aLoop) : Loop(aLoop), Timer(aLoop.Context()) {}

  TMainLoop& Loop;
  boost::asio::steady_timer Timer;
  mutable std::mutex Lock;
  std::condition_variable TickDone;
  int Interval = 1000;
  bool Enabled = false;
  bool Dead = false;
  uint64_t Generation = 0;  // changes whenever the running schedule must end
  std::function<void()> OnTimer;
  std::thread::id TickThread;  // set while OnTimer runs
  bool InTick = false;

  // On the main thread: starts a fresh interval for schedule aGen.
  static void Arm(const std::shared_ptr<TState>& aSelf, uint64_t aGen) {
    int interval;
    {
      std::lock_guard<std::mutex> lock(aSelf->Lock);
      if (aSelf->Dead || !aSelf->Enabled || aGen != aSelf->Generation) return;
      interval = aSelf->Interval;
    }
    if (interval <= 0) {
      aSelf->Timer.cancel();
      return;
    }
    aSelf->Timer.expires_after(std::chrono::milliseconds(interval));
    Wait(aSelf, aGen);
  }

  static void Wait(const std::shared_ptr<TState>& aSelf, uint64_t aGen) {
    aSelf->Timer.async_wait([aSelf, aGen](const boost::system::error_code& aError) {
      if (!aError) Tick(aSelf, aGen);
    });
  }

  // On the main thread: queue the next tick one interval after the last one,
  // then run the handler.
  static void Tick(const std::shared_ptr<TState>& aSelf, uint64_t aGen) {
    std::function<void()> handler;
    int interval;
    {
      std::lock_guard<std::mutex> lock(aSelf->Lock);
      if (aSelf->Dead || !aSelf->Enabled || aGen != aSelf->Generation) return;
      handler = aSelf->OnTimer;
      interval = aSelf->Interval;
      aSelf->InTick = true;
      aSelf->TickThread = std::this_thread::get_id();
    }
    const auto step = std::chrono::milliseconds(interval);
    auto next = aSelf->Timer.expiry() + step;
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next += ((now - next) / step + 1) * step;
    aSelf->Timer.expires_at(next);
    Wait(aSelf, aGen);

    std::exception_ptr error;
    if (handler) {
      try {
        handler();
      } catch (...) {
        error = std::current_exception();
      }
    }
    {
      std::lock_guard<std::mutex> lock(aSelf->Lock);
      aSelf->InTick = false;
    }
    aSelf->TickDone.notify_all();
    if (error) aSelf->Loop.HandleError(error);
  }

  // Ends the running schedule (caller holds Lock) and drops its pending wait.
  static void EndSchedule(const std::shared_ptr<TState>& aSelf) {
    const uint64_t gen = ++aSelf->Generation;
    auto cancel = [aSelf, gen] {
      {
        std::lock_guard<std::mutex> lock(aSelf->Lock);
        if (gen != aSelf->Generation) return;  // a newer schedule owns the timer
      }
      aSelf->Timer.cancel();
    };
    aSelf->Loop.Post(cancel);
  }

  static void StartSchedule(const std::shared_ptr<TState>& aSelf) {
    const uint64_t gen = ++aSelf->Generation;
    aSelf->Loop.Post([aSelf, gen] { Arm(aSelf, gen); });
  }
};

TTimer::TTimer(TMainLoop* aLoop) {
  if (!aLoop) aLoop = MainLoop;
  if (!aLoop) AssertFailure("TTimer needs a main loop", "kcMainLoop", __LINE__);
  z = std::make_shared<TState>(*aLoop);
}

TTimer::~TTimer() {
  std::unique_lock<std::mutex> lock(z->Lock);
  z->Dead = true;
  z->Enabled = false;
  TState::EndSchedule(z);
  // A tick running on another thread may use what its owner is about to free.
  z->TickDone.wait(lock, [this] { return !z->InTick || z->TickThread == std::this_thread::get_id(); });
}

int TTimer::Interval() const {
  std::lock_guard<std::mutex> lock(z->Lock);
  return z->Interval;
}

void TTimer::SetInterval(int aMs) {
  std::lock_guard<std::mutex> lock(z->Lock);
  if (aMs == z->Interval) return;
  z->Interval = aMs;
  if (z->Enabled) TState::StartSchedule(z);
}

bool TTimer::Enabled() const {
  std::lock_guard<std::mutex> lock(z->Lock);
  return z->Enabled;
}

void TTimer::SetEnabled(bool aEnabled) {
  std::lock_guard<std::mutex> lock(z->Lock);
  if (aEnabled == z->Enabled) return;
  z->Enabled = aEnabled;
  if (aEnabled) TState::StartSchedule(z);
  else TState::EndSchedule(z);
}

std::function<void()> TTimer::OnTimer() const {
  std::lock_guard<std::mutex> lock(z->Lock);
  return z->OnTimer;
}

void TTimer::SetOnTimer(std::function<void()> aHandler) {
  std::lock_guard<std::mutex> lock(z->Lock);
  z->OnTimer = std::move(aHandler);
}
