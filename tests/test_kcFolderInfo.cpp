#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "TestSupport.h"
#include "kcFolderInfo.h"
#include "kcSystemTools.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> FileNamesOf(const TFolderInfo& aInfo) {
  std::vector<std::string> names;
  for (int i = 0; i < aInfo.FileCount(); ++i) names.push_back(aInfo.Files(i)->Name());
  return names;
}

std::vector<std::string> Sorted(std::vector<std::string> aItems) {
  std::sort(aItems.begin(), aItems.end());
  return aItems;
}

}  // namespace

TEST(kcFolderInfo, ListsMatchingFilesAndFoldersOneLevelSkippingDotNames) {
  kctest::TTempDir dir;
  kctest::WriteFile(dir / "Spine.lbx", "12345");
  kctest::WriteFile(dir / "Call.LBX", "");
  kctest::WriteFile(dir / ".hidden.lbx", "");
  kctest::WriteFile(dir / "Note.lbxx", "");
  kctest::WriteFile(dir / "readme.txt", "");
  kctest::WriteFile(dir / "Old.lbx" / "Inner.lbx", "");

  TFolderInfo info;
  EXPECT_EQ(info.FileSpec(), "*.*");
  info.SetFileSpec("*.lbx");
  info.SetFolder(dir.Str());
  EXPECT_EQ(info.Folder(), dir.Str());
  EXPECT_EQ(Sorted(FileNamesOf(info)), (std::vector<std::string>{"Call.LBX", "Spine.lbx"}));
  ASSERT_EQ(info.FolderCount(), 1);
  EXPECT_EQ(info.Folders(0), "Old.lbx");
  EXPECT_EQ(info.FolderNames(0), (dir / "Old.lbx").string());
  const int spine = info.FileIndex("spine.LBX");
  ASSERT_GE(spine, 0);
  EXPECT_EQ(info.Files(spine)->Size(), 5);
  EXPECT_TRUE(info.Files(spine)->Exists());
  EXPECT_EQ(info.Files(spine)->Ver(), "");
  EXPECT_EQ(info.FileNames(spine), (dir / "Spine.lbx").string());

  info.SetFileSpec("*.*");
  info.SetFolder(dir.Str());
  EXPECT_EQ(info.FileCount(), 4);
  EXPECT_EQ(info.FolderCount(), 1);
}

TEST(kcFolderInfo, MissingFolderOrNoMatchGivesEmptyCatalogue) {
  kctest::TTempDir dir;
  kctest::WriteFile(dir / "a.txt", "");
  TFolderInfo info;
  info.AddFile(true, "x", "", 1, 0);
  info.SetFolder((dir / "absent").string());
  EXPECT_EQ(info.Folder(), "");
  EXPECT_EQ(info.FileCount(), 0);
  EXPECT_EQ(info.FolderCount(), 0);

  info.SetFileSpec("*.lbx");
  info.SetFolder(dir.Str());
  EXPECT_EQ(info.Folder(), dir.Str());
  EXPECT_EQ(info.FileCount(), 0);
  EXPECT_EQ(info.Files(0), nullptr);
  EXPECT_EQ(info.Files(-1), nullptr);
  EXPECT_EQ(info.FileNames(0), "");
  EXPECT_EQ(info.Folders(0), "");
  EXPECT_EQ(info.FolderNames(-1), "");
}

TEST(kcFolderInfo, MaskMatching) {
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
  EXPECT_EQ(MilliSecondsBetween(info.Files(0)->DT(), UnixMsToLocal(1623752432000)), 0);

  const TFileInfo direct(file.string());
  EXPECT_TRUE(direct.Exists());
  EXPECT_EQ(direct.Name(), "t.lbx");
  EXPECT_EQ(MilliSecondsBetween(direct.DT(), UnixMsToLocal(1623752433000)), 0);
  EXPECT_FALSE(TFileInfo((dir / "none").string()).Exists());
}

TEST(kcFolderInfo, SortOrdersFilesByKey) {
  TFolderInfo info;
  info.AddFile(true, "B", "a", 30, 3.0);
  info.AddFile(true, "a", "C", 10, 1.0);
  info.AddFile(true, "C", "B", 20, 2.0);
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

  EXPECT_EQ(info.FileIndex("b"), 2);
  EXPECT_TRUE(info.Exists("c"));
  EXPECT_EQ(info.FileIndex("D"), -1);
  EXPECT_FALSE(info.Exists("D"));
}

TEST(kcSystemTools, FileMoveReplacesOnlyWhenAllowed) {
  kctest::TTempDir dir;
  const fs::path source = dir / "new.lbx", target = dir / "old.lbx";
  kctest::WriteFile(source, "new");
  kctest::WriteFile(target, "old");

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
  EXPECT_FALSE(FileMove(target.string(), target.string(), true)) << "a file moved onto itself stays";
  EXPECT_EQ(kctest::ReadFile(target), "new");
}

TEST(kcSystemTools, FileCopyKeepsSourceAndHonoursOverwrite) {
  kctest::TTempDir dir;
  const fs::path source = dir / "a.txt", target = dir / "b.txt";
  kctest::WriteFile(source, "data");
  EXPECT_TRUE(FileCopy(source.string(), target.string(), false));
  EXPECT_EQ(kctest::ReadFile(target), "data");
  EXPECT_EQ(fs::last_write_time(target), fs::last_write_time(source));
  EXPECT_FALSE(FileCopy(source.string(), target.string(), false));
  kctest::WriteFile(source, "more");
  EXPECT_TRUE(FileCopy(source.string(), target.string(), true));
  EXPECT_EQ(kctest::ReadFile(target), "more");
  EXPECT_EQ(kctest::ReadFile(source), "more");
}
