/*
 * Exercises TINI, an in-memory image of an INI file that the constructor loads, typed getters and
 * setters change, and only UpdateFile writes back to disk. A getter that misses a key seeds that
 * key into the image, so a later UpdateFile stores it. The tests pin the parsing and writing
 * rules: case-insensitive sections and keys, list quoting, the file's encoding kept on write-back,
 * unreadable files moved aside, and refused names. They also check that TINI::Modify and
 * TINI::LockFile serialize read-modify-write cycles across threads and across processes. Each
 * fixture test works on settings.ini inside a fresh temporary folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "TestSupport.h"
#include "kcApplicationInfo.h"
#include "kcCrypto.h"
#include "kcFileIO.h"
#include "kcINI.h"
#include "kcLog.h"

namespace {

// Joins lines with the platform's line break, each line ended by one.
std::string FileText(std::initializer_list<const char*> aLines) {
  // Example: {"[S]", "k=1", ""} gives "[S]" NL "k=1" NL NL, where NL is the native break. The
  // final "" stands for the blank line that TINI writes after each section.
  std::string s;
  for (const char* l : aLines) s += std::string(l) + NativeLineBreak();
  return s;
}

class TINITest : public ::testing::Test {
 protected:
  std::string Path() const { return (zDir / "settings.ini").string(); }
  // Owns the temporary folder, so every file a test creates under Path() goes away with the
  // fixture.
  kctest::TTempDir zDir;
};

}  // namespace

TEST_F(TINITest, GetOnEmptyFileSeedsDefaultAndUpdateWritesIt) {
  TINI ini(Path());
  EXPECT_EQ(ini.GetInt("KVbpacSVC", "Port", 17002), 17002);
  EXPECT_FALSE(std::filesystem::exists(Path())) << "nothing reaches the disk before UpdateFile";
  ini.UpdateFile();
  // The trailing "" is the blank line that ends every written section.
  EXPECT_EQ(kctest::ReadFile(Path()), FileText({"[KVbpacSVC]", "Port=17002", ""}));
}

TEST_F(TINITest, ParsesFileTextAndWritesItBackInItsOwnForm) {
  // The input mixes "\r\n", "\n" and a lone "\r" as line ends. It has a key before any section and
  // a comment line, and no break after the last line.
  kctest::WriteFile(Path(),
                    "orphan=dropped\r\n"
                    "; a comment\n"
                    "  [ Main ]  \n"
                    "\n"
                    "  Key = a = b  \r"
                    "bare line\n"
                    "[Other]\n"
                    "x=1\n"
                    "[main]\n"
                    "Late=2");
  TINI ini(Path());
  // Section and key match regardless of case. The value is everything after the first '=', trimmed
  // at its ends, so "a = b" keeps its inner blanks and its second '='.
  EXPECT_EQ(ini.ReadString("MAIN", "key", "?"), "a = b");
  EXPECT_EQ(ini.ReadString("Main", "bare line", "?"), "?") << "a line without = is no key";
  EXPECT_EQ(ini.ReadString("Main", "Late", "?"), "2") << "a repeated header continues its section";
  ini.WriteString("Other", "y", "2");
  ini.WriteString("New", "z", "3");
  // The orphan key and the comment are gone and the header is trimmed to "[Main]". The key is
  // written without blanks around '=', and the bare line is kept. The repeated [main] is merged
  // into the first section, new keys go at the end of their section, and a blank line follows each
  // section.
  EXPECT_EQ(ini.GetLines(), (std::vector<std::string>{"[Main]", "Key=a = b", "bare line", "Late=2", "", "[Other]",
                                                      "x=1", "y=2", "", "[New]", "z=3", ""}));
}

TEST_F(TINITest, WritingAKeyInOtherCaseReplacesTheEntry) {
  TINI ini(Path());
  ini.SetInt("KVbpacSVC", "Port", 17002);
  ini.SetStr("KVbpacSVC", "Name", "PC1");
  // The stored spelling follows the latest write, so "Port" becomes "port", but the entry keeps
  // its place before Name.
  ini.SetInt("kvbpacsvc", "port", 18000);
  EXPECT_EQ(ini.GetLines(), (std::vector<std::string>{"[KVbpacSVC]", "port=18000", "Name=PC1", ""}));
  ini.DeleteKey("KVBPACSVC", "NAME");
  EXPECT_FALSE(ini.ValueExists("KVbpacSVC", "Name"));
  // ReadSection returns key names in their file order.
  EXPECT_EQ(ini.ReadSection("KVbpacSVC"), std::vector<std::string>{"port"});
}

TEST_F(TINITest, TypedReadsConvertOrFallBackToTheDefault) {
  // The values cover blanks around a digit, an empty value, a trailing letter, a sign, a hex
  // prefix and a decimal comma.
  kctest::WriteFile(Path(), "[S]\nb1=  1  \nb0=0\nbWord=true\nbEmpty=\ni=12a\nneg=-5\nhex=0x10\nr=2.5\nrBad=2,5x\n");
  TINI ini(Path());
  EXPECT_TRUE(ini.GetBool("S", "b1", false));
  EXPECT_FALSE(ini.GetBool("S", "b0", true));
  // "true" is not a Boolean text here: GetBool returns whichever default it is given, as the next
  // line shows.
  EXPECT_TRUE(ini.GetBool("S", "bWord", true));
  EXPECT_FALSE(ini.GetBool("S", "bWord", false));
  // An empty value also falls back to the default.
  EXPECT_TRUE(ini.GetBool("S", "bEmpty", true));
  EXPECT_EQ(ini.GetInt("S", "i", 7), 7);
  EXPECT_EQ(ini.ReadString("S", "i", ""), "12a") << "a bad value is left as it is";
  EXPECT_EQ(ini.GetInt("S", "neg", 0), -5);
  // "0x10" reads as 16, so GetInt accepts a hex prefix.
  EXPECT_EQ(ini.GetInt("S", "hex", 0), 16);
  EXPECT_DOUBLE_EQ(ini.GetReal("S", "r", 0), 2.5);
  // "2,5x" does not parse, so the default 9.5 comes back rather than a partial number.
  EXPECT_DOUBLE_EQ(ini.GetReal("S", "rBad", 9.5), 9.5);

  // Missing keys: the Boolean is seeded empty, the others with their default.
  EXPECT_TRUE(ini.GetBool("S", "newB", true));
  EXPECT_EQ(ini.ReadString("S", "newB", "?"), "");
  EXPECT_EQ(ini.GetReal("S", "newR", 0.25), 0.25);
  EXPECT_EQ(ini.ReadString("S", "newR", "?"), "0.25");
}

// Expected texts show the format: at most 15 significant digits, no trailing zeros, and an
// upper-case E with no '+' and no exponent padding. For example, 1.0/3 prints as "0." followed by
// fifteen 3s.
TEST(kcINI, RealTextRoundTrips) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0, "0"},          {2.5, "2.5"},      {-17.125, "-17.125"}, {1e20, "1E20"},
               {1.5e-7, "1.5E-7"}, {0.0001, "0.0001"}, {45000.5, "45000.5"}, {1.0 / 3, "0.333333333333333"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(INIFloatToStr(c.value), c.text);
    double back = 0;
    ASSERT_TRUE(INITryStrToFloat(c.text, back));
    // For 0 the bound is zero, so "0" must read back exactly.
    EXPECT_NEAR(back, c.value, std::fabs(c.value) * 1e-14);  // 15 significant digits
  }
  // Each of these lacks a digit, ends in a bare exponent, has a second point or sign, or holds an
  // inner blank, and each must be rejected whole.
  for (const char* bad : {"", "e5", ".", "1e", "1.2.3", "--1", "1 2"}) {
    SCOPED_TRACE(bad);
    double v;
    EXPECT_FALSE(INITryStrToFloat(bad, v));
  }
  double inf = 0;
  // Negative infinity also survives the trip through its text form.
  ASSERT_TRUE(INITryStrToFloat(INIFloatToStr(-HUGE_VAL), inf));
  EXPECT_EQ(inf, -HUGE_VAL);
}

TEST_F(TINITest, ListsQuoteOnlyWhereNeededAndRoundTrip) {
  TINI ini(Path());
  const std::vector<std::string> items{"a", "two words", "say \"hi\""};
  ini.SetList("S", "L", items);
  // Items are joined with '\x16'. Only the item holding quotes is enclosed, with its inner quotes
  // doubled; "two words" stays bare.
  EXPECT_EQ(ini.ReadString("S", "L", ""), "a\x16two words\x16\"say \"\"hi\"\"\"");
  std::vector<std::string> back;
  ini.GetList("S", "L", back);
  EXPECT_EQ(back, items);

  // Edge shapes: the empty list, one empty item, empty items at either end, and an item that
  // contains the separator itself.
  const std::vector<std::vector<std::string>> shapes{{}, {""}, {"", ""}, {"x", ""}, {"", "x"}, {"a\x16z"}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.size());
    EXPECT_EQ(INISplitQuoted(INIJoinQuoted(shape, '\x16'), '\x16'), shape);
  }
  // A lone empty item is written as a quoted pair so that it differs from the empty list, which
  // joins to empty text.
  EXPECT_EQ(INIJoinQuoted({""}, '\x16'), "\"\"");

  // A missing list key is seeded with the list's current content.
  std::vector<std::string> seeded{"p", "q"};
  ini.GetList("S", "Missing", seeded);
  EXPECT_EQ(seeded, (std::vector<std::string>{"p", "q"}));
  // Neither seeded item needs quotes, so the stored text is the plain join.
  EXPECT_EQ(ini.ReadString("S", "Missing", ""), "p\x16q");
}

TEST_F(TINITest, ListsSurviveTheFile) {
  // The file trims values: items at the ends that trimming would change are
  // quoted; lists without such ends are stored as they always were.
  const std::vector<std::vector<std::string>> lists{{"x", ""}, {" a", "b "},      {"", ""}, {"", "x"},
                                                    {"\tq"},   {"a", " b ", "c"}, {""},     {"p", "two words"}};
  {
    TINI ini(Path());
    for (size_t i = 0; i < lists.size(); ++i) ini.SetList("S", "L" + std::to_string(i), lists[i]);
    // The blanks of " b " are not at an end of the stored text, so the item stays unquoted.
    EXPECT_EQ(ini.ReadString("S", "L5", ""),
              "a\x16 b \x16"
              "c");
    EXPECT_EQ(ini.ReadString("S", "L7", ""), "p\x16two words");
    // Closing the block destroys the writer before a second TINI reads the same file back.
    ini.UpdateFile();
  }
  TINI back(Path());
  for (size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> got;
    back.GetList("S", "L" + std::to_string(i), got);
    EXPECT_EQ(got, lists[i]);
  }
}

// The bytes hold NULs and no section header, so TINI treats the file as unreadable and starts
// empty. UpdateFile first moves the old file aside under a new name, then writes the fresh image.
TEST_F(TINITest, UnreadableFileIsKeptAsideAndLogged) {
  // The length is passed explicitly because the literal holds NUL bytes, where a plain char*
  // constructor would stop.
  const std::string garbage("\x00\x9C\x01\xC7gar\x00bage\n\x02=\x7F\x00\xFF", 18);
  const std::string log = (zDir / "ini.log").string();
  Logger->Open(log, true);
  // On the second pass the first aside name is already taken, so the file is kept as
  // ".unreadable.1".
  for (const char* aside : {".unreadable", ".unreadable.1"}) {
    SCOPED_TRACE(aside);
    kctest::WriteFile(Path(), garbage);
    TINI ini(Path());
    EXPECT_TRUE(ini.Unreadable());
    EXPECT_EQ(ini.GetInt("KVbpacSVC", "Port", 17002), 17002);
    ini.UpdateFile();
    EXPECT_EQ(kctest::ReadFile(Path() + aside), garbage);
    EXPECT_EQ(kctest::ReadFile(Path()), FileText({"[KVbpacSVC]", "Port=17002", ""}));
    // The log line quotes the full path the old bytes were moved to.
    EXPECT_NE(kctest::ReadFile(log).find("kept as \"" + Path() + aside + "\""), std::string::npos);
  }
  Logger->Close();
  // A file with a section is read as it stands, whatever else it holds.
  kctest::WriteFile(Path(), std::string("\x01\x00\n[S]\nk=v\n", 10));
  TINI ini(Path());
  EXPECT_FALSE(ini.Unreadable());
  EXPECT_EQ(ini.ReadString("S", "k", ""), "v");
}

TEST_F(TINITest, CodePageFileIsWrittenBackByteExact) {
  const std::string text =
      "Caf\xC3\xA9 \xE2\x82\xAC"
      "5 \xC3\x9F";  // "Café €5 ß"
  const std::string bytes = Utf8ToAnsi(text);
  ASSERT_EQ(AnsiToUtf8(bytes), text) << "the system's code page holds these letters";
  // Windows (and Wine) run with a Western code page here: one byte each;
  // elsewhere the code page is UTF-8 itself.
  if (std::string(NativeLineBreak()) == "\r\n") {
    EXPECT_EQ(bytes, "Caf\xE9 \x80" "5 \xDF") << "not the Western code page";
  } else {
    EXPECT_EQ(bytes, text);
  }
  const std::string nl = NativeLineBreak();
  // The file has no byte order mark, so TINI takes it as code-page text, converts it to UTF-8 on
  // read and back on write.
  kctest::WriteFile(Path(), "[S]" + nl + "Name=" + bytes + nl + "n=1" + nl + nl);
  TINI ini(Path());
  EXPECT_EQ(ini.Encoding(), TINIEncoding::Ansi);
  EXPECT_EQ(ini.ReadString("S", "Name", ""), text);
  ini.SetInt("S", "n", 2);
  ini.UpdateFile();
  // Unchanged lines return byte for byte in the code page; only n's value differs.
  EXPECT_EQ(kctest::ReadFile(Path()), "[S]" + nl + "Name=" + bytes + nl + "n=2" + nl + nl);
}

// AsText joins the image lines with '\x15'. The line "k=v\x15w" holds that separator, so it is
// written quoted.
TEST_F(TINITest, AsTextCarriesTheWholeImage) {
  TINI a(Path());
  a.SetStr("One", "k", "v\x15w");
  a.SetInt("Two", "n", 3);
  const std::string text = a.AsText();
  EXPECT_EQ(text, "[One]\x15\"k=v\x15w\"\x15\x15[Two]\x15n=3\x15");
  TINI b((zDir / "other.ini").string());
  b.SetStr("Gone", "x", "1");
  // SetAsText replaces b's whole image, so the earlier [Gone] section disappears.
  b.SetAsText(text);
  EXPECT_EQ(b.GetLines(), a.GetLines());
}

TEST_F(TINITest, PasswordsAreStoredScrambled) {
  TINI ini(Path());
  ini.SetPSWD("S", "P", "s3cret");
  // The stored text must not contain the plain password anywhere.
  EXPECT_EQ(ini.ReadString("S", "P", "").find("s3cret"), std::string::npos);
  EXPECT_EQ(ini.GetPSWD("S", "P", "x"), "s3cret");
  // A missing password: the default comes back and is seeded scrambled.
  EXPECT_EQ(ini.GetPSWD("S", "New", "letmein"), "letmein");
  EXPECT_NE(ini.ReadString("S", "New", ""), "letmein");
  EXPECT_EQ(ini.GetPSWD("S", "New", ""), "letmein");
}

TEST_F(TINITest, UTCDefaultsToNowAndRoundTrips) {
  TINI ini(Path());
  const TDateTime before = LocalWallClock();
  const TDateTime utc = ini.UTC();
  // This allows one second of slack below the time taken just before the call.
  EXPECT_GE(utc, before - kcOneSecond);
  EXPECT_TRUE(ini.ValueExists("System", "UTC"));
  ini.SetUTC(45000.5);
  EXPECT_DOUBLE_EQ(ini.UTC(), 45000.5);
}

// Each case writes a byte order mark plus text in one encoding. UpdateFile must keep the mark and
// the encoding, with native line breaks.
TEST_F(TINITest, EncodingIsKeptOnWriteBack) {
  struct Case {
    const char* name;
    std::string bom;
    bool utf16, bigEndian;
    TINIEncoding encoding;
  } cases[] = {{"UTF-16 LE", "\xFF\xFE", true, false, TINIEncoding::Utf16LE},
               {"UTF-16 BE", "\xFE\xFF", true, true, TINIEncoding::Utf16BE},
               {"UTF-8", "\xEF\xBB\xBF", false, false, TINIEncoding::Utf8}};
  // For UTF-8 only the mark is prefixed. For UTF-16 each code unit is split into high and low
  // bytes, which are emitted in the case's byte order.
  auto encode = [](const Case& c, const std::string& utf8) {
    if (!c.utf16) return c.bom + utf8;
    std::string out = c.bom;
    for (char16_t u : Utf8ToUtf16(utf8)) {
      const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += c.bigEndian ? hi : lo;
      out += c.bigEndian ? lo : hi;
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input uses "\r\n" on every platform, while the expected output is built with FileText
    // and so uses the native break.
    kctest::WriteFile(Path(), encode(c, "[S]\r\nName=Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\r\n"));
    TINI ini(Path());
    EXPECT_EQ(ini.Encoding(), c.encoding);
    EXPECT_EQ(ini.GetStr("S", "Name", ""), "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC");
    ini.SetStr("S", "City", "\xD0\x9A\xD0\xB8\xD0\xB5\xD0\xB2");
    ini.UpdateFile();
    EXPECT_EQ(kctest::ReadFile(Path()),
              encode(c, FileText({"[S]", "Name=Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC",
                                  "City=\xD0\x9A\xD0\xB8\xD0\xB5\xD0\xB2", ""})));
  }
}

// With no file on disk the encoding starts as Ansi, and the first write adds no mark.
TEST_F(TINITest, NewFileIsWrittenWithoutMark) {
  TINI ini(Path());
  EXPECT_EQ(ini.Encoding(), TINIEncoding::Ansi);
  ini.SetStr("S", "k", "plain");
  ini.UpdateFile();
  EXPECT_EQ(kctest::ReadFile(Path()), FileText({"[S]", "k=plain", ""}));
}

// Whatever encoding UpdateFile picks for these characters, a fresh TINI must read them back
// unchanged.
TEST_F(TINITest, TextTheCodePageCannotHoldIsNotLost) {
  TINI ini(Path());
  const std::string city = "\xD0\x9A\xD0\xB8\xD0\xB5\xD0\xB2 \xE6\x9D\xB1\xE4\xBA\xAC";  // Cyrillic and CJK
  ini.SetStr("S", "City", city);
  ini.UpdateFile();
  EXPECT_EQ(TINI(Path()).ReadString("S", "City", ""), city);
}

// Each refused name or value holds a line break, an '=', a leading ';' or '[', blanks or a tab at
// an end, or a control character. None of these would read back as written, and the first one
// would add a section.
TEST_F(TINITest, RefusesWritesThatWouldNotReadBack) {
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } refused[] = {
      {"S", "k", "one\r\n[Injected]\r\nPort=1"},
      {"S", "a=b", "v"},
      {"S", ";k", "v"},
      {"S", "[k", "v"},
      {"S\n", "k", "v"},
      {" S", "k", "v"},
      {"S ", "k", "v"},
      {"S\t", "k", "v"},
      {"\x01S", "k", "v"},
      {"S", " k", "v"},
      {"S", "k ", "v"},
      {"S", "k\x1F", "v"},
      {"S", "\tk", "v"},
  };
  TINI ini(Path());
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    // A caller's mistake: the HTTP commands answer it with 400.
    EXPECT_THROW(ini.SetStr(c.section, c.key, c.value), EKCBadRequest);
  }
  // A refused write leaves nothing behind in the image.
  EXPECT_TRUE(ini.GetLines().empty());
  // Blanks inside names are kept and read back.
  ini.SetStr("My Section", "my key", "v");
  ini.UpdateFile();
  // Names with inner blanks still match regardless of case after the round trip.
  EXPECT_EQ(TINI(Path()).ReadString("my section", "MY KEY", ""), "v");
}

TEST_F(TINITest, UpdateFileRaisesWhenFolderIsMissing) {
  // The parent folder does not exist, so the write cannot succeed.
  TINI ini((zDir / "no-such-folder" / "x.ini").string());
  ini.SetInt("S", "k", 1);
  EXPECT_THROW(ini.UpdateFile(), EKCError);
  EXPECT_TRUE(std::filesystem::is_empty(zDir.Path())) << "no temporary file is left behind";
}

// Example: 7 gives "K7".
std::string KeyName(int aIndex) {
  std::string key = "K";
  key += std::to_string(aIndex);
  return key;
}

// Fifty threads each add one key through Modify on the same path. If two cycles loaded the file
// before either wrote, one key would be lost and the count below would fall short.
TEST_F(TINITest, ConcurrentUpdatesThroughOneProcessLoseNothing) {
  constexpr int kThreads = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      TINI::Modify(Path(), [i](TINI& ini) {
        ini.SetInt("KVbpacSVC", KeyName(i), i);
        return true;
      });
    });
  }
  for (auto& t : threads) t.join();
  TINI ini(Path());
  EXPECT_EQ(ini.ReadSection("KVbpacSVC").size(), static_cast<size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(ini.GetInt("KVbpacSVC", KeyName(i), -1), i);
}

// Two processes (this suite run twice more, as writers) each add keys of
// their own to one file through read-modify-write cycles at the same time:
// every key either of them stored must be there afterwards.
namespace {

// Environment variable through which the parent hands the shared file path to the writer
// processes.
const char kRaceFileVar[] = "KC_INI_RACE_FILE";
constexpr int kRaceKeys = 200;

}  // namespace

// The DISABLED_ prefix keeps normal runs from executing this test. Only the child command line
// below, with --gtest_also_run_disabled_tests, runs it.
TEST(kcINIRace, DISABLED_Writer) {
  const auto path = GetEnvVar(kRaceFileVar);
  ASSERT_TRUE(path) << kRaceFileVar << " names the file";
  std::random_device rd;
  // Two random numbers joined form a per-process prefix, so the two writers' keys never collide.
  const std::string me = std::to_string(rd()) + std::to_string(rd());
  for (int i = 0; i < kRaceKeys; ++i)
    TINI::Modify(*path, [&](TINI& ini) {
      ini.SetStr("Race", me + "-" + std::to_string(i), std::to_string(i));
      return true;
    });
}

TEST_F(TINITest, NoUpdateIsLostBetweenTwoProcesses) {
  {
    TINI ini(Path());
    ini.SetStr("Race", "seed", "1");
    ini.UpdateFile();
  }
  // The variable stays set until the end of the test, long enough for both children to read it.
  kctest::TScopedEnv file(kRaceFileVar, Path());
  const std::string exe = AppInfo->EXEname();
  ASSERT_EQ(exe.find(' '), std::string::npos) << "the command line below does not quote " << exe;
  const std::string command = exe + " --gtest_also_run_disabled_tests --gtest_filter=kcINIRace.DISABLED_Writer";
  int rc[2] = {-1, -1};
  std::thread writers[2];
  // std::system blocks until the child exits, so each child gets its own thread and the two
  // children run at the same time.
  for (int w = 0; w < 2; ++w) writers[w] = std::thread([&, w] { rc[w] = std::system(command.c_str()); });
  for (auto& t : writers) t.join();
  ASSERT_EQ(rc[0], 0);
  ASSERT_EQ(rc[1], 0);

  TINI ini(Path());
  const std::vector<std::string> keys = ini.ReadSection("Race");
  std::map<std::string, int> perWriter;
  for (const std::string& key : keys)
    if (key != "seed") ++perWriter[key.substr(0, key.rfind('-'))];
  // Exactly two prefixes must appear, one per child process.
  ASSERT_EQ(perWriter.size(), 2u) << keys.size() << " keys";
  for (const auto& [writer, n] : perWriter) EXPECT_EQ(n, kRaceKeys) << "keys lost of writer " << writer;
  EXPECT_TRUE(ini.ValueExists("Race", "seed"));
}

// LockFile creates the lock file beside the INI file. The same thread may take the lock again
// while holding it, and the outer lock stays cross-process after the inner one is released.
TEST_F(TINITest, LockFileTakesTheLockFileBesideAndIsReentrant) {
  auto lock = TINI::LockFile(Path());
  EXPECT_TRUE(lock.CrossProcess());
  EXPECT_TRUE(std::filesystem::exists(Path() + ".lock"));
  {
    auto again = TINI::LockFile(Path());  // the same thread may take it again
    EXPECT_TRUE(again.CrossProcess());
  }
  EXPECT_TRUE(lock.CrossProcess());
}
