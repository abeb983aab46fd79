/*
 * Tests the application-information object and its state stack. The TAppState tests drive Enter,
 * Leave and Clear and check the text for each code. The TAppInfo tests build instances from a
 * program path and generated version data, then check the folder layout and file names taken from
 * the product, the major version and the program name. They also check how ResetFolders behaves
 * and that the XML document survives a save and load. The start-up test reads the global AppInfo
 * created by the test main's TStartup, so it depends on that environment having run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "kcApplicationInfo.h"
#include "kcCFG.h"
#include "kcSystemInfo.h"
#include "kcTools.h"
#include "kcVersionInfo.h"

namespace fs = std::filesystem;

namespace {

// The platform's path separator as a one-character string, used to build expected paths the same
// way the code under test does.
const std::string S(1, static_cast<char>(fs::path::preferred_separator));

// The ten keys the tests expect under "Folder" in the XML document after ResetFolders.
const char* const kFolderNames[] = {"Config", "Temp", "Backup", "Restore", "Data",
                                    "Help",   "Image", "Log",   "Sound",   "User"};

// Version information of a program as the build would give it.
TVersionInfo Version(uint16_t aMajor, const std::string& aProduct = "Koravel") {
  // Major aMajor, minor 0, then 1 and 12 as the last two parts, with one translation: language
  // 0x0409 and code page 1252. The string-table key 040904E4 joins those two in hex, since 1252 is
  // 0x04E4. The third part appears as the letter in "8.0a" and the fourth as "[12]".
  TVersionTable t{aMajor, 0, 1, 12, {{0x0409, 1252}}, {}};
  t.Strings["040904E4"] = {{"ProductName", aProduct},  {"CompanyName", "Koravel Labelling Systems"},
                           {"Module", "Service"},       {"FileDescription", "Label print service"},
                           {"InternalName", "KVbpacSVC"}};
  // Builds the version resource from the table; TVersionInfo reads it under the given name.
  return TVersionInfo("KVbpacSVC", MakeVersionResource(t));
}

// Reads a folder back through a fresh TCFG parsed from the app's XML, so the test sees what the
// document stores rather than what a getter returns; it gives "" when the key is absent.
std::string Folder(TAppInfo& aInfo, const std::string& aName) {
  TCFG doc;
  doc.SetXML(aInfo.XML());
  return doc.GetValue("Folder", aName, "");
}

}  // namespace

// Leave returns the code it removes: first 8 for asReady, then 3 for the initial Initialising.
// Once the stack is empty it returns 1, and State stays 1.
TEST(TAppState, StackOfStates) {
  TAppState s;
  EXPECT_EQ(s.Text(), "Initialising");
  s.Enter(asReady);
  EXPECT_TRUE(s.Ready());
  EXPECT_FALSE(s.Aborting());
  EXPECT_EQ(s.Leave(), 8);
  EXPECT_EQ(s.Leave(), 3);
  EXPECT_EQ(s.Leave(), 1);  // empty: nothing changes
  EXPECT_EQ(s.State(), 1);
  EXPECT_EQ(s.Text(), "Unknown");
  s.Enter(asAborting);
  EXPECT_TRUE(s.Aborting());
  s.Clear();
  EXPECT_EQ(s.State(), 1);
}

// Codes 0, 1 and everything from 14 up read as Unknown; 65535 checks the top of the uint16_t
// range.
TEST(TAppState, TextOfEveryCode) {
  const char* const texts[] = {"Unknown", "Unknown",    "Starting",  "Initialising", "Connecting",
                               "Loading", "Backing Up", "Restoring", "Ready",        "Working",
                               "Searching", "Aborting", "Closing",   "Shutdown",     "Unknown"};
  for (uint16_t code = 0; code < std::size(texts); ++code) {
    TAppState s;
    s.Enter(code);
    EXPECT_EQ(s.Text(), texts[code]) << code;
  }
  TAppState s;
  s.Enter(65535);
  EXPECT_EQ(s.Text(), "Unknown");
}

// The start-up's AppInfo: the running test program under the data folder
// that the test main points XDG_DATA_HOME at.
TEST(TAppInfo, StartUpLaysOutTheProgramsFolders) {
  // AppInfo is created by the test main's TStartup; a null value here means the global environment
  // did not run.
  ASSERT_NE(AppInfo, nullptr);
  const std::string base = SysInfo->FolderCommonData() + S + "Koravel" + S + "v8";
  // On Linux the common data folder is expected to follow XDG_DATA_HOME, which the test main has
  // set.
  if (SysInfo->OSplatform() == "Linux") {
    EXPECT_EQ(base, *GetEnvVar("XDG_DATA_HOME") + "/Koravel/v8");
  }
  EXPECT_EQ(AppInfo->FolderBase(), base);
  EXPECT_EQ(AppInfo->FolderLog(), base + S + "Log");
  // The program name without folder, taken from this test binary.
  EXPECT_EQ(AppInfo->CMDname(), "test_kcApplicationInfo");
  EXPECT_EQ(AppInfo->LOGname(), base + S + "Log" + S + "test_kcApplicationInfo.log");
  EXPECT_EQ(AppInfo->PRODini(), base + S + "Koravel.ini");
  EXPECT_EQ(AppInfo->EXEname(), ProgramFileName());
  EXPECT_EQ(AppInfo->FolderEXE(), PathToUtf8(Utf8ToPath(ProgramFileName()).parent_path()));

  // What the build gives every test suite: version 8.0.1.0, U.S. English.
  EXPECT_EQ(AppInfo->Product(), "Koravel");
  EXPECT_EQ(AppInfo->ModuleType(), "Utility");
  // VersionProduct writes 8.0.1 as "8.0a"; VersionBuild adds the fourth part, here 0, in brackets.
  EXPECT_EQ(AppInfo->VersionProduct(), "8.0a");
  EXPECT_EQ(AppInfo->VersionBuild(), "8.0a [0]");
  EXPECT_EQ(AppInfo->Title(), "Koravel test suite test_kcApplicationInfo");
  EXPECT_EQ(AppInfo->Company(), "Koravel Labelling Systems");
  EXPECT_THAT(AppInfo->Copyright(), ::testing::StartsWith("\xC2\xA9 "));
  EXPECT_THAT(AppInfo->Copyright(),
              ::testing::EndsWith("-" + std::to_string(DecodeDateTime(LocalWallClock()).Year) +
                                  " Koravel Labelling Systems"));
  EXPECT_EQ(AppInfo->Language(), VersionLanguageName(0x0409));
  EXPECT_THAT(AppInfo->Language(), ::testing::HasSubstr("English"));
  EXPECT_EQ(AppInfo->Major(), 8);
  EXPECT_NEAR(AppInfo->StartTime(), LocalWallClock(), 1.0);  // today, not the default 0
  EXPECT_EQ(AppInfo->State(), asInitialising);
}

TEST(TAppInfo, ServiceProgramGetsItsLogFile) {
  kctest::TTempDir dir;
  // The name with an extension and the name without one must give the same layout and the same
  // CMDname.
  for (const char* file : {"KVbpacSVC.exe", "KVbpacSVC"}) {
    SCOPED_TRACE(file);
    const std::string exe = PathToUtf8(dir.Path() / file);
    TAppInfo app(exe, Version(8));
    const std::string base = SysInfo->FolderCommonData() + S + "Koravel" + S + "v8";
    EXPECT_EQ(app.FolderBase(), base);
    EXPECT_EQ(app.CMDname(), "KVbpacSVC");
    EXPECT_EQ(app.LOGname(), base + S + "Log" + S + "KVbpacSVC.log");
    EXPECT_EQ(app.HELPname(), base + S + "Help" + S + "KVbpacSVC.htm");
    EXPECT_EQ(app.CFGname(), base + S + "Config" + S + "KVbpacSVC.cfg");
    TCFG doc;
    doc.SetXML(app.XML());
    // The product-wide settings file is named after ProductName, not after the program.
    EXPECT_EQ(doc.GetValue("Filename", "Product", ""), base + S + "Config" + S + "Koravel.cfg");
    EXPECT_EQ(app.ModuleType(), "Unknown");  // "Service" names no module type
    EXPECT_EQ(app.VersionProduct(), "8.0a");
    EXPECT_EQ(app.VersionBuild(), "8.0a [12]");
    EXPECT_EQ(app.EXEname(), exe);
    EXPECT_EQ(app.FolderEXE(), dir.Str());
  }
}

// A version 9 instance gets a v9 base. ResetFolders with the replaced string moves every derived
// path, LOGname included, onto v8.
TEST(TAppInfo, VersionNineLayoutRebasedToVersionEight) {
  TAppInfo app("KVbpacMGR.exe", Version(9));
  const std::string v9 = app.FolderBase();
  EXPECT_EQ(v9, SysInfo->FolderCommonData() + S + "Koravel" + S + "v9");
  app.ResetFolders(StringReplaceAll(v9, "v9", "v8"), false);
  EXPECT_EQ(app.FolderLog(), SysInfo->FolderCommonData() + S + "Koravel" + S + "v8" + S + "Log");
  EXPECT_EQ(app.LOGname(), app.FolderLog() + S + "KVbpacMGR.log");
}

// A TVersionInfo without a resource makes the constructor raise EAssertionFailed; the exact
// message, with its source reference, is compared.
TEST(TAppInfo, ProgramWithoutVersionInformationCannotStart) {
  try {
    TAppInfo app("KVbpacSVC.exe", TVersionInfo("KVbpacSVC.exe", nullptr));
    // Reached only if construction did not throw.
    FAIL() << "no assertion";
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(),
                 "The application does NOT have Version Information (Utility/kcApplicationInfo, line 307)");
  }
}

// With false only the stored paths change; with true the base and every named subfolder are also
// created on disk.
TEST(TAppInfo, ResetFoldersCreatesOnlyWhenAsked) {
  kctest::TTempDir dir;
  TAppInfo app("KVbpacSVC.exe", Version(8));

  const std::string lazy = PathToUtf8(dir.Path() / "lazy");
  app.ResetFolders(lazy, false);
  EXPECT_FALSE(fs::exists(dir.Path() / "lazy"));
  EXPECT_EQ(app.FolderBase(), lazy);

  const std::string eager = PathToUtf8(dir.Path() / "eager" / "v8");
  app.ResetFolders(eager, true);
  EXPECT_TRUE(fs::is_directory(Utf8ToPath(eager)));
  for (const char* name : kFolderNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Folder(app, name), eager + S + name);  // the second layout replaced the first
    EXPECT_TRUE(fs::is_directory(Utf8ToPath(eager + S + name)));
  }
  EXPECT_EQ(app.LOGname(), eager + S + "Log" + S + "KVbpacSVC.log");

  // A folder that cannot be created is passed over.
  kctest::WriteFile(dir.Path() / "file", "x");
  // The path runs through a regular file, so creating it must fail on every platform.
  EXPECT_NO_THROW(app.ResetFolders(PathToUtf8(dir.Path() / "file" / "sub"), true));
}

// With an empty base each stored folder is the separator followed by its name (for Log, "/Log" on
// Linux), while FolderBase reports the common data folder.
TEST(TAppInfo, EmptyBaseFallsBackToTheCommonDataFolder) {
  TAppInfo app("KVbpacSVC.exe", Version(8));
  app.ResetFolders("", false);
  for (const char* name : kFolderNames) EXPECT_EQ(Folder(app, name), S + name);
  EXPECT_EQ(app.FolderBase(), SysInfo->FolderCommonData());
  EXPECT_EQ(app.LOGname(), S + "Log" + S + "KVbpacSVC.log");
}

// Setting one folder must change only that value in the XML. The expected document is the earlier
// one with Temp edited through TCFG.
TEST(TAppInfo, FolderSetterStoresOnlyItsValue) {
  kctest::TTempDir dir;
  TAppInfo app("KVbpacSVC.exe", Version(8));
  app.ResetFolders(dir.Str(), false);
  TCFG before;
  before.SetXML(app.XML());
  const std::string temp = PathToUtf8(dir.Path() / "elsewhere");
  app.SetFolderTemp(temp);
  EXPECT_EQ(app.FolderTemp(), temp);
  // The setter does not create the folder.
  EXPECT_FALSE(fs::exists(Utf8ToPath(temp)));
  before.SetValue("Folder", "Temp", temp);
  TCFG after;
  after.SetXML(app.XML());
  // The "changed" attribute is removed from both documents before comparing, so only the content
  // is compared.
  for (auto* doc : {&before, &after}) doc->Root()->RemoveAttribute("changed");
  EXPECT_EQ(after.XML(), before.XML());
}

// Each pass saves the document, first plain and then scrambled, and loads it into a different
// instance. Matching LOGname and CMDname show that the paths were taken from the file.
TEST(TAppInfo, DocumentSurvivesAFile) {
  kctest::TTempDir dir;
  TAppInfo app("KVbpacSVC.exe", Version(8));
  app.ResetFolders(dir.Str(), false);
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt);
    const std::string file = PathToUtf8(dir.Path() / (encrypt ? "app.scrambled.cfg" : "app.cfg"));
    app.SaveToFile(file, encrypt);
    // A scrambled file is recognised by a leading "~"; a plain one must not start with it.
    EXPECT_EQ(kctest::ReadFile(Utf8ToPath(file)).substr(0, 1) == "~", encrypt);
    TAppInfo other("other.exe", Version(8));
    other.LoadFromFile(file);
    EXPECT_EQ(other.LOGname(), app.LOGname());
    EXPECT_EQ(other.CMDname(), "KVbpacSVC");
  }
}
