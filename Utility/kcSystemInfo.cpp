/*
 * Gathers the computer's facts into a TCFG document and answers reads from it, with free helpers
 * for the public address lookup, address parsing and processor text. Reload writes every section
 * in turn from the kcsys platform calls, and each getter then reads one value back with its
 * default. Afterwards the document changes through RefreshMemory, LookupExternalAddress and
 * SetXML. The public address comes from a replaceable lookup function held in a process-wide slot
 * behind a mutex; when none is set, LookupExternalIPv4 runs an HTTP GET on a detached thread and
 * waits no longer than the limit for it.
 */
#include "kcSystemInfo.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "kcCFG.h"
#include "kcTools.h"
#include "kcVersionInfo.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using TClock = std::chrono::steady_clock;

// Constructed on first call, so the lock and the slot exist whenever SetExternalLookup or a lookup
// first touches them, whatever the order of static initialisation.
std::mutex& ExternalLookupLock() {
  static std::mutex m;
  return m;
}

TExternalLookup& ExternalLookupSlot() {
  static TExternalLookup lookup;
  return lookup;
}

// One GET of "/" on a private io_context. Connecting, sending and reading all
// end at aDeadline; name resolution is bounded by the caller instead.
std::string HttpGetBody(const std::string& aHost, const std::string& aPort, TClock::time_point aDeadline) {
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  const auto endpoints = resolver.resolve(aHost, aPort, ec);
  if (ec || TClock::now() >= aDeadline) return {};

  beast::tcp_stream stream(ioc);
  // Once aDeadline passes, a pending connect, write or read ends with a time-out error, so
  // ioc.run() cannot outlast the deadline after resolution.
  stream.expires_at(aDeadline);
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  // The Host header carries the port only when it is not 80, e.g. "host:8080".
  req.set(http::field::host, aPort == "80" ? aHost : aHost + ":" + aPort);
  req.set(http::field::user_agent, "Koravel");
  req.set(http::field::connection, "close");
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body longer than 4096 bytes makes the read fail and leaves body empty.
  parser.body_limit(4096);
  std::string body;

  // Each step starts the next from its completion handler, and the handlers capture locals by
  // reference; this holds because ioc.run() below returns only when no work is left. An error at
  // any step just ends the chain with body empty.
  stream.async_connect(endpoints, [&](beast::error_code aEc, const tcp::endpoint&) {
    if (aEc) return;
    http::async_write(stream, req, [&](beast::error_code aEc, std::size_t) {
      if (aEc) return;
      http::async_read(stream, buffer, parser, [&](beast::error_code aEc, std::size_t) {
        // Only the body of a 200 answer is kept; any other status yields "".
        if (!aEc && parser.get().result() == http::status::ok) body = parser.get().body();
      });
    });
  });
  ioc.run();
  return body;
}

// Treats every control character and the space (codes 0 to 32) as a separator.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string Join(const std::vector<std::string>& aItems, const char* aSep) {
  std::string out;
  for (const auto& item : aItems) {
    if (!out.empty()) out += aSep;
    out += item;
  }
  return out;
}

std::string ProgramFolder() { return PathToUtf8(Utf8ToPath(ProgramFileName()).parent_path()); }

}  // namespace

TSysInfo* SysInfo = nullptr;

TSysInfo::TSysInfo() : TSysInfo(true) {}

TSysInfo::TSysInfo(bool aLookupExternal) : zCFG(std::make_unique<TCFG>()) { Reload(aLookupExternal); }

TSysInfo::~TSysInfo() = default;

void TSysInfo::Reload(bool aLookupExternal) {
  zCFG->SetValue("User", "name", kcsys::UserName());
  zCFG->SetValue("User", "Mode", "user");
  zCFG->SetValue("Computer", "name", kcsys::ComputerName());
  zCFG->SetValue("Computer", "LocalIPv4", Join(kcsys::LocalIPv4Addresses(), ","));

  // Without the lookup the value is cleared, so a reload never keeps an address from an earlier
  // lookup.
  if (aLookupExternal)
    LookupExternalAddress();
  else
    zCFG->SetValue("Computer", "ExternalIPv4", "");
  zCFG->SetValue("Computer", "ExternalIPv6", "1:1:1:1:1");

  const auto cpu = kcsys::Processor();
  zCFG->SetValue("Computer", "Processor", ProcessorText(cpu.Architecture, cpu.Count));

  const auto os = kcsys::OperatingSystem();
  zCFG->SetValue("OpSys", "name", os.Name);
  zCFG->SetValue("OpSys", "Architecture", os.Architecture);
  zCFG->SetValue("OpSys", "Platform", os.Platform);
  zCFG->SetValue("OpSys", "Version", os.Version);

  zCFG->SetValue("Folder", "User", kcsys::Folder(kcsys::fkUser));
  zCFG->SetValue("Folder", "Temp", kcsys::Folder(kcsys::fkTemp));
  zCFG->SetValue("Folder", "Program", ProgramFolder());
  zCFG->SetValue("Folder", "AppData", kcsys::Folder(kcsys::fkCommonData));
  zCFG->SetValue("Folder", "MyDocs", kcsys::Folder(kcsys::fkDocuments));
  zCFG->SetValue("Folder", "MyPictures", kcsys::Folder(kcsys::fkPictures));
  zCFG->SetValue("Folder", "MyVideo", kcsys::Folder(kcsys::fkVideos));
  zCFG->SetValue("Folder", "MyMusic", kcsys::Folder(kcsys::fkMusic));

  RefreshMemory();
}

void TSysInfo::LookupExternalAddress() {
  TExternalLookup lookup;
  {
    std::lock_guard<std::mutex> lock(ExternalLookupLock());
    // The function is copied under the lock and called after the lock is released, so a slow
    // lookup does not block SetExternalLookup; an empty function falls back to the real service.
    lookup = ExternalLookupSlot();
  }
  const std::string external =
      lookup ? lookup() : LookupExternalIPv4(kcExternalAddressHost, kcExternalAddressPort, kcExternalAddressLimit);
  zCFG->SetValue("Computer", "ExternalIPv4", external);
}

bool ExternalLookupWanted(const std::string& aValue) {
  // Example: " Off " trims and lowers to "off" and gives false; "1", "" or "yes" keep the lookup
  // on.
  const std::string v = LowerCase(Trim(aValue));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

void TSysInfo::RefreshMemory() {
  constexpr uint64_t kMiB = 1048576;
  const auto mem = kcsys::Memory();
  // Byte counts are cut down to whole MiB, e.g. 8589934592 bytes becomes 8192.
  zCFG->SetValue("Computer", "AvailMB", static_cast<TDateTime>(mem.AvailBytes / kMiB));
  zCFG->SetValue("Computer", "TotalMB", static_cast<TDateTime>(mem.TotalBytes / kMiB));
}

std::string TSysInfo::Get(const std::string& aKey, const std::string& aName, const std::string& aDefault) {
  return zCFG->GetValue(aKey, aName, aDefault);
}

std::string TSysInfo::ComputerName() { return Get("Computer", "name", "Unknown"); }
std::string TSysInfo::LocalIPlist() { return Get("Computer", "LocalIPv4", "127.0.0.1"); }
std::string TSysInfo::LocalIP() { return LocalIPFromList(LocalIPlist()); }
std::string TSysInfo::ExternalIP() { return Get("Computer", "ExternalIPv4", "127.0.0.1"); }
std::string TSysInfo::Processor() { return Get("Computer", "Processor", "?"); }
std::string TSysInfo::OSname() { return Get("OpSys", "name", "?"); }
std::string TSysInfo::OSversion() { return Get("OpSys", "Version", "?"); }
std::string TSysInfo::OSplatform() { return Get("OpSys", "Platform", "?"); }
std::string TSysInfo::Architecture() { return Get("OpSys", "Architecture", "?"); }
int TSysInfo::MemoryAvailMB() { return zCFG->GetValue("Computer", "AvailMB", int32_t{0}); }
int TSysInfo::MemoryTotalMB() { return zCFG->GetValue("Computer", "TotalMB", int32_t{0}); }
std::string TSysInfo::LoggedInUserName() { return Get("User", "name", "?"); }
std::string TSysInfo::SvrIPlist() { return Get("Computer", "LocalIPv4", "?"); }

TUserMode TSysInfo::UserMode() {
  return SameText(Get("User", "Mode", "user"), "administrator") ? umAdministrator : umUser;
}

std::string TSysInfo::FolderTemp() { return Get("Folder", "Temp", kcsys::Folder(kcsys::fkTemp)); }
std::string TSysInfo::FolderCommonData() { return Get("Folder", "AppData", kcsys::Folder(kcsys::fkCommonData)); }
// Reads the same "AppData" value as FolderCommonData and differs only in its default.
std::string TSysInfo::FolderData() { return Get("Folder", "AppData", ProgramFolder()); }
std::string TSysInfo::FolderUser() { return Get("Folder", "User", kcsys::Folder(kcsys::fkUser)); }
std::string TSysInfo::FolderUserDocs() { return Get("Folder", "MyDocs", kcsys::Folder(kcsys::fkUser)); }
std::string TSysInfo::FolderUserPictures() { return Get("Folder", "MyPictures", kcsys::Folder(kcsys::fkUser)); }
std::string TSysInfo::FolderUserVideo() { return Get("Folder", "MyVideo", kcsys::Folder(kcsys::fkUser)); }
std::string TSysInfo::FolderUserMusic() { return Get("Folder", "MyMusic", kcsys::Folder(kcsys::fkUser)); }

std::string TSysInfo::XML() {
  // Memory is read again so that the exported document holds current AvailMB and TotalMB.
  RefreshMemory();
  return zCFG->XML();
}

void TSysInfo::SetXML(const std::string& aText) { zCFG->SetXML(aText); }

std::string LookupExternalIPv4(const std::string& aHost, const std::string& aPort, std::chrono::milliseconds aLimit) {
  const auto deadline = TClock::now() + aLimit;
  struct TState {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    std::string Body;
  };
  // Shared so that the state lives on after a time-out has returned, until the detached thread has
  // written into it and ended.
  auto state = std::make_shared<TState>();
  // The request runs on a thread of its own that is not waited for beyond the
  // deadline: name resolution cannot be cancelled, and a network that drops
  // packets must not hold up the caller.
  try {
    std::thread([state, aHost, aPort, deadline] {
      std::string body;
      // Any exception inside the request still ends with Finished set, as an empty body.
      try {
        body = HttpGetBody(aHost, aPort, deadline);
      } catch (...) {
      }
      std::lock_guard<std::mutex> lock(state->Lock);
      state->Body = std::move(body);
      state->Finished = true;
      state->Done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // std::thread throws system_error when no thread can be started; the lookup then gives up with
    // "".
    return {};
  }
  std::unique_lock<std::mutex> lock(state->Lock);
  // wait_until returns false when the deadline passes before Finished is set; a late thread's
  // result is then discarded.
  if (!state->Done.wait_until(lock, deadline, [&] { return state->Finished; })) return {};
  const std::string body = Trim(state->Body);
  // Anything but a bare dotted quad, such as an HTML page, gives "".
  return IsIPv4Address(body) ? body : std::string();
}

void SetExternalLookup(TExternalLookup aLookup) {
  std::lock_guard<std::mutex> lock(ExternalLookupLock());
  ExternalLookupSlot() = std::move(aLookup);
}

bool IsIPv4Address(const std::string& aText) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    // At most four digits are read per part, so "1234.1.1.1" stops after four and fails the check
    // below instead of building a large value.
    while (i < aText.size() && aText[i] >= '0' && aText[i] <= '9' && digits < 4) {
      value = value * 10 + (aText[i++] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    // The text may end only after exactly four parts; a dot after the fourth part or any other
    // character fails, so "1.2.3" and "1.2.3.4.5" are both rejected.
    if (i == aText.size()) return parts == 4;
    if (aText[i] != '.' || parts == 4) return false;
    ++i;
  }
}

std::string LocalIPFromList(const std::string& aList) {
  std::vector<std::string> entries;
  std::string cur;
  for (char c : aList) {
    // Commas and blanks both split, and runs of them add no empty entries.
    if (c == ',' || IsBlank(c)) {
      if (!cur.empty()) entries.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) entries.push_back(std::move(cur));

  std::string result = "127.0.0.1";
  // A single entry is returned as it is, even a loopback one.
  if (entries.size() == 1) return entries[0];
  for (const auto& e : entries) {
    if (!SameText(result, "127.0.0.1")) break;
    const std::string head = e.substr(0, 4);
    if (head != "127." && head != "169.") result = e;
  }
  return result;
}

std::string ProcessorText(uint16_t aArchitecture, unsigned aCount) {
  std::string name;
  switch (aArchitecture) {
    case 0: name = "x86"; break;
    case 5: name = "ARM"; break;
    case 6: name = "Intel Itanium-based"; break;
    case 9: name = "x64 (AMD or Intel)"; break;
    case 0xFFFF: name = "unkonwn"; break;
    // Any unlisted architecture code gives "? CPU"; the count is appended as given, so 0 shows as
    // "0 CPUs".
    default: name = "? CPU";
  }
  return name + " - " + std::to_string(aCount) + " CPUs";
}
