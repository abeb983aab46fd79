#include "TestSupport.h"

#include "kcTools.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kctest {

namespace fs = std::filesystem;

TTempDir::TTempDir() {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  zPath = fs::temp_directory_path() /
          ("kctest-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  fs::create_directories(zPath);
}

TTempDir::~TTempDir() {
  std::error_code ec;
  fs::remove_all(zPath, ec);
}

void SetEnv(const std::string& aName, const std::optional<std::string>& aValue) { SetEnvVar(aName, aValue); }

TScopedEnv::TScopedEnv(std::string aName, std::optional<std::string> aValue) : zName(std::move(aName)) {
  zOld = GetEnvVar(zName);
  SetEnv(zName, aValue);
}

TScopedEnv::~TScopedEnv() { SetEnv(zName, zOld); }

std::string ReadFile(const fs::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + aPath.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& aPath, const std::string& aBytes) {
  if (aPath.has_parent_path()) fs::create_directories(aPath.parent_path());
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + aPath.string());
  out << aBytes;
}

const fs::path& TestDataHome() {
  static const TTempDir dir;
  return dir.Path();
}

}  // namespace kctest
