/*
 * Tests TFolderInfo, a one-level catalogue of a folder, and the file helpers of kcSystemTools, on
 * a temporary folder. A catalogue is filled by SetFileSpec and SetFolder, or by hand with AddFile
 * and AddFolder, and read by index through Files, FileNames, Folders and FolderNames, which give
 * null or empty strings out of range. The same catalogue goes through an XML node and through a
 * text form, and each field must come back. The last tests check that FileMove, FileRename and
 * FileCopy keep the overwrite rule and leave the source as it was when they fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "TestSupport.h"
#include "kcFolderInfo.h"
#include "kcSystemTools.h"
#include "kcXMLdom.h"
#include "kcXMLutils.h"

namespace fs = std::filesystem;

namespace {

// Names in catalogue order, unlike Sorted, for checks where order counts.
std::vector<std::string> FileNamesOf(const TFolderInfo& aInfo) {
  std::vector<std::string> names;
  for (int i = 0; i < aInfo.FileCount(); ++i) names.push_back(aInfo.Files(i)->Name());
  return names;
}

// Takes the vector by value and returns the sorted copy.
std::vector<std::string> Sorted(std::vector<std::string> aItems) {
  std::sort(aItems.begin(), aItems.end());
  return aItems;
}

}  // namespace

TEST(kcFolderInfo, ListsMatchingFilesAndFoldersOneLevelSkippingDotNames) {
  kctest::TTempDir dir;
  kctest::WriteFile(dir / "Spine.lbx", "12345");
  kctest::WriteFile(dir / "Call.LBX", "");
  // The dot name matches the mask but must be skipped, "Note.lbxx" must fail it, and the file
  // inside the folder "Old.lbx" must not appear since only one level is listed.
  kctest::WriteFile(dir / ".hidden.lbx", "");
  kctest::WriteFile(dir / "Note.lbxx", "");
  kctest::WriteFile(dir / "readme.txt", "");
  kctest::WriteFile(dir / "Old.lbx" / "Inner.lbx", "");

  TFolderInfo info;
  // A fresh catalogue has spec "*.*"; the test sets the spec before the folder, and sets the
  // folder again after each spec change.
  EXPECT_EQ(info.FileSpec(), "*.*");
  info.SetFileSpec("*.lbx");
  info.SetFolder(dir.Str());
  EXPECT_EQ(info.Folder(), dir.Str());
  // The mask ignores case, so "Call.LBX" is listed for "*.lbx".
  EXPECT_EQ(Sorted(FileNamesOf(info)), (std::vector<std::string>{"Call.LBX", "Spine.lbx"}));
  ASSERT_EQ(info.FolderCount(), 1);
  EXPECT_EQ(info.Folders(0), "Old.lbx");
  EXPECT_EQ(info.FolderNames(0), (dir / "Old.lbx").string());
  // FileIndex ignores case too.
  const int spine = info.FileIndex("spine.LBX");
  ASSERT_GE(spine, 0);
  EXPECT_EQ(info.Files(spine)->Size(), 5);
  EXPECT_TRUE(info.Files(spine)->Exists());
  // A plain data file carries no version, so Ver is empty.
  EXPECT_EQ(info.Files(spine)->Ver(), "");
  EXPECT_EQ(info.FileNames(spine), (dir / "Spine.lbx").string());

  // The names alone: the same names in the same order.
  EXPECT_EQ(FolderFileNames(dir.Str(), "*.lbx"), FileNamesOf(info));

  info.SetFileSpec("*.*");
  info.SetFolder(dir.Str());
  // Under "*.*" five plain files exist, but the dot-named one is still skipped, which leaves 4.
  EXPECT_EQ(info.FileCount(), 4);
  EXPECT_EQ(info.FolderCount(), 1);
  EXPECT_EQ(FolderFileNames(dir.Str(), "*.*"), FileNamesOf(info));
  // An absent folder or an empty path gives an empty list, not an error.
  EXPECT_EQ(FolderFileNames((dir / "absent").string(), "*.*"), std::vector<std::string>{});
  EXPECT_EQ(FolderFileNames("", "*.*"), std::vector<std::string>{});
}

TEST(kcFolderInfo, MissingFolderOrNoMatchGivesEmptyCatalogue) {
  kctest::TTempDir dir;
  kctest::WriteFile(dir / "a.txt", "");
  TFolderInfo info;
  // The hand-added entry must be cleared by SetFolder on an absent folder, and Folder then reads
  // empty.
  info.AddFile(true, "x", "", 1, 0);
  info.SetFolder((dir / "absent").string());
  EXPECT_EQ(info.Folder(), "");
  EXPECT_EQ(info.FileCount(), 0);
  EXPECT_EQ(info.FolderCount(), 0);

  info.SetFileSpec("*.lbx");
  info.SetFolder(dir.Str());
  EXPECT_EQ(info.Folder(), dir.Str());
  EXPECT_EQ(info.FileCount(), 0);
  // Indices past the end or below zero give nullptr or "" rather than throwing.
  EXPECT_EQ(info.Files(0), nullptr);
  EXPECT_EQ(info.Files(-1), nullptr);
  EXPECT_EQ(info.FileNames(0), "");
  EXPECT_EQ(info.Folders(0), "");
  EXPECT_EQ(info.FolderNames(-1), "");
}

TEST(kcFolderInfo, MaskMatching) {
  // "*." matches only names without a dot, "?" stands for exactly one character, the mask must
  // cover the whole name ("a.lbx.bak" fails), "ä*" matches "Ärger.lbx" ignoring case beyond ASCII,
  // and an empty mask matches nothing.
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"Spine.lbx", "*.lbx", true},  {"Call.LBX", "*.lbx", true},   {"x.Lbx", "*.LBX", true},
      {"x.lbxx", "*.lbx", false},    {"lbx", "*.lbx", false},       {"a.lbx.bak", "*.lbx", false},
      {"README", "*.*", true},       {"a.b.c", "*.*", true},        {"abc", "abc.*", true},
      {"README", "*.", true},        {"a.txt", "*.", false},        {"ab.txt", "a?.txt", true},
      {"a.txt", "a?.txt", false},    {"abc.txt", "a*c*.t?t", true}, {"\xC3\x84rger.lbx", "\xC3\xA4*", true},
      {"anything", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " ~ " + c.mask);
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.match);
  }
}

TEST(kcFolderInfo, ListingTimeIsLocalAtTwoSecondResolution) {
  kctest::TTempDir dir;
  const fs::path file = dir / "t.lbx";
  kctest::WriteFile(file, "");
  // 2021-06-15 10:20:33 UTC (whole seconds: the MinGW runtime sets no finer times)
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(1623752433));
  fs::last_write_time(file, std::chrono::file_clock::from_sys(when));

  TFolderInfo info;
  info.SetFolder(dir.Str());
  ASSERT_EQ(info.FileCount(), 1);
  // The listing's time is one second earlier than the file's (…433 read as …432), the odd second
  // rounded down to the two-second step, while TFileInfo built from the path keeps the exact
  // second; both are local times.
  EXPECT_EQ(MilliSecondsBetween(info.Files(0)->DT(), UnixMsToLocal(1623752432000)), 0);

  const TFileInfo direct(file.string());
  EXPECT_TRUE(direct.Exists());
  EXPECT_EQ(direct.Name(), "t.lbx");
  EXPECT_EQ(MilliSecondsBetween(direct.DT(), UnixMsToLocal(1623752433000)), 0);
  EXPECT_FALSE(TFileInfo((dir / "none").string()).Exists());
}

TEST(kcFolderInfo, SortOrdersFilesByKey) {
  TFolderInfo info;
  // The arguments are existence, name, version, size and time, chosen so that each key gives its
  // own order.
  info.AddFile(true, "B", "a", 30, 3.0);
  info.AddFile(true, "a", "C", 10, 1.0);
  info.AddFile(true, "C", "B", 20, 2.0);
  // fsoNone keeps the order of adding; fsoName compares case-sensitively, so "B" and "C" sort
  // before "a", and fsoVer does the same with the versions.
  info.Sort(fsoNone);
  EXPECT_EQ(FileNamesOf(info), (std::vector<std::string>{"B", "a", "C"}));
  info.Sort(fsoName);
  EXPECT_EQ(FileNamesOf(info), (std::vector<std::string>{"B", "C", "a"}));
  info.Sort(fsoSize);
  EXPECT_EQ(FileNamesOf(info), (std::vector<std::string>{"a", "C", "B"}));
  info.Sort(fsoVer);  // versions B, C, a
  EXPECT_EQ(FileNamesOf(info), (std::vector<std::string>{"C", "a", "B"}));
  info.Sort(fsoDateTime);
  EXPECT_EQ(FileNamesOf(info), (std::vector<std::string>{"a", "C", "B"}));

  // After the last sort the order is a, C, B, so "b" is found at index 2 ignoring case.
  EXPECT_EQ(info.FileIndex("b"), 2);
  EXPECT_TRUE(info.Exists("c"));
  EXPECT_EQ(info.FileIndex("D"), -1);
  EXPECT_FALSE(info.Exists("D"));
}

TEST(kcFolderInfo, NodeFormCarriesEveryField) {
  TFolderInfo info;
  // Above 4 GiB, so a 32-bit size would lose digits and the "S" attribute would not read
  // 5000000000.
  const int64_t big = 5'000'000'000LL;  // beyond 4 GiB
  const TDateTime when = EncodeDateTime(2024, 2, 29, 13, 45, 10);
  info.AddFolder("Sub");
  info.AddFile(true, "Tool.exe", "1.2.3.4", big, when);
  const TXMLDocumentPtr doc = XMLCreateDocument("root");
  TXMLNode* node = doc->DocumentElement()->AppendElement("Cat");
  // A stale attribute and child are placed first to show that WriteToXMLnode clears the node
  // before writing.
  node->SetAttribute("Stale", "x");
  node->AppendElement("Old");
  info.WriteToXMLnode(node);

  EXPECT_FALSE(node->HasAttribute("Stale"));
  EXPECT_EQ(node->Attribute("Files"), "1");
  EXPECT_EQ(node->Attribute("Folders"), "1");
  // The catalogue was filled by hand and has no folder, so no "P" attribute is written.
  EXPECT_FALSE(node->HasAttribute("P"));
  ASSERT_EQ(node->ChildCount(), 2u);
  EXPECT_EQ(node->ChildAt(0)->NodeName(), "Folder");
  EXPECT_EQ(node->ChildAt(0)->Attribute("N"), "Sub");
  TXMLNode* file = node->ChildAt(1);
  EXPECT_EQ(file->NodeName(), "File");
  EXPECT_EQ(file->Attribute("E"), "1");
  EXPECT_EQ(file->Attribute("N"), "Tool.exe");
  EXPECT_EQ(file->Attribute("S"), "5000000000");
  EXPECT_EQ(file->Attribute("V"), "1.2.3.4");
  // Writing marks the document's root element as changed.
  EXPECT_TRUE(doc->DocumentElement()->HasAttribute("changed"));

  TFolderInfo back;
  // "P" and an unknown "Other" child are added before reading back: "P" becomes the folder, and
  // the extra element adds no file.
  node->SetAttribute("P", "C:\\Somewhere");
  node->AppendElement("Other");
  back.ReadFromXMLnode(node);
  EXPECT_EQ(back.Folder(), "C:\\Somewhere");
  ASSERT_EQ(back.FileCount(), 1);
  EXPECT_EQ(back.Folders(0), "Sub");
  const TFileInfo* f = back.Files(0);
  EXPECT_TRUE(f->Exists());
  EXPECT_EQ(f->Name(), "Tool.exe");
  EXPECT_EQ(f->Size(), big);
  EXPECT_EQ(f->Ver(), "1.2.3.4");
  // Compared in milliseconds, so any rounding of the time in the attribute form would show.
  EXPECT_EQ(MilliSecondsBetween(f->DT(), when), 0);
}

TEST(kcFolderInfo, TextFormReproducesTheCatalogue) {
  kctest::TTempDir dir;
  kctest::WriteFile(dir / "Spine.lbx", "12345");
  // The ampersand and apostrophe check that names with characters special to XML survive the text
  // form.
  kctest::WriteFile(dir / "Call & Co's.lbx", "1");
  kctest::WriteFile(dir / "Old.lbx" / "x", "");
  TFolderInfo first;
  first.SetFolder(dir.Str());

  TFolderInfo second;
  // The text form carries files and folders but not the folder path, so Folder stays empty after
  // SetText.
  second.SetText(first.Text());
  EXPECT_EQ(second.Folder(), "");
  ASSERT_EQ(second.FileCount(), first.FileCount());
  ASSERT_EQ(second.FolderCount(), 1);
  EXPECT_EQ(second.Folders(0), "Old.lbx");
  for (int i = 0; i < first.FileCount(); ++i) {
    SCOPED_TRACE(first.Files(i)->Name());
    EXPECT_EQ(second.Files(i)->Name(), first.Files(i)->Name());
    EXPECT_EQ(second.Files(i)->Size(), first.Files(i)->Size());
    EXPECT_EQ(second.Files(i)->Exists(), first.Files(i)->Exists());
    EXPECT_EQ(MilliSecondsBetween(second.Files(i)->DT(), first.Files(i)->DT()), 0);
  }

  // Input that does not yield XML must raise EXMLError.
  EXPECT_THROW(second.SetText("bm90IHhtbA=="), EXMLError);  // "not xml"
}

TEST(kcSystemTools, FileMoveReplacesOnlyWhenAllowed) {
  kctest::TTempDir dir;
  const fs::path source = dir / "new.lbx", target = dir / "old.lbx";
  kctest::WriteFile(source, "new");
  kctest::WriteFile(target, "old");

  // Without permission to overwrite, an existing target blocks the move and both files keep their
  // content.
  EXPECT_FALSE(FileMove(source.string(), target.string(), false));
  EXPECT_EQ(kctest::ReadFile(source), "new");
  EXPECT_EQ(kctest::ReadFile(target), "old");

  EXPECT_TRUE(FileMove(source.string(), target.string(), true));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(kctest::ReadFile(target), "new");

  // The result says where the file is: a source that is already gone
  // counts as moved when the target is there.
  EXPECT_TRUE(FileMove((dir / "absent").string(), target.string(), true));
  EXPECT_FALSE(FileMove((dir / "absent").string(), (dir / "absent2").string(), true));
  // Moving a file onto itself returns false and leaves its content unchanged.
  EXPECT_FALSE(FileMove(target.string(), target.string(), true)) << "a file moved onto itself stays";
  EXPECT_EQ(kctest::ReadFile(target), "new");
}

// A rename moves the file in one step or changes nothing: never a copy that
// leaves the source behind (a dropped template must not overwrite an edited
// one at every start).
TEST(kcSystemTools, FileRenameMovesOrChangesNothing) {
  kctest::TTempDir dir;
  fs::create_directories(dir / "drop" / "templates");
  const fs::path drop = dir / "drop", into = drop / "templates";
  const struct {
    const char* Name;
    const char* Existing;  // what the target holds before: nullptr none, "/" a folder
    bool Moved;
  } cases[] = {
      {"New.lbx", nullptr, true},
      {"Edited.lbx", "edited", true},  // replaced by the newly dropped one
      {"Folder.lbx", "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    kctest::WriteFile(drop / c.Name, "dropped");
    // "/" puts a folder at the target, which the rename cannot replace: it must fail with a reason
    // and leave the dropped file where it was.
    if (c.Existing && std::string(c.Existing) == "/")
      fs::create_directories(into / c.Name);
    else if (c.Existing)
      kctest::WriteFile(into / c.Name, c.Existing);
    std::string why;
    EXPECT_EQ(FileRename((drop / c.Name).string(), (into / c.Name).string(), why), c.Moved);
    if (c.Moved) {
      EXPECT_FALSE(fs::exists(drop / c.Name));
      EXPECT_EQ(kctest::ReadFile(into / c.Name), "dropped");
    } else {
      EXPECT_FALSE(why.empty());
      EXPECT_EQ(kctest::ReadFile(drop / c.Name), "dropped");
      EXPECT_TRUE(fs::is_directory(into / c.Name));
    }
  }
  std::string why;
  // A missing source fails and still fills in the reason.
  EXPECT_FALSE(FileRename((drop / "absent").string(), (into / "absent").string(), why));
  EXPECT_FALSE(why.empty());
}

#ifndef _WIN32
// Between file systems (/dev/shm is one in memory) the file is copied beside
// the target and put in place once the source is gone.
TEST(kcSystemTools, FileRenameAcrossFileSystems) {
  kctest::TTempDir dir;
  struct stat shm {}, tmp {};
  // Equal st_dev means the temporary folder is on the same file system as /dev/shm, and then the
  // test cannot run.
  if (stat("/dev/shm", &shm) != 0 || stat(dir.Path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second file system here";
  // The process id keeps parallel runs from sharing a file name in /dev/shm.
  const fs::path source = "/dev/shm/kc-rename-" + std::to_string(getpid()) + ".lbx";
  kctest::WriteFile(source, "dropped");
  kctest::WriteFile(dir / "T.lbx", "edited");
  std::string why;
  EXPECT_TRUE(FileRename(source.string(), (dir / "T.lbx").string(), why)) << why;
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(kctest::ReadFile(dir / "T.lbx"), "dropped");
  // The copy is staged beside the target as "T.lbx.part", which must be gone after the move.
  EXPECT_FALSE(fs::exists(dir / "T.lbx.part"));
}
#endif

TEST(kcSystemTools, FileCopyKeepsSourceAndHonoursOverwrite) {
  kctest::TTempDir dir;
  const fs::path source = dir / "a.txt", target = dir / "b.txt";
  kctest::WriteFile(source, "data");
  EXPECT_TRUE(FileCopy(source.string(), target.string(), false));
  EXPECT_EQ(kctest::ReadFile(target), "data");
  // The copy keeps the source's modification time.
  EXPECT_EQ(fs::last_write_time(target), fs::last_write_time(source));
  // Without overwrite, a second copy fails because the target now exists.
  EXPECT_FALSE(FileCopy(source.string(), target.string(), false));
  kctest::WriteFile(source, "more");
  EXPECT_TRUE(FileCopy(source.string(), target.string(), true));
  EXPECT_EQ(kctest::ReadFile(target), "more");
  EXPECT_EQ(kctest::ReadFile(source), "more");
}
