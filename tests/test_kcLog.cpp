/*
 * Exercises TLogger: opening a file for overwrite or append with two header lines, stamping each
 * line from an injectable time source, nesting trace levels, callbacks, switching a code-page file
 * to UTF-8, reporting write errors, and mirroring to standard error. The fixture fixes the time
 * source so every stamp equals kStamp. Lines must stay whole when several threads or loggers write
 * one file. Tests that swap the process-wide Clock restore it before they finish.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "kcLog.h"
#include "kcSystemClock.h"

// The log's line end on this platform.
const std::string kEol = kLogLineEnd;

namespace {

const std::string kBom = "\xEF\xBB\xBF";

// Splits on kEol and fails the test when the text does not end with one. For example, "a" kEol "b"
// kEol gives {"a", "b"}.
std::vector<std::string> SplitLines(const std::string& aText) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t p; (p = aText.find(kEol, start)) != std::string::npos; start = p + kEol.size())
    lines.push_back(aText.substr(start, p - start));
  EXPECT_EQ(start, aText.size()) << "text does not end with a line end";
  return lines;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2019-12-05 14:03:07.125 prints as time, then day, month and year, which is kStamp:
    // "14:03:07.125 05 12 2019 ".
    zLog.SetTimeSource([] { return EncodeDateTime(2019, 12, 5, 14, 3, 7, 125); });
  }
  std::string PathStr(const std::string& aName) const { return (zDir / aName).string(); }
  std::string Content(const std::string& aName) const { return kctest::ReadFile(zDir / aName); }
  // Opened afresh, lines without time stamps.
  void OpenPlain(const std::string& aName) {
    zLog.SetLogTime(false);
    zLog.Open(PathStr(aName), true);
  }

  kctest::TTempDir zDir;
  TLogger zLog;
};

constexpr const char* kStamp = "14:03:07.125 05 12 2019 ";
// Open writes these two lines every time, the second reporting that tracing is off.
const std::string kHeader =
    std::string(kStamp) + "LOG opened - RELEASE mode" + kEol + kStamp + "\"Verbose\" logging disabled" + kEol;
const std::string kPlainHeader = "LOG opened - RELEASE mode" + kEol + "\"Verbose\" logging disabled" + kEol;

TEST_F(LoggerTest, WritesStampedLinesAndFixedTexts) {
  EXPECT_FALSE(zLog.Active());
  EXPECT_FALSE(zLog.Tracing());
  EXPECT_TRUE(zLog.LogTime());
  zLog.Open(PathStr("a.log"), true);
  EXPECT_TRUE(zLog.Active());
  EXPECT_EQ(zLog.Filename(), PathStr("a.log"));
  zLog.Log("hello");
  zLog.Line();
  zLog.DblLine();
  zLog.Close();
  EXPECT_FALSE(zLog.Active());
  EXPECT_EQ(zLog.Filename(), PathStr("a.log"));
  // Line and DblLine each write 63 characters, of '-' and '=' respectively.
  EXPECT_EQ(Content("a.log"), kHeader + kStamp + "hello" + kEol + kStamp + std::string(63, '-') + kEol + kStamp +
                                  std::string(63, '=') + kEol + kStamp + "LOG closed" + kEol);
}

// Stamps follow the process clock, which moves only with its pulse.
TEST_F(LoggerTest, DefaultStampsComeFromTheProcessClock) {
  auto source = std::make_shared<TSimulatedTimeSource>(EncodeDateTime(2020, 1, 2, 3, 4, 5, 678));
  TClock clock(source, 0);  // no pulse thread: moves on Pulse() only
  TClock* const saved = Clock;
  Clock = &clock;
  // A null source makes the logger fall back to the process clock.
  zLog.SetTimeSource(nullptr);
  zLog.SetLogTime(true);
  zLog.Open(PathStr("a.log"), true);
  // The source moves 1500 ms at once, but the stamp changes only after Pulse: 05.678 stays, then
  // 07.178 follows.
  source->AdvanceMs(1500);
  zLog.Log("same pulse");
  clock.Pulse();
  zLog.Log("next pulse");
  // With no Clock, the stamp comes from the wall clock, so only its format is checked.
  Clock = nullptr;
  zLog.Log("wall clock");
  Clock = saved;

  const std::vector<std::string> lines = SplitLines(Content("a.log"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "03:04:05.678 02 01 2020 same pulse");
  EXPECT_EQ(lines[3], "03:04:07.178 02 01 2020 next pulse");
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(\d\d:\d\d:\d\d\.\d{3} \d\d \d\d \d{4} wall clock)")))
      << lines[4];
}

TEST_F(LoggerTest, WritesNothingWhileInactive) {
  int calls = 0;
  zLog.SetOnLogEvent([&](TLogger&, const std::string&) { ++calls; });
  zLog.Log("before open");
  zLog.Close();
  EXPECT_TRUE(std::filesystem::is_empty(zDir.Path()));

  OpenPlain("a.log");
  zLog.Close();
  zLog.Close();  // the second writes nothing
  zLog.Log("after close");
  zLog.SetActive(true);  // switches state silently
  zLog.SetActive(false);
  EXPECT_EQ(Content("a.log"), kPlainHeader + "LOG closed" + kEol);
  // Three calls: the two header lines and the closing line. Writes while inactive and SetActive
  // reach neither the file nor the callback.
  EXPECT_EQ(calls, 3);
}

TEST_F(LoggerTest, OpenOverwritesOrAppendsAndCreatesFolders) {
  struct Case {
    const char* Name;
    bool OverWrite;
    std::string Expected;
  } cases[] = {{"over.log", true, kPlainHeader}, {"append.log", false, "old" + kEol + kPlainHeader}};
  zLog.SetLogTime(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each file starts with an "old" line that overwrite must drop and append must keep.
    kctest::WriteFile(zDir / c.Name, "old" + kEol);
    zLog.Open(PathStr(c.Name), c.OverWrite);
    zLog.SetActive(false);
    EXPECT_EQ(Content(c.Name), c.Expected);
  }
  const std::filesystem::path deep = zDir / "new" / "deeper" / "a.log";
  // Missing parent folders are created on Open.
  zLog.Open(deep.string(), false);
  EXPECT_EQ(kctest::ReadFile(deep), kPlainHeader);
}

// One older copy: the previous start's log survives one more start.
TEST_F(LoggerTest, OverwriteKeepsOneOlderCopy) {
  kctest::WriteFile(zDir / "KVbpacSVC.log", "first run" + kEol);
  OpenPlain("KVbpacSVC.log");
  zLog.Log("second run");
  EXPECT_EQ(Content("KVbpacSVC.old.log"), "first run" + kEol);
  EXPECT_EQ(Content("KVbpacSVC.log"), kPlainHeader + "second run" + kEol);

  OpenPlain("KVbpacSVC.log");  // closes the log first
  const std::string second = kPlainHeader + "second run" + kEol + "LOG closed" + kEol;
  EXPECT_EQ(Content("KVbpacSVC.old.log"), second) << "the copy before is replaced";
  EXPECT_EQ(Content("KVbpacSVC.log"), kPlainHeader);

  zLog.Open(PathStr("KVbpacSVC.log"), false);  // appending keeps no copy
  EXPECT_EQ(Content("KVbpacSVC.old.log"), second);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(zDir.Path())) ++files;
  EXPECT_EQ(files, 2u);

  const std::pair<std::string, std::string> names[] = {
      {"dir/KVbpacSVC.log", "dir/KVbpacSVC.old.log"},
      {"dir/a.b.txt", "dir/a.b.old.txt"},
      {"dir/log", "dir/log.old"},
  };
  // ".old" goes before the last extension, or at the end when there is none; for example,
  // "dir/a.b.txt" gives "dir/a.b.old.txt".
  for (const auto& [path, older] : names) EXPECT_EQ(kclog::OlderLogName(path), older) << path;
}

TEST_F(LoggerTest, ReopenClosesTheOldFileAndSwitchesTracingOff) {
  OpenPlain("a.log");
  zLog.TraceON();
  zLog.Open(PathStr("b.log"), true);
  EXPECT_FALSE(zLog.Tracing());
  // TraceON logs the enabled line. Opening b.log closes a.log with its closing line, and b.log's
  // header reports tracing off again.
  EXPECT_EQ(Content("a.log"), kPlainHeader + "\"Verbose\" logging enabled" + kEol + "LOG closed" + kEol);
  EXPECT_EQ(Content("b.log"), kPlainHeader);
}

// Trace lines indent four blanks at the first level and two more per open level. TraceInto writes
// ">> [name]", and TraceOutOf writes "<< [name : ms]". While tracing is off, all three write
// nothing and leave the stack unchanged.
TEST_F(LoggerTest, TraceLayout) {
  OpenPlain("a.log");
  zLog.Trace("hidden");
  zLog.TraceInto("hidden");  // tracing off: pushes nothing
  zLog.TraceON();
  // A TraceOutOf with nothing open writes a warning line instead of a closing line.
  zLog.TraceOutOf();
  zLog.TraceInto("Outer");
  zLog.Trace("one");
  zLog.TraceInto("Inner");
  zLog.Trace("two");
  zLog.TraceOutOf();
  zLog.TraceOFF();
  zLog.Trace("hidden");
  zLog.TraceOutOf();  // off: leaves Outer on the stack
  zLog.TraceON();
  zLog.Trace("three");
  zLog.TraceOutOf();

  const std::vector<std::string> lines = SplitLines(Content("a.log"));
  const std::vector<std::string> expected = {
      "LOG opened - RELEASE mode",
      "\"Verbose\" logging disabled",
      "\"Verbose\" logging enabled",
      "TRACE_OUT_OF with no matching TRACE_IN ??",
      ">> [Outer]",
      "    one",
      ">> [Inner]",
      "      two",
      "<< [Inner : #]",
      "\"Verbose\" logging disabled",
      "\"Verbose\" logging enabled",
      "    three",
      "<< [Outer : #]",
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // "#" stands for the duration in milliseconds.
    const std::string pattern = std::regex_replace(
        std::regex_replace(expected[i], std::regex(R"([\[\]\\^$.|?*+(){}])"), R"(\$&)"), std::regex("#"), R"(\d+)");
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(pattern))) << i << ": " << lines[i];
  }
}

TEST_F(LoggerTest, CallbackGetsTheStampedLineAndMayLogAgain) {
  std::vector<std::string> seen;
  zLog.SetOnLogEvent([&](TLogger& aSender, const std::string& aMsg) {
    EXPECT_EQ(&aSender, &zLog);
    seen.push_back(aMsg);
    // Logging from inside the callback is allowed; the nested line is written after the one being
    // reported.
    if (aMsg.ends_with("ping")) aSender.Log("pong");
  });
  zLog.Open(PathStr("a.log"), true);
  zLog.Log("ping");
  // Four lines reached the callback: the two header lines, ping and pong, each with its stamp.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::string(kStamp) + "LOG opened - RELEASE mode");
  EXPECT_EQ(seen[2], std::string(kStamp) + "ping");
  EXPECT_EQ(seen[3], std::string(kStamp) + "pong");
  EXPECT_EQ(Content("a.log"), kHeader + kStamp + "ping" + kEol + kStamp + "pong" + kEol);
}

TEST_F(LoggerTest, FirstNonAsciiLineTurnsTheFileIntoUtf8) {
  // Earlier content in the code page, e.g. left by another writer.
  const std::string old = "caf\xE9" + kEol;
  kctest::WriteFile(zDir / "a.log", old);
  zLog.SetLogTime(false);
  zLog.Open(PathStr("a.log"), false);
  zLog.Log("plain");
  EXPECT_EQ(Content("a.log"), old + kPlainHeader + "plain" + kEol) << "ASCII lines stay byte for byte";
  zLog.Log(
      "Gr\xC3\xBC\xC3\x9F"
      "e");
  zLog.Log("\xE2\x82\xAC and more");
  // The first non-ASCII line rewrites the whole file as UTF-8 behind a byte order mark, converting
  // the earlier code-page bytes as well.
  EXPECT_EQ(Content("a.log"), kBom + AnsiToUtf8(old) + kPlainHeader + "plain" + kEol +
                                  "Gr\xC3\xBC\xC3\x9F"
                                  "e" +
                                  kEol + "\xE2\x82\xAC and more" + kEol);
}

// The converted file takes the old one's place in one step; the old file is
// never rewritten in place (a second name of it keeps the old bytes).
TEST_F(LoggerTest, Utf8UpgradeReplacesTheFileInOneStep) {
  kctest::WriteFile(zDir / "a.log", "old" + kEol);
  std::error_code ec;
  // The hard link shares the old file's data, so it shows whether the file was rewritten in place
  // or replaced.
  std::filesystem::create_hard_link(zDir / "a.log", zDir / "link.log", ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  zLog.SetLogTime(false);
  zLog.Open(PathStr("a.log"), false);
  zLog.Log("\xC3\xA9");
  EXPECT_EQ(Content("a.log"), kBom + "old" + kEol + kPlainHeader + "\xC3\xA9" + kEol);
  EXPECT_EQ(Content("link.log"), "old" + kEol + kPlainHeader);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(zDir.Path())) ++files;
  EXPECT_EQ(files, 2u) << "no temporary file is left behind";
}

// When the file already carries a byte order mark, UTF-8 lines are appended directly. A file
// opened afresh gets the mark with its first non-ASCII line.
TEST_F(LoggerTest, FileWithByteOrderMarkGetsUtf8Lines) {
  kctest::WriteFile(zDir / "a.log", kBom + "x" + kEol);
  zLog.SetLogTime(false);
  zLog.Open(PathStr("a.log"), false);
  zLog.Log("\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(Content("a.log"), kBom + "x" + kEol + kPlainHeader + "\xC3\xA9t\xC3\xA9" + kEol);

  zLog.Open(PathStr("b.log"), true);
  zLog.Log("\xC3\xA9");
  EXPECT_EQ(Content("b.log"), kBom + kPlainHeader + "\xC3\xA9" + kEol);
}

TEST_F(LoggerTest, WriteFailureRaisesAndKeepsTheLoggerActive) {
  // A regular file where the folder should be: neither folder nor file can be made.
  kctest::WriteFile(zDir / "blocker", "");
  int calls = 0;
  zLog.SetOnLogEvent([&](TLogger&, const std::string&) { ++calls; });
  zLog.SetTracing(true);
  try {
    zLog.Open((zDir / "blocker" / "a.log").string(), true);
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_NE(std::string(e.what()).find((zDir / "blocker" / "a.log").string()), std::string::npos)
        << "the error names the log file: " << e.what();
  }
  EXPECT_TRUE(zLog.Active());
  EXPECT_TRUE(zLog.Tracing()) << "tracing is switched off only after the first line";
  EXPECT_THROW(zLog.Log("lost"), EInOutError);
  // No line reached the file, so the callback never ran.
  EXPECT_EQ(calls, 0);

  // The broken log cannot take its closing line; the new one opens all the same.
  zLog.Open(PathStr("a.log"), true);
  EXPECT_EQ(Content("a.log"), kHeader);
  // Two calls: the new header only, since the broken file's closing line was lost.
  EXPECT_EQ(calls, 2);

  // Close reports the lost closing line but closes all the same.
  EXPECT_THROW(zLog.Open((zDir / "blocker" / "b.log").string(), false), EInOutError);
  // Close reports the lost closing line yet still deactivates the logger.
  EXPECT_THROW(zLog.Close(), EInOutError);
  EXPECT_FALSE(zLog.Active());
  EXPECT_EQ(Content("a.log"), kHeader + kStamp + "LOG closed" + kEol);
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  OpenPlain("a.log");
  constexpr int kThreads = 4, kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i)
        zLog.Log("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                 std::string(40, static_cast<char>('a' + t)));
    });
  for (std::thread& th : threads) th.join();

  std::vector<std::string> lines = SplitLines(Content("a.log"));
  ASSERT_EQ(lines.size(), 2u + kThreads * kLines);
  std::set<std::string> unique(lines.begin() + 2, lines.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kLines));
  // The back-reference demands the thread's letter 40 times and checks that it matches the digit's
  // thread.
  const std::regex whole(R"(thread (\d) line \d+ ([a-d])\2{39})");
  for (auto it = lines.begin() + 2; it != lines.end(); ++it) EXPECT_TRUE(std::regex_match(*it, whole)) << *it;
}

// Loggers of several programs appending to one file lose none of each
// other's lines (each has its own lock, as separate processes have).
TEST_F(LoggerTest, SeveralWritersOfOneFileKeepEveryLine) {
  constexpr int kWriters = 4, kLines = 1500;
  std::vector<std::unique_ptr<TLogger>> logs;
  for (int w = 0; w < kWriters; ++w) {
    logs.push_back(std::make_unique<TLogger>());
    logs.back()->SetMirror(TLogMirror::None);
    logs.back()->SetLogTime(false);
    logs.back()->Open(PathStr("a.log"), false);
  }
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) logs[w]->Log("writer " + std::to_string(w) + " line " + std::to_string(i));
    });
  for (std::thread& th : threads) th.join();
  const std::vector<std::string> lines = SplitLines(Content("a.log"));
  // Each of the four writers adds its two header lines plus 1500 lines: 4 × 1502 = 6008.
  EXPECT_EQ(lines.size(), static_cast<size_t>(kWriters * (2 + kLines)));
  // The header lines are identical across writers, so the distinct count is 6000 plus 2.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), static_cast<size_t>(kWriters * kLines + 2));
}

// The mirror on standard error: a terminal sees the file's lines, the journal
// the bare messages with their priorities; the file is the same in every case.
TEST_F(LoggerTest, MirrorsLinesToTerminalOrJournal) {
  struct Case {
    TLogMirror Mirror;
    std::string Expected;
  } cases[] = {
      {TLogMirror::None, ""},
      {TLogMirror::Terminal, std::string(kStamp) + "LOG opened - RELEASE mode\n" + kStamp +
                                 "\"Verbose\" logging disabled\n" + kStamp + "ready\n" + kStamp + "broken\n" + kStamp +
                                 "LOG closed\n"},
      {TLogMirror::Journal,
       "<6>LOG opened - RELEASE mode\n<6>\"Verbose\" logging disabled\n<6>ready\n<3>broken\n<6>LOG closed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Mirror));
    std::string seen;
    zLog.SetMirror(c.Mirror, [&](const std::string& aText) { seen += aText; });
    EXPECT_EQ(zLog.Mirror(), c.Mirror);
    // Lines before Open and after Close reach no mirror.
    zLog.Log("before open");
    zLog.Open(PathStr("a.log"), true);
    zLog.Log("ready");
    zLog.LogError("broken");
    zLog.Close();
    zLog.Log("after close");
    EXPECT_EQ(seen, c.Expected);
    EXPECT_EQ(Content("a.log"),
              kHeader + kStamp + "ready" + kEol + kStamp + "broken" + kEol + kStamp + "LOG closed" + kEol);
  }

  // A log file that cannot be written still reaches the journal.
  std::string seen;
  zLog.SetMirror(TLogMirror::Journal, [&](const std::string& aText) { seen += aText; });
  kctest::WriteFile(zDir / "blocker", "");
  EXPECT_THROW(zLog.Open((zDir / "blocker" / "a.log").string(), true), EInOutError);
  EXPECT_THROW(zLog.LogError("cannot log"), EInOutError);
  // The header's first line was mirrored before the file write failed, and the error line is
  // mirrored even though the file refuses it.
  EXPECT_EQ(seen, "<6>LOG opened - RELEASE mode\n<3>cannot log\n");
}

// TTraceScope closes its level while an exception unwinds, and with a null logger it writes
// nothing.
TEST(TraceScope, ClosesTheLevelAlsoWhenAnExceptionLeaves) {
  kctest::TTempDir dir;
  ASSERT_NE(Logger, nullptr) << "the start-up object creates the process-wide logger";
  TLogger log;
  log.SetLogTime(false);
  log.Open((dir / "a.log").string(), true);
  log.TraceON();
  EXPECT_THROW(
      {
        TTraceScope scope("Work", &log);
        log.Trace("inside");
        throw EKCError("boom");
      },
      EKCError);
  { TTraceScope nothing("Nothing", nullptr); }
  const std::vector<std::string> lines = SplitLines(kctest::ReadFile(dir / "a.log"));
  // Six lines: the two header lines, the enabled line, the opening, the inner line and the closing
  // of Work.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], ">> [Work]");
  EXPECT_EQ(lines[4], "    inside");
  EXPECT_TRUE(std::regex_match(lines[5], std::regex(R"(<< \[Work : \d+\])"))) << lines[5];
}

}  // namespace
