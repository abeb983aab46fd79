/*
 * Writes whole files through a uniquely named temporary file that then replaces the target, and
 * removes temporaries that crashed writers left behind. TempNameFor and IsTempNameOf share one
 * name pattern, so only files of that pattern are removed, and only once untouched for
 * kcStaleTempAge. TProcessFileLock owns one handle and hands it on when moved.
 */
#include "kcFileIO.h"

#include <atomic>
#include <chrono>
#include <filesystem>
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
  // For "a.xml" this gives names like "a.xml.~123456789-0.tmp"; the remainder keeps the stamp to
  // at most nine digits.
  return aPath + ".~" + std::to_string(stamp % 1000000000ULL) + "-" + std::to_string(counter++) + ".tmp";
}

// "<aName>.~<digits>-<digits>.tmp": a temporary file of TempNameFor.
bool IsTempNameOf(std::string_view aCandidate, std::string_view aName) {
  if (!aCandidate.starts_with(aName) || !aCandidate.ends_with(".tmp")) return false;
  aCandidate.remove_prefix(aName.size());
  aCandidate.remove_suffix(4);
  if (!aCandidate.starts_with(".~")) return false;
  aCandidate.remove_prefix(2);
  const size_t dash = aCandidate.find('-');
  // Both digit runs must be non-empty, so ".~-5" and ".~5-" are rejected.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == aCandidate.size()) return false;
  for (size_t i = 0; i < aCandidate.size(); ++i)
    if (i != dash && (aCandidate[i] < '0' || aCandidate[i] > '9')) return false;
  return true;
}

}  // namespace

void RemoveStaleTempFiles(const std::string& aPath) {
  const fs::path target = Utf8ToPath(aPath);
  const std::string name = PathToUtf8(target.filename());
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const auto staleBefore = fs::file_time_type::clock::now() - kcStaleTempAge;
  std::error_code ec;
  // An error opening or advancing the listing ends the scan quietly, so cleanup never makes a save
  // fail.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!IsTempNameOf(PathToUtf8(it->path().filename()), name)) continue;
    std::error_code fileEc;
    const auto written = it->last_write_time(fileEc);
    if (!fileEc && written < staleBefore) fs::remove(it->path(), fileEc);
  }
}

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
  RemoveStaleTempFiles(aPath);
}

// The platform halves open, lock and release the handle.
TProcessFileLock::~TProcessFileLock() { Release(); }

TProcessFileLock& TProcessFileLock::operator=(TProcessFileLock&& aOther) noexcept {
  if (this != &aOther) {
    // The lock already held is released before the other's handle is taken over; the other is left
    // empty.
    Release();
    zHandle = aOther.zHandle;
    aOther.zHandle = -1;
  }
  return *this;
}
