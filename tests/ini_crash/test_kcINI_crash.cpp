// A writer killed in the middle of UpdateFile leaves the old file or the new
// one, never a mix.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "kcINI.h"

namespace fs = std::filesystem;

namespace {

// True once the writer is visibly at work: a new file beside the target (other
// than the lock file), or
// the target itself changing size.
bool WriterBusy(const fs::path& aDir, const std::string& aTarget, uintmax_t aOldSize) {
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(aDir))
    files += e.is_regular_file() && e.path().extension() != ".lock";  // the lock file is there from the start
  std::error_code ec;
  const uintmax_t size = fs::file_size(aTarget, ec);
  return files > 1 || (!ec && size != aOldSize);
}

void FillLarge(TINI& aIni) {
  const std::string value(64 * 1024, 'n');
  for (int i = 0; i < 128; ++i) aIni.SetStr("Big", "K" + std::to_string(i + 1000), value);  // about 8 MB
}

}  // namespace

TEST(kcINIcrash, KilledWriterLeavesOldOrNewFile) {
  kctest::TTempDir dir;
  const std::string path = (dir / "settings.ini").string();
  {
    TINI old(path);
    old.SetStr("S", "v", "old");
    old.UpdateFile();
  }
  const std::string oldBytes = kctest::ReadFile(path);
  std::string newBytes;
  {
    kctest::TTempDir refDir;
    TINI ref(path);
    FillLarge(ref);
    TINI copy((refDir / "ref.ini").string());
    copy.SetAsText(ref.AsText());
    copy.UpdateFile();
    newBytes = kctest::ReadFile(refDir / "ref.ini");
  }

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TINI ini(path);
    FillLarge(ini);
    for (;;) ini.UpdateFile();
  }

  // Kill it in the middle of its work.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!WriterBusy(dir.Path(), path, oldBytes.size()) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const bool caught = WriterBusy(dir.Path(), path, oldBytes.size());
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(caught) << "the writer never started an update";
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::string now = kctest::ReadFile(path);
  EXPECT_TRUE(now == oldBytes || now == newBytes) << "file of " << now.size() << " bytes is neither version";
}
