#include "kcFileIO.h"

#include <atomic>
#include <filesystem>
#include <chrono>
#include <random>
#include <system_error>

#include "kcTools.h"

namespace fs = std::filesystem;

namespace {

// A name that no other thread or process picks at the same time: a random
// stamp drawn once per process plus a running number.
std::string TempNameFor(const std::string& aPath) {
  static const uint64_t stamp = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^
           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  static std::atomic<uint64_t> counter{0};
  return aPath + ".~" + std::to_string(stamp % 1000000000ULL) + "-" + std::to_string(counter++) + ".tmp";
}

}  // namespace

void SaveFileAtomic(const std::string& aPath, std::string_view aBytes) {
  const std::string temp = TempNameFor(aPath);
  try {
    WriteNewFileDurable(temp, aBytes);
    ReplaceFileAtomic(temp, aPath);
  } catch (...) {
    std::error_code ec;
    fs::remove(Utf8ToPath(temp), ec);
    throw;
  }
}
