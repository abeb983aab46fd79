/*
 * Tests the service control functions against TScriptedSvcApi, which replays a script of state
 * answers and moves a simulated clock in Pause, so each wait is judged by the pauses it records
 * instead of real sleeping. The tests check each result, the number of stop and start requests,
 * the access asked for at each open and, through TearDown, that every opened handle was closed
 * again. One test runs the real platform overloads on an absent service. The systemd fixture
 * scripts the systemctl runner to check how unit states become state codes and which commands are
 * sent.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kcServiceManager.h"

namespace {

// A service control that plays back a script of status answers and keeps
// simulated time, so that no wait really sleeps.
class TScriptedSvcApi : public TSvcApi {
 public:
  // Each switch, when false, makes the matching call fail: opening the manager, opening the
  // service, or the stop or start request.
  bool ManagerOpens = true;
  bool ServiceExists = true;
  bool StopAccepted = true;
  bool StartAccepted = true;
  // Successive answers of QueryState; nullopt is a failing query. The last repeats.
  std::vector<std::optional<TSvcState>> Answers;

  // OpenHandles rises on each successful open and falls on each close, so it must end at zero;
  // Queries also picks the next entry of Answers.
  int OpenHandles = 0;
  int Queries = 0;
  int Stops = 0;
  int Starts = 0;
  // Every OpenSvc call records the access it asked for, in order, even when the service is absent.
  std::vector<TSvcAccess> Accesses;
  std::vector<uint32_t> Pauses;
  // Only Pause moves Now, so a wait bounded by time ends once its recorded pauses add up to the
  // limit.
  int64_t Now = 1000;

  THandle OpenManager(const std::string& aMachine) override {
    // Every call in these tests targets the local machine, given as an empty machine name.
    EXPECT_EQ(aMachine, "");
    // A handle of 0 means the open failed.
    return ManagerOpens ? Open() : 0;
  }
  THandle OpenSvc(THandle aManager, const std::string& aName, TSvcAccess aAccess) override {
    EXPECT_NE(aManager, 0u);
    EXPECT_EQ(aName, "KVbpacService");
    Accesses.push_back(aAccess);
    return ServiceExists ? Open() : 0;
  }
  bool QueryState(THandle, TSvcState& aState) override {
    // Queries counts failing calls as well; past the end of the script the last answer repeats, so
    // with Answers {S(4), S(1)} the third query gets S(1).
    const size_t i = static_cast<size_t>(Queries++);
    // An empty script makes every query fail.
    if (Answers.empty()) return false;
    const auto& a = Answers[std::min(i, Answers.size() - 1)];
    if (!a) return false;
    aState = *a;
    return true;
  }
  bool SendStop(THandle) override {
    ++Stops;
    return StopAccepted;
  }
  bool StartSvc(THandle) override {
    ++Starts;
    return StartAccepted;
  }
  void CloseSvcHandle(THandle aHandle) override {
    EXPECT_NE(aHandle, 0u);
    --OpenHandles;
  }
  void Pause(uint32_t aMs) override {
    Pauses.push_back(aMs);
    Now += aMs;
  }
  int64_t NowMs() override { return Now; }

  uint32_t TotalPaused() const {
    uint32_t sum = 0;
    for (auto p : Pauses) sum += p;
    return sum;
  }

 private:
  THandle Open() {
    ++OpenHandles;
    // Handles start at 101, so a successful open never returns 0.
    return static_cast<THandle>(100 + OpenHandles);
  }
};

// Builds a state answer from a state code, a check point and a wait hint in milliseconds.
TSvcState S(int aState, uint32_t aCheckPoint = 0, uint32_t aWaitHint = 0) { return {aState, aCheckPoint, aWaitHint}; }

class ServiceControl : public ::testing::Test {
 protected:
  // Every open must be matched by a close, including on the failure paths.
  void TearDown() override { EXPECT_EQ(zApi.OpenHandles, 0) << "a handle was left open"; }
  TScriptedSvcApi zApi;
  const std::string zName = "KVbpacService";
};

// Codes 0, 8 and -1 lie outside the known states: they read as "Not Installed", while the code
// itself is returned unchanged.
TEST_F(ServiceControl, StatusGivesCodeAndText) {
  const struct {
    int state;
    const char* text;
  } cases[] = {{1, "Stopped"},  {2, "Starting"}, {3, "Stopping"},      {4, "Running"},      {5, "Resuming"},
               {6, "Pausing"},  {7, "Paused"},   {0, "Not Installed"}, {8, "Not Installed"}, {-1, "Not Installed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    zApi.Answers = {S(c.state)};
    zApi.Queries = 0;
    // Starting from "old" shows that the text is replaced, not appended to.
    std::string text = "old";
    EXPECT_EQ(SvcStatus(zApi, "", zName, text), c.state);  // an unknown code comes back unchanged
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(SvcIsRunning(zApi, "", zName), c.state == kcSvcRunning);
  }
  // A status read opens the service with query access only.
  EXPECT_EQ(zApi.Accesses.front(), TSvcAccess::Query);
}

// With no manager or no service, stop counts as done and start as failed, and neither sends a
// request.
TEST_F(ServiceControl, AbsentServiceOrManagerShowsNotInstalled) {
  for (bool managerFails : {true, false}) {
    SCOPED_TRACE(managerFails ? "manager unreachable" : "service not installed");
    zApi.ManagerOpens = !managerFails;
    zApi.ServiceExists = false;
    std::string text;
    EXPECT_EQ(SvcStatus(zApi, "", zName, text), 0);
    EXPECT_EQ(text, "Not Installed");
    EXPECT_TRUE(SvcStop(zApi, "", zName));
    EXPECT_FALSE(SvcStart(zApi, "", zName));
    EXPECT_EQ(zApi.Stops + zApi.Starts, 0);
  }
  zApi.ManagerOpens = true;
  zApi.ServiceExists = true;
  // A lone nullopt makes every query fail, because the last answer repeats.
  zApi.Answers = {std::nullopt};  // installed, but the query fails
  std::string text;
  EXPECT_EQ(SvcStatus(zApi, "", zName, text), 0);
  EXPECT_EQ(text, "Not Installed");
}

// The stop is sent first, with no status check before it; a refused stop is read as an already
// stopped service, so no query and no pause follow.
TEST_F(ServiceControl, StopOfAStoppedServiceReturnsAtOnce) {
  zApi.StopAccepted = false;
  EXPECT_TRUE(SvcStop(zApi, "", zName));
  EXPECT_EQ(zApi.Queries, 0);
  EXPECT_TRUE(zApi.Pauses.empty());
  EXPECT_EQ(zApi.Accesses, std::vector<TSvcAccess>{TSvcAccess::StopAndQuery});
}

// Trace: S(4) says running, so the stop goes out; its polls pause 300 and 250, then see stopped.
// The start's first poll has hint 0, raised to kcSvcMinPollMs, the next pauses 500, and the last
// sees running.
TEST_F(ServiceControl, StartRestartsARunningService) {
  zApi.Answers = {S(4),                         // SvcIsRunning
                  S(3, 1, 300), S(3, 2, 250), S(1),  // the stop and its wait
                  S(2, 1, 0),   S(2, 2, 500), S(4)};  // the start and its wait
  EXPECT_TRUE(SvcStart(zApi, "", zName));
  EXPECT_EQ(zApi.Stops, 1);
  EXPECT_EQ(zApi.Starts, 1);
  EXPECT_EQ(zApi.Accesses, (std::vector<TSvcAccess>{TSvcAccess::Query, TSvcAccess::StopAndQuery,
                                                    TSvcAccess::StartAndQuery}));
  // Each pause follows the wait hint, never below the floor.
  EXPECT_EQ(zApi.Pauses, (std::vector<uint32_t>{300, 250, kcSvcMinPollMs, 500}));
}

// The first S(1) answers the running check, so no stop is sent; the start's two polls that see
// S(1) and S(2, 1) each add a pause before S(4) ends the wait.
TEST_F(ServiceControl, StartOfAStoppedServiceWaitsUntilRunning) {
  // A start job that is still queued shows as stopped before it turns pending.
  zApi.Answers = {S(1), S(1), S(2, 1), S(4)};
  EXPECT_TRUE(SvcStart(zApi, "", zName));
  EXPECT_EQ(zApi.Stops, 0);
  EXPECT_EQ(zApi.Pauses.size(), 2u);
}

// How the waits end when the service does not behave.
TEST_F(ServiceControl, WaitsEndOnFailureRegressionOrTimeLimit) {
  // An empty optional is a failing query.
  const std::optional<TSvcState> fail;
  const struct {
    const char* name;
    bool start;  // SvcStart (from stopped) or SvcStop
    std::vector<std::optional<TSvcState>> answers;
    bool result;
    size_t pauses;  // SIZE_MAX: until the time limit
    bool startRefused = false;
  } cases[] = {
      {"stop: check point goes backwards", false, {S(3, 5, 100), S(3, 4, 100), S(1)}, false, 1},
      {"stop: query fails during the wait", false, {S(3, 1, 100), fail}, false, 1},
      {"stop: first query fails", false, {fail}, true, 0},
      {"stop: never settles", false, {S(3, 1, 0)}, false, SIZE_MAX},
      {"stop: unknown state never settles", false, {S(9, 1, 100)}, false, SIZE_MAX},
      {"stop: huge wait hint", false, {S(3, 1, 3600000)}, false, SIZE_MAX},
      {"stop: long wait hint, stopped early", false, {S(3, 1, 10000), S(1)}, true, 1},
      {"start: refused", true, {S(1)}, false, 0, true},
      {"start: first query fails", true, {S(1), fail}, false, 0},
      {"start: check point goes backwards", true, {S(1), S(2, 3, 200), S(2, 0, 200), S(4)}, false, 1},
      {"start: query fails during the wait", true, {S(1), S(2, 1, 200), fail}, false, 1},
      {"start: falls back to stopped", true, {S(1), S(2, 1, 200), S(1, 1, 0)}, false, 1},
      {"start: never settles", true, {S(1), S(2, 1, 0)}, false, SIZE_MAX},
      {"start: never leaves stopped", true, {S(1)}, false, SIZE_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh api, so its counters and handle count start at zero.
    TScriptedSvcApi api;
    api.Answers = c.answers;
    api.StartAccepted = !c.startRefused;
    EXPECT_EQ(c.start ? SvcStart(api, "", zName) : SvcStop(api, "", zName), c.result);
    EXPECT_EQ(api.OpenHandles, 0);
    // These bounds hold in every case: each pause lies between 1 and kcSvcMaxPollMs, and the total
    // never exceeds kcSvcMaxWaitMs.
    EXPECT_LE(api.TotalPaused(), kcSvcMaxWaitMs);
    for (auto p : api.Pauses) {
      EXPECT_GT(p, 0u);
      EXPECT_LE(p, kcSvcMaxPollMs);
    }
    // A wait that runs out sums exactly to the limit. Its pause count therefore lies between the
    // limit divided by the largest pause and the limit divided by the smallest.
    if (c.pauses == SIZE_MAX) {
      EXPECT_EQ(api.TotalPaused(), kcSvcMaxWaitMs);
      EXPECT_LE(api.Pauses.size(), kcSvcMaxWaitMs / kcSvcMinPollMs);
      EXPECT_GE(api.Pauses.size(), kcSvcMaxWaitMs / kcSvcMaxPollMs);
    } else {
      EXPECT_EQ(api.Pauses.size(), c.pauses);
    }
  }
}

// The overloads without an api argument use the real platform control; a name that is not
// installed takes the "Not Installed" path.
TEST(ServiceControlPlatform, AbsentServiceOnThisSystem) {
  const std::string name = "KVbpacNoSuchService";
  std::string text;
  EXPECT_EQ(SvcStatus("", name, text), 0);
  EXPECT_EQ(text, "Not Installed");
  EXPECT_FALSE(SvcIsRunning("", name));
  EXPECT_TRUE(SvcStop("", name));
  EXPECT_FALSE(SvcStart("", name));
}

// systemd's unit states, with systemctl scripted.
class SystemdControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runner receives systemctl's arguments and an output string and returns an exit code; it
    // records each command, joined by spaces, for later checks.
    zApi = NewSystemdSvcApi([this](const std::vector<std::string>& aArgs, std::string& aOut) {
      std::string line;
      for (const auto& a : aArgs) line += (line.empty() ? "" : " ") + a;
      zCommands.push_back(line);
      // -1 acts as a systemctl that could not be run.
      if (!zRuns) return -1;
      // Status queries ("show") get the entries of zActive in turn, with the last one repeating;
      // every other command gets zControlExit.
      if (aArgs.size() > 1 && aArgs[1] == "show") {
        const size_t i = std::min(zShows++, zActive.size() - 1);
        aOut = "LoadState=" + zLoad + "\nActiveState=" + zActive[i] + "\n";
        return 0;
      }
      return zControlExit;
    });
    // The factory returns null where systemd is not available.
    if (!zApi) GTEST_SKIP() << "systemd exists on Linux only";
  }

  std::unique_ptr<TSvcApi> zApi;
  bool zRuns = true;
  std::string zLoad = "loaded";
  std::vector<std::string> zActive{"inactive"};
  size_t zShows = 0;
  int zControlExit = 0;
  std::vector<std::string> zCommands;
};

// active and reloading map to running, inactive and failed to stopped, activating to starting,
// deactivating to stopping; an unknown active state, or any load state other than loaded, maps to
// 0.
TEST_F(SystemdControl, UnitStatesMapOntoStateCodes) {
  const struct {
    const char* load;
    const char* active;
    int state;
  } cases[] = {{"loaded", "active", 4},       {"loaded", "reloading", 4}, {"loaded", "inactive", 1},
               {"loaded", "failed", 1},       {"loaded", "activating", 2}, {"loaded", "deactivating", 3},
               {"loaded", "something-new", 0}, {"not-found", "inactive", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.load) + " " + c.active);
    zLoad = c.load;
    zActive = {c.active};
    std::string text;
    EXPECT_EQ(SvcStatus(*zApi, "", "KVbpacService", text), c.state);
    EXPECT_EQ(text, SvcStateText(c.state));
  }
  EXPECT_EQ(zCommands.front(), "systemctl show --property=LoadState,ActiveState -- KVbpacService.service");
  // When the runner cannot run, the status is 0.
  zRuns = false;
  std::string text;
  EXPECT_EQ(SvcStatus(*zApi, "", "KVbpacService", text), 0);
}

TEST_F(SystemdControl, StopAndStartQueueJobsAndPoll) {
  zActive = {"inactive"};
  EXPECT_TRUE(SvcStop(*zApi, "", "KVbpacService"));  // not running: nothing is sent
  for (const auto& c : zCommands) EXPECT_EQ(c.find(" stop "), std::string::npos) << c;

  zCommands.clear();
  zShows = 0;
  // running: the status check, the stop, then the start
  zActive = {"active", "active", "active", "active", "deactivating", "inactive",
             "inactive", "inactive", "activating", "active"};
  EXPECT_TRUE(SvcStart(*zApi, "", "KVbpacService"));
  std::vector<std::string> controls;
  for (const auto& c : zCommands)
    if (c.find(" show ") == std::string::npos) controls.push_back(c);
  // Both requests use --no-block, so they only queue a job, and the later show calls watch it
  // progress.
  EXPECT_EQ(controls, (std::vector<std::string>{"systemctl stop --no-block -- KVbpacService.service",
                                                "systemctl start --no-block -- KVbpacService.service"}));

  zShows = 0;
  zActive = {"inactive"};
  // A nonzero exit from the start command makes SvcStart fail, even though the service was
  // stopped.
  zControlExit = 1;  // e.g. not allowed
  EXPECT_FALSE(SvcStart(*zApi, "", "KVbpacService"));
}

}  // namespace
