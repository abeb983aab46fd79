/*
 * Implements the test helpers: uniquely named temporary folders that delete themselves,
 * environment variables that get their previous value back, whole-file reads and writes, and plain
 * TCP on loopback for driving a server with raw bytes. TestDataHome creates one folder for the
 * whole process on its first call. FreeTcpPort and RawExchange each build their own io_context, so
 * they keep no state between calls. RawExchange needs a server already listening on the port.
 */
#include "TestSupport.h"

#include "kcTools.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kctest {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TTempDir::TTempDir() {
  // The steady-clock count and a process-wide counter together form the name; the counter keeps
  // two folders made within the same tick apart.
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  zPath = fs::temp_directory_path() /
          ("kctest-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  fs::create_directories(zPath);
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code overload stops a failed removal from throwing out of the destructor.
  fs::remove_all(zPath, ec);
}

void SetEnv(const std::string& aName, const std::optional<std::string>& aValue) { SetEnvVar(aName, aValue); }

TScopedEnv::TScopedEnv(std::string aName, std::optional<std::string> aValue) : zName(std::move(aName)) {
  // The old value is read before the new one is set, so the destructor can restore it; a variable
  // that was unset (nullopt) is removed again.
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
  // A function-local static: it is created on the first call and removed with its contents at
  // program exit.
  static const TTempDir dir;
  return dir.Path();
}

uint16_t FreeTcpPort() {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor closes on return, so the port is free
  // at that moment but not reserved.
  tcp::acceptor a(io, tcp::endpoint(tcp::v4(), 0));
  return a.local_endpoint().port();
}

std::string RawExchange(uint16_t aPort, const std::string& aBytes, const std::string& aFrom, const std::string& aTo) {
  asio::io_context io;
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address(aFrom), 0));
  s.connect(tcp::endpoint(asio::ip::make_address(aTo), aPort));
  boost::system::error_code ec;
  asio::write(s, asio::buffer(aBytes), ec);  // the server may answer before all is sent
  std::string reply;
  char buf[4096];
  // Reads until any error, including the end of file that the server's close produces. The error
  // is not reported, so a failed read just ends the reply.
  for (;;) {
    const size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    reply.append(buf, n);
  }
  return reply;
}

std::string HttpBody(const std::string& aReply) {
  // For "HTTP/1.1 200 OK\r\n\r\nhi" the find returns 15, and substr(19) gives "hi".
  const size_t at = aReply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : aReply.substr(at + 4);
}

}  // namespace kctest
