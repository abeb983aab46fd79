/*
 * Tests the main-thread work loop and its timer: passing work from worker threads to the main
 * thread, carrying exceptions back, stopping and restarting, and sending handler failures to an
 * error callback or the log. Each test builds its own TMainLoop on the test thread and pumps it
 * with RunUntil, RunFor, Poll or Run while other threads call in. That pumping is what lets the
 * workers' blocking calls finish. A call made on the main thread itself runs inline instead.
 * kPatience only bounds the waits, so a loop that never delivers fails the test instead of hanging
 * it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"
#include "kcLog.h"
#include "kcMainLoop.h"

namespace {

// RunUntil returns as soon as its condition holds, so this large bound costs nothing when the loop
// works.
constexpr int kPatience = 10000;  // ms; an upper bound for waits, never a measurement

TEST(MainLoop, StartupCreatesTheProcessWideLoop) {
  // The process-wide loop must already exist, and it must treat the thread running the tests as
  // its main thread.
  ASSERT_NE(MainLoop, nullptr);
  EXPECT_TRUE(MainLoop->IsMainThread());
}

TEST(MainLoop, RunOnMainThreadRunsThereAndWaits) {
  TMainLoop loop;
  const auto mainId = std::this_thread::get_id();
  std::thread::id ranOn;
  std::atomic<bool> returned{false};
  // RunOnMainThread blocks the worker until the main thread has run the work, which happens only
  // while RunUntil pumps the loop below; so returned turns true only after ranOn is set, and join
  // orders the read of ranOn after that write.
  std::thread worker([&] {
    loop.RunOnMainThread([&] { ranOn = std::this_thread::get_id(); });
    returned = true;
  });
  EXPECT_TRUE(loop.RunUntil([&] { return returned.load(); }, kPatience));
  worker.join();
  EXPECT_EQ(ranOn, mainId);
}

TEST(MainLoop, RunOnMainThreadRaisesTheWorksErrorInTheCaller) {
  TMainLoop loop;
  std::string caught;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    try {
      // The exception thrown on the main thread comes back out of RunOnMainThread in this worker
      // with its type and message kept, so this catch sees "boom".
      loop.RunOnMainThread([] { throw EKCError("boom"); });
    } catch (const EKCError& e) {
      caught = e.what();
    }
    finished = true;
  });
  EXPECT_TRUE(loop.RunUntil([&] { return finished.load(); }, kPatience));
  worker.join();
  EXPECT_EQ(caught, "boom");
}

TEST(MainLoop, RunOnMainThreadOnTheMainThreadRunsInline) {
  TMainLoop loop;
  int ran = 0;
  // On the main thread nothing is queued, so ran is already 1 without pumping the loop, and the
  // work's exception escapes directly to this caller.
  loop.RunOnMainThread([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_THROW(loop.RunOnMainThread([] { throw EKCError("inline"); }), EKCError);
}

// A waiting caller must not hang when the loop stops, and the work it gave up
// on must not run later behind its back.
TEST(MainLoop, StopReleasesWaitingCallersWithoutRunningTheirWork) {
  TMainLoop loop;
  std::atomic<int> ran{0};
  std::promise<std::string> outcome;
  std::thread worker([&] {
    try {
      loop.RunOnMainThread([&] { ++ran; });
      outcome.set_value("ran");
    } catch (const EMainLoopStopped&) {
      outcome.set_value("stopped");
    }
  });
  // Let the worker queue its work, then stop from yet another thread.
  auto result = outcome.get_future();
  // The pause only makes it likely that the work is already queued; a call made after Stop also
  // throws EMainLoopStopped, so the expected outcome is "stopped" either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread([&] { loop.Stop(); }).join();
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kPatience)), std::future_status::ready);
  worker.join();
  EXPECT_EQ(result.get(), "stopped");

  EXPECT_TRUE(loop.Stopped());
  // While the loop is stopped, a call from another thread fails at once instead of queueing.
  std::thread([&] { EXPECT_THROW(loop.RunOnMainThread([&] { ++ran; }), EMainLoopStopped); }).join();
  loop.Run();  // returns at once while stopped

  loop.Restart();
  // Poll would run anything still queued, so ran staying 0 shows that the work abandoned by Stop
  // was dropped, not kept for after Restart.
  loop.Poll();
  EXPECT_EQ(ran.load(), 0);
  std::atomic<bool> done{false};
  std::thread again([&] {
    loop.RunOnMainThread([&] { ++ran; });
    done = true;
  });
  EXPECT_TRUE(loop.RunUntil([&] { return done.load(); }, kPatience));
  again.join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(MainLoop, StopTokenCancelsAWaitingCall) {
  TMainLoop loop;
  std::atomic<int> ran{0};
  std::promise<bool> cancelled;
  std::jthread worker([&](std::stop_token aStop) {
    try {
      // Cancelling through the stop token ends only this one wait with EMainLoopStopped; the loop
      // itself keeps running, and the Poll that follows shows the cancelled work was discarded.
      loop.RunOnMainThread([&] { ++ran; }, aStop);
      cancelled.set_value(false);
    } catch (const EMainLoopStopped&) {
      cancelled.set_value(true);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  worker.request_stop();
  auto result = cancelled.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(kPatience)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  loop.Poll();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_FALSE(loop.Stopped());
}

TEST(MainLoop, RunReturnsOnStopAndSurvivesFailingHandlers) {
  TMainLoop loop;
  std::vector<std::string> errors;
  loop.SetOnError([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      errors.push_back(x.what());
    }
  });
  int after = 0;
  loop.Post([] { throw std::runtime_error("handler failed"); });
  loop.Post([&] { ++after; });
  // Posted handlers run in order on the main thread: the failing one goes to the SetOnError
  // callback, the next still runs, and the Stop posted from another thread makes Run return.
  std::thread stopper([&] { loop.Post([&] { loop.Stop(); }); });
  loop.Run();
  stopper.join();
  EXPECT_EQ(errors, std::vector<std::string>{"handler failed"});
  EXPECT_EQ(after, 1);
}

TEST(MainLoop, FailingHandlersAreLoggedByDefault) {
  kctest::TTempDir dir;
  Logger->Open((dir / "loop.log").string(), true);
  TMainLoop loop;
  // With no SetOnError callback the failure is written to the log under this prefix, and Poll
  // still returns normally.
  loop.Post([] { throw EKCError("nobody caught this"); });
  loop.Poll();
  Logger->Close();
  EXPECT_NE(kctest::ReadFile(dir / "loop.log").find("Unhandled error in the main loop: nobody caught this"),
            std::string::npos);
}

// A new timer is disabled with a 1000 ms interval. It is enabled and disabled from other threads,
// yet every tick must run on the loop's main thread; after disabling, 50 ms at a 5 ms interval
// would allow about ten more ticks, and none may come.
TEST(Timer, TicksOnTheMainThreadUntilDisabledFromAnotherThread) {
  TMainLoop loop;
  TTimer timer(&loop);
  EXPECT_FALSE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 1000);
  int ticks = 0;
  bool allOnMain = true;
  timer.SetInterval(5);
  timer.SetOnTimer([&] {
    ++ticks;
    allOnMain = allOnMain && loop.IsMainThread();
  });
  std::thread([&] { timer.SetEnabled(true); }).join();
  EXPECT_TRUE(loop.RunUntil([&] { return ticks >= 3; }, kPatience));
  std::thread([&] { timer.SetEnabled(false); }).join();
  const int seen = ticks;
  loop.RunFor(50);
  EXPECT_EQ(ticks, seen);
  EXPECT_TRUE(allOnMain);
}

TEST(Timer, AFailingTickIsReportedAndTheTimerGoesOn) {
  TMainLoop loop;
  int errors = 0;
  loop.SetOnError([&](std::exception_ptr) { ++errors; });
  TTimer timer(&loop);
  int ticks = 0;
  timer.SetInterval(5);
  timer.SetOnTimer([&] {
    // The first tick throws; the error callback counts it once and the timer keeps ticking, so a
    // second tick is reached.
    if (++ticks == 1) throw EKCError("first tick fails");
  });
  timer.SetEnabled(true);
  EXPECT_TRUE(loop.RunUntil([&] { return ticks >= 2; }, kPatience));
  EXPECT_EQ(errors, 1);
}

// A handler may switch its own timer off, or free it; either way no tick follows.
TEST(Timer, NoTickAfterDisableOrDestructionInsideATick) {
  TMainLoop loop;
  int ticksA = 0, ticksB = 0;
  TTimer a(&loop);
  auto b = std::make_unique<TTimer>(&loop);
  a.SetInterval(5);
  b->SetInterval(5);
  a.SetOnTimer([&] {
    ++ticksA;
    a.SetEnabled(false);
  });
  b->SetOnTimer([&] {
    ++ticksB;
    // Destroying the timer from inside its own handler must stop it as surely as disabling it
    // does; the 50 ms after both ticked spans about ten more intervals with no further tick.
    b.reset();
  });
  a.SetEnabled(true);
  b->SetEnabled(true);
  EXPECT_TRUE(loop.RunUntil([&] { return ticksA == 1 && ticksB == 1; }, kPatience));
  loop.RunFor(50);
  EXPECT_EQ(ticksA, 1);
  EXPECT_EQ(ticksB, 1);
}

TEST(Timer, ZeroIntervalNeverTicks) {
  TMainLoop loop;
  TTimer timer(&loop);
  int ticks = 0;
  timer.SetOnTimer([&] { ++ticks; });
  // Enabled with interval 0, the timer stays idle; setting a usable interval while it is enabled
  // starts it without enabling it again.
  timer.SetInterval(0);
  timer.SetEnabled(true);
  loop.RunFor(30);
  EXPECT_EQ(ticks, 0);
  timer.SetInterval(5);  // a usable interval starts it
  EXPECT_TRUE(loop.RunUntil([&] { return ticks >= 1; }, kPatience));
}

}  // namespace
