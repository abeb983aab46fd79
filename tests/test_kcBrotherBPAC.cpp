// The label printer adapter against the simulated SDK (directly on Linux,
// through our COM server when it is registered under Wine) and against small
// injected documents that fail on purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "kcBrotherBPAC.h"
#include "kcComInit.h"
#include "kcLog.h"

namespace {

namespace fs = std::filesystem;

// The simulated SDK is reachable on Linux, and on Windows once its COM
// server is registered (the wine-bpaccom end-to-end script says so).
bool SimulatorReachable() { return PlatformBPACIsSimulated() || GetEnvVar("KVBPAC_COM_REGISTERED").has_value(); }

// Quotes aText as a JSON string and escapes only the quote, backslash, CR, LF and tab. All other
// bytes, UTF-8 sequences included, pass through, which is the form the journal is compared in.
std::string Json(const std::string& aText) {
  std::string out = "\"";
  for (char c : aText) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// One journal line: call name, dispatch id and argument list, then LF. For example,
// Call("EndPrint", 16) gives {"call":"EndPrint","dispid":16,"args":[]} followed by a newline.
std::string Call(const std::string& aName, int aDispId, const std::string& aArgs = "") {
  return "{\"call\":\"" + aName + "\",\"dispid\":" + std::to_string(aDispId) + ",\"args\":[" + aArgs + "]}\n";
}

// The print option the journal shows when auto-cut is off; with auto-cut on the tests expect "1".
const std::string kNoCut = "268435456";

// A temporary folder with the simulator's INI file and journal, named to the
// SDK through KVBPAC_SIM for the fixture's lifetime.
class BrotherBPACSim : public ::testing::Test {
 protected:
  // Skips every fixture test when no simulator can be reached, before any SDK object is made.
  void SetUp() override {
    if (!SimulatorReachable())
      GTEST_SKIP() << "the simulated SDK's COM server is not registered (scripts/e2e/wine-bpaccom.sh does that)";
  }

  // aSections: the INI text before the [Journal] section.
  void Configure(const std::string& aSections) {
    // The [Journal] section always comes last and points the simulator at this fixture's journal,
    // so each test reads only its own calls.
    kctest::WriteFile(zDir / "sim.ini", aSections + "[Journal]\r\nFile=" + JournalPath() + "\r\n");
  }
  std::string JournalPath() const { return (zDir / "journal.jsonl").string(); }
  std::string Journal() const {
    // An absent journal reads as empty, which the cases that expect no SDK call rely on.
    return fs::exists(zDir / "journal.jsonl") ? kctest::ReadFile(zDir / "journal.jsonl") : std::string();
  }
  std::string MakeTemplate() const {
    // A file at that path is what OpenLBX needs; the missing-template test shows that OpenLBX
    // fails without one.
    kctest::WriteFile(zDir / "Label.lbx", "template");
    return (zDir / "Label.lbx").string();
  }

  // Member order matters: zDir is built first so that zEnv can name its sim.ini, and the variable
  // is set before zCom and before any adapter reads it. Destruction runs in reverse, so the
  // variable is restored before the folder is removed.
  kctest::TTempDir zDir;
  kctest::TScopedEnv zEnv{"KVBPAC_SIM", (zDir / "sim.ini").string()};
  TComInit zCom;
};

// INI text listing one printer; with no [Online] section the tests treat that printer as online.
const std::string kOnePrinter = "[Printers]\r\n1=Label Printer A\r\n";

// The start of every journal: construction asks for the printers, the print
// for the first printer's online state.
std::string OpeningCalls(const std::string& aPrinter = "Label Printer A") {
  // Dispatch ids 4, 1 and 11 are the ones the adapter sends. aPrinter is "" where no printer was
  // found, because the empty name is still asked about.
  return Call("GetPrinter", 4) + Call("GetInstalledPrinters", 1) + Call("GetPrinter", 4) +
         Call("IsPrinterOnline", 11, Json(aPrinter));
}

// Each case removes the journal first and keeps the adapter in its own scope, so the whole call
// sequence is written before the journal is read.
TEST_F(BrotherBPACSim, PrintSendsTheWholeSequenceWithTheRightValues) {
  struct TCase {
    bool AutoCut;
    std::vector<std::string> Lines;
    std::string Text;    // what object 0 receives
    std::string Option;  // print option given to StartPrint and PrintOut
  };
  // Each line gets CR LF appended and all of them are joined into one SetText on object 0.
  // Auto-cut decides the option given to both StartPrint and PrintOut.
  const TCase cases[] = {
      {false, {"ABC", "123"}, "ABC\r\n123\r\n", kNoCut},
      {true, {"ABC", "123.", "4567"}, "ABC\r\n123.\r\n4567\r\n", "1"},
      // one entry that carries its own line breaks gets one more
      {false, {"L1\r\nL2"}, "L1\r\nL2\r\n", kNoCut},
      // quotes, backslashes, tabs and letters outside ASCII reach the SDK unchanged
      {true, {"Say \"hi\"\t\\ K\xC3\xB8" "benhavn \xE2\x82\xAC"}, "Say \"hi\"\t\\ K\xC3\xB8" "benhavn \xE2\x82\xAC\r\n", "1"},
  };
  Configure(kOnePrinter);
  const std::string lbx = MakeTemplate();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    // Without this the journal would still hold the previous case's calls.
    fs::remove(JournalPath());
    std::string msg;
    {
      TBrotherBPAC bpac;
      EXPECT_EQ(bpac.PrintLabel(lbx, c.AutoCut, c.Lines, msg), 1);
    }
    EXPECT_EQ(msg, "Label sent to printer");
    EXPECT_EQ(Journal(), OpeningCalls() + Call("OpenLBX", 1, Json(lbx)) +
                             Call("SetText", 36, "0," + Json(c.Text)) +
                             Call("StartPrint", 14, "\"KV_Label\"," + c.Option) +
                             Call("PrintOut", 15, "1," + c.Option) + Call("EndPrint", 16));
  }
}

// Return codes are 5 when the SDK or a printer is missing, 4 when the printer is offline and 3
// when there are no lines. In each case msg is overwritten, and the journal shows how far the
// adapter got; with the SDK absent nothing is called.
TEST_F(BrotherBPACSim, CodesForWhatStopsAPrint) {
  struct TCase {
    const char* Name;
    std::string Ini;
    std::vector<std::string> Lines;
    int Code;
    std::string Msg;
    std::string Journal;
  };
  const std::vector<std::string> someLines = {"ABC"};
  const TCase cases[] = {
      {"SDK absent", "[SDK]\r\nInstalled=0\r\n" + kOnePrinter, someLines, 5, "BPAC printer : NOT installed", ""},
      {"no printer", "[SDK]\r\nInstalled=1\r\n", someLines, 5, "BPAC printer : NOT installed",
       Call("GetPrinter", 4) + Call("GetInstalledPrinters", 1)},
      {"printer off", kOnePrinter + "[Online]\r\nLabel Printer A=0\r\n", someLines, 4, "BPAC printer : NOT online",
       OpeningCalls()},
      {"no lines", kOnePrinter, {}, 3, "Nothing to print", OpeningCalls()},
  };
  const std::string lbx = MakeTemplate();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(JournalPath());
    Configure(c.Ini);
    std::string msg = "untouched";
    TBrotherBPAC bpac;
    EXPECT_EQ(bpac.PrintLabel(lbx, true, c.Lines, msg), c.Code);
    EXPECT_EQ(msg, c.Msg);
    EXPECT_EQ(Journal(), c.Journal);
  }
}

// Installed needs both the SDK and at least one printer. PrinterInfo appends three lines to the
// caller's vector, naming the first printer even when only another one is online, and returns 0.
TEST_F(BrotherBPACSim, PrinterChoiceAndInformationLines) {
  struct TCase {
    const char* Name;
    std::string Ini;
    bool Installed;
    std::vector<std::string> PrtList;
    std::vector<std::string> Info;  // after the caller's own first line
    std::string Journal;
  };
  const std::string sep = "-----------------------";
  const TCase cases[] = {
      {"several printers, the first one used",
       "[Printers]\r\n1=Label Printer A\r\n2=Label Printer B\r\n[Online]\r\nLabel Printer A=1\r\nLabel Printer B=0\r\n",
       true,
       {"Label Printer A", "Label Printer B"},
       {"Printer : Label Printer A", "Online  : YES", sep},
       OpeningCalls()},
      {"only the second printer online",
       "[Printers]\r\n1=Label Printer A\r\n2=Label Printer B\r\n[Online]\r\nLabel Printer A=0\r\n",
       true,
       {"Label Printer A", "Label Printer B"},
       {"Printer : Label Printer A", "Online  : NO", sep},
       OpeningCalls()},
      {"no printer: the empty name is asked", "", false, {}, {"Printer : ", "Online  : NO", sep}, OpeningCalls("")},
      {"SDK absent: nothing is asked", "[SDK]\r\nInstalled=0\r\n" + kOnePrinter, false, {},
       {"Printer : ", "Online  : NO", sep}, ""},
      {"construction failing half-way is swallowed", kOnePrinter + "[Fail]\r\nGetInstalledPrinters=USB error\r\n",
       false, {}, {"Printer : ", "Online  : NO", sep}, OpeningCalls("")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(JournalPath());
    Configure(c.Ini);
    TBrotherBPAC bpac;
    EXPECT_EQ(bpac.Installed(), c.Installed);
    EXPECT_EQ(bpac.PrtList(), c.PrtList);
    std::vector<std::string> info = {"caller's line"};
    EXPECT_EQ(bpac.PrinterInfo(info), 0);
    std::vector<std::string> expected = {"caller's line"};
    expected.insert(expected.end(), c.Info.begin(), c.Info.end());
    EXPECT_EQ(info, expected);
    EXPECT_EQ(Journal(), c.Journal);
  }
}

// An empty KVBPAC_SIM makes the simulator use its built-in defaults: one online printer with a
// non-empty name, and no journal.
TEST_F(BrotherBPACSim, WithoutConfigurationOneOnlinePrinterAndNoJournal) {
  kctest::TScopedEnv noSim("KVBPAC_SIM", "");  // set, but naming no file
  TBrotherBPAC bpac;
  EXPECT_TRUE(bpac.Installed());
  ASSERT_EQ(bpac.PrtList().size(), 1u);
  EXPECT_FALSE(bpac.PrtList()[0].empty());
  EXPECT_TRUE(bpac.Online());
  std::string msg;
  EXPECT_EQ(bpac.PrintLabel(MakeTemplate(), false, {"ABC"}, msg), 1);
  EXPECT_FALSE(fs::exists(JournalPath()));
}

// Every adapter makes a new document, and a change of the settings file
// reaches the next one: also a change of the same size right after the last
// (within one tick of the file system's clock), and a change to a file that
// had settled long ago.
TEST_F(BrotherBPACSim, AChangedSettingsFileReachesTheNextDocument) {
  const auto settings = [](char aOnline) { return kOnePrinter + "[Online]\r\nLabel Printer A=" + aOnline + "\r\n"; };
  const auto online = [] { return TBrotherBPAC().Online(); };
  const fs::path ini = zDir / "sim.ini";
  const auto now = fs::file_time_type::clock::now();
  // Both changes carry the same time stamp, as two writes within one tick do.
  Configure(settings('1'));
  // Giving every write the same time stamp means only the content, not the modification time, can
  // reveal the change.
  fs::last_write_time(ini, now);
  EXPECT_TRUE(online());
  Configure(settings('0'));
  fs::last_write_time(ini, now);
  EXPECT_FALSE(online());

  Configure(settings('1'));
  // A time stamp an hour back makes the file look settled; the second read shows that a settled
  // file is still read the same way.
  fs::last_write_time(ini, now - std::chrono::hours(1));
  EXPECT_TRUE(online());
  EXPECT_TRUE(online());
  Configure(settings('0'));
  // A change to that settled file, with a different and still older time stamp, must also be seen.
  fs::last_write_time(ini, now - std::chrono::minutes(30));
  EXPECT_FALSE(online());
}

// The SDK's error at StartPrint reaches the caller as EKCError carrying the SDK's text. msg is
// left alone, PrintOut and EndPrint are never journaled, and the adapter keeps working.
TEST_F(BrotherBPACSim, AnErrorOfTheSdkPassesToTheCallerAfterBeingJournaled) {
  Configure(kOnePrinter + "[Fail]\r\nStartPrint=Printer jammed\r\n");
  const std::string lbx = MakeTemplate();
  TBrotherBPAC bpac;
  std::string msg = "untouched";
  try {
    bpac.PrintLabel(lbx, false, {"ABC", "123"}, msg);
    FAIL() << "no error raised";
  } catch (const EKCError& e) {
    EXPECT_STREQ(e.what(), "Printer jammed");
  }
  EXPECT_EQ(msg, "untouched");
  EXPECT_EQ(Journal(), OpeningCalls() + Call("OpenLBX", 1, Json(lbx)) +
                           Call("SetText", 36, "0," + Json("ABC\r\n123\r\n")) +
                           Call("StartPrint", 14, "\"KV_Label\"," + kNoCut));
  // the adapter is still usable afterwards
  EXPECT_TRUE(bpac.Online());
}

// OpenLBX refuses a missing template, and the adapter raises EBPACError with its own message
// instead of returning a code. Nothing after OpenLBX is called. The inner catch checks the message
// and rethrows for EXPECT_THROW.
TEST_F(BrotherBPACSim, ATemplateTheSdkCannotOpenIsAnErrorNotASuccess) {
  Configure(kOnePrinter);
  const std::string lbx = (zDir / "Gone.lbx").string();
  TBrotherBPAC bpac;
  std::string msg;
  EXPECT_THROW(
      {
        try {
          bpac.PrintLabel(lbx, false, {"ABC"}, msg);
        } catch (const EBPACError& e) {
          EXPECT_STREQ(e.what(), "BPAC : OpenLBX failed");
          throw;
        }
      },
      EBPACError);
  EXPECT_EQ(Journal(), OpeningCalls() + Call("OpenLBX", 1, Json(lbx)));
}

// Each accessor makes fresh SDK calls. MediaName is built from document calls 24 and 23 as "name :
// id", and LBXMediaName from printer calls 6 and 5, each after a GetPrinter. Removing the journal
// after construction leaves only these calls.
TEST_F(BrotherBPACSim, MediaNamesAskTheSdkEachTime) {
  Configure(kOnePrinter);
  TBrotherBPAC bpac;
  fs::remove(JournalPath());
  EXPECT_EQ(bpac.MediaName(), " : 0");  // no template open yet
  EXPECT_EQ(bpac.LBXMediaName(), "62mm continuous tape : 62");
  EXPECT_EQ(Journal(), Call("MediaName", 24) + Call("MediaId", 23) + Call("GetPrinter", 4) +
                           Call("PrinterMediaName", 6) + Call("GetPrinter", 4) + Call("PrinterMediaId", 5));
  EXPECT_EQ(bpac.StatusMsg(), "BPAC not found");
}

// Each thread initialises COM and makes its own adapter, and even-numbered threads print with
// auto-cut. Journal lines from different threads interleave, so both lists are sorted and compared
// as multisets: every call must arrive once per thread, in any order.
TEST_F(BrotherBPACSim, TwentyThreadsPrintingAtOnceGiveTwentyWholeSequences) {
  Configure(kOnePrinter);
  const std::string lbx = MakeTemplate();
  constexpr int kThreads = 20;
  // Each thread writes only its own index, and the vectors are read only after every join.
  std::vector<int> codes(kThreads, 0);
  std::vector<std::string> errors(kThreads);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        try {
          TComInit com;
          TBrotherBPAC bpac;
          std::string msg;
          codes[i] = bpac.PrintLabel(lbx, i % 2 == 0, {"Label " + std::to_string(i)}, msg);
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(codes[i], 1);
    EXPECT_EQ(errors[i], "");
    const std::string option = i % 2 == 0 ? "1" : kNoCut;
    for (const std::string& line :
         {Call("GetPrinter", 4), Call("GetInstalledPrinters", 1), Call("GetPrinter", 4),
          Call("IsPrinterOnline", 11, Json("Label Printer A")), Call("OpenLBX", 1, Json(lbx)),
          Call("SetText", 36, "0," + Json("Label " + std::to_string(i) + "\r\n")),
          Call("StartPrint", 14, "\"KV_Label\"," + option), Call("PrintOut", 15, "1," + option),
          Call("EndPrint", 16)})
      expected.push_back(line.substr(0, line.size() - 1));
  }
  std::vector<std::string> got;
  std::istringstream journal(Journal());
  for (std::string line; std::getline(journal, line);) got.push_back(line);
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
}

// The trace transcript of the logger while tracing is on, without time
// stamps and with trace-out durations shown as N.
class TTraceLog {
 public:
  // Turns time stamps off so the transcript stays stable and switches tracing on. The destructor
  // switches tracing off, closes the file and turns time stamps back on, because Logger is shared
  // by the whole process.
  explicit TTraceLog(const fs::path& aFile) : zFile(aFile) {
    Logger->Open(zFile.string(), true);
    Logger->SetLogTime(false);
    Logger->TraceON();
  }
  ~TTraceLog() {
    Logger->TraceOFF();
    Logger->Close();
    Logger->SetLogTime(true);
  }
  std::string Transcript() const {
    std::string text = kctest::ReadFile(zFile);
    // The transcripts below are written with CR LF, the Windows log's line
    // end; the Linux log ends its lines with LF alone.
    text = std::regex_replace(text, std::regex("([^\r]|^)\n"), "$1\r\n");
    const std::string on = "\"Verbose\" logging enabled\r\n";
    // Keeps only what follows the line that tracing writes when it is switched on, so earlier log
    // lines are left out.
    text = text.substr(text.find(on) + on.size());
    // Durations vary, so "<< [PrinterInfo : 12]" becomes "<< [PrinterInfo : N]".
    return std::regex_replace(text, std::regex(R"(<< \[(\w+) : \d+\])"), "<< [$1 : N]");
  }

 private:
  fs::path zFile;
};

// The expected transcript fixes every trace line's exact text. The information is logged as one
// entry after "info ...", separated from it by a bare CR, with its own lines joined by CR LF.
TEST_F(BrotherBPACSim, TraceLinesOfAPrintAndOfTheInformation) {
  Configure(kOnePrinter);
  const std::string lbx = MakeTemplate();
  TTraceLog log(zDir / "trace.log");
  TBrotherBPAC bpac;
  std::string msg;
  ASSERT_EQ(bpac.PrintLabel(lbx, true, {"ABC"}, msg), 1);
  std::vector<std::string> info;
  bpac.PrinterInfo(info);
  EXPECT_EQ(log.Transcript(),
            ">> [PrintBPAClabel]\r\n"
            "    Checking if bPAC support installed ...\r\n"
            "    Checking if the bPAC printer is ONLINE ...\r\n"
            "    Checking if there is somethng to print ...\r\n"
            "    Sending to printer ...\r\n"
            "    LBX : " + lbx + "\r\n"
            "    BPAC : OpenLBX\r\n"
            "    BPAC : SetText\r\n"
            "    BPAC : StartPrint\r\n"
            "    BPAC : PrintOut\r\n"
            "    BPAC : EndPrint\r\n"
            "<< [PrintBPAClabel : N]\r\n"
            ">> [PrinterInfo]\r\n"
            "    info ...\rPrinter : Label Printer A\r\nOnline  : YES\r\n-----------------------\r\n\r\n"
            "<< [PrinterInfo : N]\r\n");
}

// With no SDK the trace stops right after the install check.
TEST_F(BrotherBPACSim, TraceLinesWhenNotInstalled) {
  Configure("[SDK]\r\nInstalled=0\r\n");
  TTraceLog log(zDir / "trace.log");
  TBrotherBPAC bpac;
  std::string msg;
  EXPECT_EQ(bpac.PrintLabel(MakeTemplate(), true, {"ABC"}, msg), 5);
  EXPECT_EQ(log.Transcript(),
            ">> [PrintBPAClabel]\r\n"
            "    Checking if bPAC support installed ...\r\n"
            "<< [PrintBPAClabel : N]\r\n");
}

// Without the simulated SDK (Windows with no COM server registered) the
// adapter finds no SDK and says so.
TEST(BrotherBPAC, WithoutTheSdkTheAdapterIsNotInstalled) {
  // Runs only where the simulator cannot be reached, the opposite of the fixture's skip.
  if (SimulatorReachable()) GTEST_SKIP() << "an SDK is present here";
  TComInit com;
  TBrotherBPAC bpac;
  EXPECT_FALSE(bpac.Installed());
  EXPECT_TRUE(bpac.PrtList().empty());
  EXPECT_FALSE(bpac.Online());
  std::string msg;
  EXPECT_EQ(bpac.PrintLabel("C:\\nowhere\\Sample.lbx", true, {"ABC"}, msg), 5);
  EXPECT_EQ(msg, "BPAC printer : NOT installed");
  std::vector<std::string> info;
  bpac.PrinterInfo(info);
  // Even with no SDK, PrinterInfo adds its three lines, with an empty name and NO.
  EXPECT_EQ(info, (std::vector<std::string>{"Printer : ", "Online  : NO", "-----------------------"}));
}

// One label printed with the configuration the caller set up outside the
// process; the end-to-end script checks the journal it leaves.
TEST(BrotherBPACOutside, PrintsWithTheCallersConfiguration) {
  // Runs only when the end-to-end script sets KVBPAC_E2E_LBX and its own simulator configuration;
  // the journal stays in place for the script to check.
  const std::optional<std::string> lbx = GetEnvVar("KVBPAC_E2E_LBX");
  if (!lbx) GTEST_SKIP() << "KVBPAC_E2E_LBX names no template";
  TComInit com;
  TBrotherBPAC bpac;
  std::string msg;
  EXPECT_EQ(bpac.PrintLabel(*lbx, true, {"E2E", "OK"}, msg), 1);
  EXPECT_EQ(msg, "Label sent to printer");
}

// --- injected documents ---

// A document (and printer) answering from a table; records the dispatch ids
// of the document calls it receives.
class TFakeDocument : public IDispatchTarget {
 public:
  // The printer's answer to call 1, the installed-printer list; by default one printer, P1.
  TVariant Printers = TVariant(std::vector<TVariant>{TVariant("P1")});
  std::map<int, std::function<TVariant()>> Answers;  // document dispatch id -> answer
  // Document dispatch ids in call order; GetPrinter (4) is not recorded.
  std::vector<int> Calls;

  TVariant Invoke(int aDispId, TInvokeKind, const std::vector<TVariant>&) override {
    // Id 4 hands out a new printer that holds a reference to this document and reads Printers from
    // it, so the document has to outlive the printer.
    if (aDispId == 4) return TVariant(TDispatchPtr(std::make_shared<TPrinter>(*this)));
    Calls.push_back(aDispId);
    const auto it = Answers.find(aDispId);
    // Ids with no answer report success as Boolean true.
    return it == Answers.end() ? TVariant(true) : it->second();
  }

 private:
  struct TPrinter : IDispatchTarget {
    explicit TPrinter(TFakeDocument& aDoc) : zDoc(aDoc) {}
    TVariant Invoke(int aDispId, TInvokeKind, const std::vector<TVariant>&) override {
      // Every other printer call, the online check included, answers true.
      return aDispId == 1 ? zDoc.Printers : TVariant(true);
    }
    TFakeDocument& zDoc;
  };
};

// Puts a document factory in place for its scope.
class TFactoryScope {
 public:
  // SetBPACDocumentFactory returns the factory it replaces, and the destructor puts that one back,
  // so the injection ends with the scope even when an expectation fails.
  explicit TFactoryScope(TBPACDocumentFactory aFactory) : zOld(SetBPACDocumentFactory(std::move(aFactory))) {}
  ~TFactoryScope() { SetBPACDocumentFactory(zOld); }

 private:
  TBPACDocumentFactory zOld;
};

// A factory that throws counts as no SDK: every query gives an empty or false answer, and a print
// returns 5.
TEST(BrotherBPACInjected, AFailingFactoryMeansNotInstalled) {
  TFactoryScope factory([]() -> TDispatchPtr { throw EDispatchError("Class not registered"); });
  TBrotherBPAC bpac;
  EXPECT_FALSE(bpac.Installed());
  EXPECT_TRUE(bpac.PrtList().empty());
  EXPECT_FALSE(bpac.Online());
  EXPECT_EQ(bpac.MediaName(), "");
  EXPECT_EQ(bpac.LBXMediaName(), "");
  std::string msg;
  EXPECT_EQ(bpac.PrintLabel("x.lbx", false, {"ABC"}, msg), 5);
}

// A list that is not an array means not installed. Entries that convert, such as 7, become text.
// An entry that cannot convert stops the reading and leaves the adapter not installed.
TEST(BrotherBPACInjected, PrinterListsOfOddShape) {
  struct TCase {
    const char* Name;
    TVariant Printers;
    bool Installed;
    std::vector<std::string> PrtList;
    std::string Printer;
  };
  const TCase cases[] = {
      {"not an array", TVariant("P1"), false, {}, "Printer : "},
      {"numbers become text", TVariant(std::vector<TVariant>{TVariant(7), TVariant("P2")}), true, {"7", "P2"},
       "Printer : 7"},
      // entries read before the failure stay; no printer is chosen
      {"an element that is no text",
       TVariant(std::vector<TVariant>{TVariant("P1"), TVariant(TDispatchPtr(std::make_shared<TFakeDocument>()))}),
       false, {"P1"}, "Printer : "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto doc = std::make_shared<TFakeDocument>();
    doc->Printers = c.Printers;
    TFactoryScope factory([doc] { return doc; });
    TBrotherBPAC bpac;
    EXPECT_EQ(bpac.Installed(), c.Installed);
    EXPECT_EQ(bpac.PrtList(), c.PrtList);
    std::vector<std::string> info;
    bpac.PrinterInfo(info);
    EXPECT_EQ(info.at(0), c.Printer);
  }
}

// Each step is refused by answering false, or fails by throwing, and Calls shows that the print
// stops at that step.
TEST(BrotherBPACInjected, AStepTheSdkRefusesOrFailsStopsThePrint) {
  struct TCase {
    int DispId;
    std::function<TVariant()> Answer;
    std::string Error;  // empty: the print succeeds
    std::vector<int> Calls;
  };
  const auto refuse = [] { return TVariant(false); };
  const TCase cases[] = {
      {1, refuse, "BPAC : OpenLBX failed", {1}},
      {36, refuse, "BPAC : SetText failed", {1, 36}},
      {14, refuse, "BPAC : StartPrint failed", {1, 36, 14}},
      {15, refuse, "BPAC : PrintOut failed", {1, 36, 14, 15}},
      {16, refuse, "BPAC : EndPrint failed", {1, 36, 14, 15, 16}},
      {15, []() -> TVariant { throw EDispatchError("Out of tape"); }, "Out of tape", {1, 36, 14, 15}},
      // a result that is no Boolean is not judged
      {15, [] { return TVariant(); }, "", {1, 36, 14, 15, 16}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Error + " " + std::to_string(c.DispId));
    auto doc = std::make_shared<TFakeDocument>();
    // Only the step under test gets an answer; every other id answers true by default.
    doc->Answers[c.DispId] = c.Answer;
    TFactoryScope factory([doc] { return doc; });
    TBrotherBPAC bpac;
    std::string msg;
    if (c.Error.empty()) {
      EXPECT_EQ(bpac.PrintLabel("x.lbx", true, {"ABC"}, msg), 1);
    } else {
      try {
        bpac.PrintLabel("x.lbx", true, {"ABC"}, msg);
        ADD_FAILURE() << "no error raised";
      } catch (const EKCError& e) {
        EXPECT_EQ(e.what(), c.Error);
      }
    }
    // GetPrinter and the online check go to the printer object, so Calls lists only the document
    // steps 1, 36, 14, 15 and 16.
    EXPECT_EQ(doc->Calls, c.Calls);
  }
}

}  // namespace
