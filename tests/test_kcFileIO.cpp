/*
 * Tests SaveFileAtomic and LoadFileBytes on real files in a temporary folder. A save replaces the
 * whole content, embedded NUL bytes included, and leaves only the target's name in the folder; a
 * missing folder raises EInOutError, and loading an absent file returns false. The second test
 * plants leftover files and checks that a save removes only those named "name.~digits-digits.tmp"
 * after its own target and older than kcStaleTempAge.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "TestSupport.h"
#include "kcFileIO.h"

namespace fs = std::filesystem;

namespace {

// Sorted names of the entries directly in aDir, so checks do not depend on the order the directory
// is read in.
std::vector<std::string> Names(const fs::path& aDir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(aDir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(kcFileIO, SaveCreatesAndReplacesLeavingNoTemporaryFile) {
  kctest::TTempDir dir;
  const std::string path = (dir / "settings.ini").string();
  SaveFileAtomic(path, "first");
  EXPECT_EQ(kctest::ReadFile(path), "first");
  SaveFileAtomic(path, std::string("second\0x", 8));
  EXPECT_EQ(kctest::ReadFile(path), std::string("second\0x", 8));
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"settings.ini"});
  std::string bytes;
  EXPECT_TRUE(LoadFileBytes(path, bytes));
  EXPECT_EQ(bytes.size(), 8u);
  EXPECT_FALSE(LoadFileBytes((dir / "none").string(), bytes));
  EXPECT_THROW(SaveFileAtomic((dir / "no-folder" / "x").string(), "x"), EInOutError);
}

TEST(kcFileIO, StaleTemporaryFilesOfTheSameFileGoAtTheNextWrite) {
  kctest::TTempDir dir;
  const std::string path = (dir / "Koravel.ini").string();
  // A minute past kcStaleTempAge, so the aged files are stale beyond doubt when the save runs.
  const auto old = fs::file_time_type::clock::now() - kcStaleTempAge - std::chrono::minutes(1);
  struct Case {
    const char* name;
    bool old;
    bool stays;
  } cases[] = {
      {"Koravel.ini.~123456789-0.tmp", true, false},  // left by a writer killed before its rename
      {"Koravel.ini.~7-12.tmp", true, false},
      {"Koravel.ini.~55-3.tmp", false, true},  // a writer may be at work on it
      {"Other.ini.~1-2.tmp", true, true},      // another file's
      {"Koravel.ini.~x-1.tmp", true, true},    // not one of our names
      {"Koravel.ini.~1-2.tmp.keep", true, true},
      {"Koravel.ini.bak", true, true},
  };
  for (const auto& c : cases) {
    kctest::WriteFile(dir / c.name, "partial");
    if (c.old) fs::last_write_time(dir / c.name, old);
  }
  SaveFileAtomic(path, "new");
  EXPECT_EQ(kctest::ReadFile(path), "new");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir / c.name), c.stays);
  }
}
