// Test main: points the data and user folders at a temporary folder, then
// gives every suite the same start-up as the programs get.
#include <gtest/gtest.h>

#include <memory>

#include "TestSupport.h"
#include "kcStartup.h"
#include "kcSystemInfo.h"

namespace {

class TStartupEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    kctest::SetEnv("XDG_DATA_HOME", (kctest::TestDataHome() / "data").string());
    kctest::SetEnv("XDG_CONFIG_HOME", (kctest::TestDataHome() / "config").string());
    // Tests never ask the public address service.
    SetExternalLookup([] { return std::string(); });
    zStartup = std::make_unique<TStartup>();
  }
  void TearDown() override { zStartup.reset(); }

 private:
  std::unique_ptr<TStartup> zStartup;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new TStartupEnvironment);  // gtest takes ownership
  return RUN_ALL_TESTS();
}
