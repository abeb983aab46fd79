#pragma once
// Small helpers shared by the test suites: temporary folders, files,
// environment variables that are put back afterwards, and plain TCP on loopback.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kctest {

// A fresh folder under the system's temporary folder, removed with its contents.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return zPath; }
  std::string Str() const { return zPath.string(); }
  std::filesystem::path operator/(const std::string& aName) const { return zPath / aName; }

 private:
  std::filesystem::path zPath;
};

// Sets (or with nullopt, removes) an environment variable for the scope.
class TScopedEnv {
 public:
  TScopedEnv(std::string aName, std::optional<std::string> aValue);
  ~TScopedEnv();
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  std::string zName;
  std::optional<std::string> zOld;
};

void SetEnv(const std::string& aName, const std::optional<std::string>& aValue);
std::string ReadFile(const std::filesystem::path& aPath);
void WriteFile(const std::filesystem::path& aPath, const std::string& aBytes);

// The folder that the test environment points XDG_DATA_HOME at.
const std::filesystem::path& TestDataHome();

// A TCP port that was free on every IPv4 address a moment ago (as a server
// binding all addresses needs it); nobody listens on it.
uint16_t FreeTcpPort();
// Sends raw bytes from aFrom to aTo:aPort and returns everything the server
// sends back until it closes the connection.
std::string RawExchange(uint16_t aPort, const std::string& aBytes, const std::string& aFrom = "127.0.0.1",
                        const std::string& aTo = "127.0.0.1");
// The body of a raw HTTP answer: what follows the first empty line ("" without one).
std::string HttpBody(const std::string& aReply);

}  // namespace kctest
