#pragma once
// Helpers of the end-to-end suites: free ports, a plain HTTP client, a UDP
// listener standing in for the Koravel server, waiting for a file's text, and
// a program run as a child process (the drivers of these suites run on Linux).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "kcTools.h"

namespace e2e {

// The value of an environment variable the driving script must set.
inline std::string Env(const char* aName) {
  const auto v = GetEnvVar(aName);
  if (!v) throw std::runtime_error(std::string(aName) + " is not set");
  return *v;
}

// Runs a command line through the shell, its output appended to
// $KVBPAC_E2E_WORK/commands.log; its exit code.
inline int Shell(const std::string& aCommand) {
  const int rc = std::system((aCommand + " >>\"" + Env("KVBPAC_E2E_WORK") + "/commands.log\" 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// How often aWhat occurs in aText (a journal, a log).
inline size_t Count(const std::string& aText, const std::string& aWhat) {
  size_t n = 0;
  for (size_t at = aText.find(aWhat); at != std::string::npos; at = aText.find(aWhat, at + 1)) ++n;
  return n;
}

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

using kctest::FreeTcpPort;
using kctest::RawExchange;

struct THttpReply {
  int Status = 0;
  std::string Body;
};

inline THttpReply HttpGet(uint16_t aPort, const std::string& aTarget) {
  const std::string all = RawExchange(aPort, "GET " + aTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  THttpReply r;
  if (all.size() > 12) r.Status = std::stoi(all.substr(9, 3));
  r.Body = kctest::HttpBody(all);
  return r;
}

// A UDP listener on loopback that stands in for the Koravel server.
class TKoravelListener {
 public:
  TKoravelListener() : zSocket(zIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t Port() const { return zSocket.local_endpoint().port(); }
  // The next datagram, or nullopt after aWait.
  std::optional<std::string> Receive(std::chrono::milliseconds aWait) {
    zSocket.non_blocking(true);
    const auto until = std::chrono::steady_clock::now() + aWait;
    char buf[8192];
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      udp::endpoint from;
      const size_t n = zSocket.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) return std::string(buf, n);
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  asio::io_context zIo;
  udp::socket zSocket;
};

inline std::string ReadIfExists(const std::filesystem::path& aPath) {
  std::error_code ec;
  return std::filesystem::exists(aPath, ec) ? kctest::ReadFile(aPath) : std::string();
}

// Waits until the file holds aText, at most aLimit.
inline bool WaitForText(const std::filesystem::path& aPath, const std::string& aText,
                        std::chrono::milliseconds aLimit = 15s) {
  const auto until = std::chrono::steady_clock::now() + aLimit;
  do {
    if (ReadIfExists(aPath).find(aText) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// A program run as a child process, killed if it still runs at the end.
class TChildProcess {
 public:
  TChildProcess() = default;
  ~TChildProcess() { Kill(); }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Starts aArgs[0] with the arguments aArgs and exactly the environment aEnv
  // ("NAME=value"); its standard output and error are appended to aOutput.
  // False when it could not be started or the last one still runs.
  bool Start(std::vector<std::string> aArgs, std::vector<std::string> aEnv, const std::string& aOutput = "/dev/null") {
    if (Running()) return false;
    std::vector<char*> argv, envp;
    for (auto& a : aArgs) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : aEnv) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, aOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawn(&zPid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) zPid = -1;
    return rc == 0;
  }

  // Whether it still runs; an ended child is reaped and its status kept.
  bool Running() {
    if (zPid > 0 && waitpid(zPid, &zStatus, WNOHANG) == zPid) zPid = -1;
    return zPid > 0;
  }

  // Waits for it to end; its exit code, or -1 when it had to be killed or
  // ended through a signal.
  int WaitExit(std::chrono::milliseconds aLimit = 15s) {
    const auto until = std::chrono::steady_clock::now() + aLimit;
    while (Running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    if (Running()) {
      Kill();
      return -1;
    }
    return WIFEXITED(zStatus) ? WEXITSTATUS(zStatus) : -1;
  }

  bool Signal(int aSignal) { return zPid > 0 && kill(zPid, aSignal) == 0; }
  pid_t Pid() const { return zPid; }

  void Kill() {
    if (zPid > 0) {
      kill(zPid, SIGKILL);
      waitpid(zPid, &zStatus, 0);
      zPid = -1;
    }
  }

 private:
  pid_t zPid = -1;
  int zStatus = 0;
};

// A plain TCP connection to 127.0.0.1 from a chosen loopback address. Reads
// give up after a limit, so that a stalled server fails a test instead of
// hanging it.
class TClient {
 public:
  TClient(uint16_t aPort, const char* aFrom) {
    zFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, aFrom, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(aPort);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (zFd < 0 || bind(zFd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(zFd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      Close();
  }
  ~TClient() { Close(); }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  bool Connected() const { return zFd >= 0; }
  void Close() {
    if (zFd >= 0) close(zFd);
    zFd = -1;
  }
  bool Send(const std::string& aBytes) {
    return zFd >= 0 && send(zFd, aBytes.data(), aBytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(aBytes.size());
  }
  // Everything until the server closes the connection, or what came within aLimit.
  std::string ReadAll(std::chrono::milliseconds aLimit = 10s) {
    std::string reply;
    const auto until = std::chrono::steady_clock::now() + aLimit;
    while (zFd >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{zFd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) break;
      char buf[4096];
      const ssize_t n = recv(zFd, buf, sizeof buf, 0);
      if (n <= 0) {
        zClosed = true;
        break;
      }
      reply.append(buf, static_cast<size_t>(n));
    }
    return reply;
  }
  bool ClosedByServer() const { return zClosed; }

 private:
  int zFd = -1;
  bool zClosed = false;
};

inline THttpReply GetFrom(uint16_t aPort, const std::string& aTarget, const char* aFrom = "127.0.0.1") {
  TClient c(aPort, aFrom);
  THttpReply r;
  if (!c.Send("GET " + aTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return r;
  const std::string all = c.ReadAll();
  if (all.rfind("HTTP/1.1 ", 0) == 0 && all.size() > 12) r.Status = std::stoi(all.substr(9, 3));
  r.Body = kctest::HttpBody(all);
  return r;
}

}  // namespace e2e
