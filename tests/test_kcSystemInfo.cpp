/*
 * Tests the system facts: LookupExternalIPv4 against a local HTTP server built on boost::asio, the
 * text helpers for addresses and processors, the kcsys platform functions, and TSysInfo. TSysInfo
 * gathers those facts into one XML document with User, Computer, OpOS and Folder groups and reads
 * them back, giving defaults for missing values. Tests that need a particular external address
 * swap TSysInfo's lookup with TScopedLookup; the server answers each connection from its own io
 * thread and records the last request for checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <boost/asio.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kcCFG.h"
#include "kcSystemInfo.h"
#include "kcTools.h"
#include "kcVersionInfo.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A stand-in for the external address service on 127.0.0.1: answers every
// request with a fixed response, or with nullopt accepts and never answers.
class TFakeAddressService {
 public:
  // Port 0 lets the system choose a free port, which Port() reads back. The first accept is queued
  // before the io thread runs, so the first connection is handled.
  explicit TFakeAddressService(std::optional<std::string> aResponse)
      : zResponse(std::move(aResponse)), zAcceptor(zIoc, {net::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    zThread = std::thread([this] { zIoc.run(); });
  }
  ~TFakeAddressService() {
    // run() does not return while an accept is pending, so the context must be stopped before the
    // join.
    zIoc.stop();
    zThread.join();
  }
  std::string Port() const { return std::to_string(zAcceptor.local_endpoint().port()); }
  // The request is written on the io thread, so it is read under the lock.
  std::string Request() {
    std::lock_guard<std::mutex> lock(zLock);
    return zRequest;
  }

 private:
  void Accept() {
    zAcceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      // An error, as after stop, ends the chain of accepts.
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::string>();
      // Only the headers are read: the request ends at the first blank line.
      net::async_read_until(*sock, net::dynamic_buffer(*buf), "\r\n\r\n",
                            [this, sock, buf](boost::system::error_code ec, std::size_t n) {
                              if (ec) return;
                              {
                                std::lock_guard<std::mutex> lock(zLock);
                                zRequest = buf->substr(0, n);
                              }
                              if (!zResponse) {
                                // The stored socket stays open with no reply, so the client has to
                                // give up on its own.
                                zHeld.push_back(sock);  // keeps the connection open, silent
                                return;
                              }
                              // The shared sock and the long-lived zResponse keep the socket and
                              // buffer alive until the write ends; shutting both directions then
                              // marks the end of a body sent without Content-Length.
                              net::async_write(*sock, net::buffer(*zResponse),
                                               [sock](boost::system::error_code, std::size_t) {
                                                 boost::system::error_code ignored;
                                                 sock->shutdown(tcp::socket::shutdown_both, ignored);
                                               });
                            });
      // Queues the next accept, so every connection is served.
      Accept();
    });
  }

  std::optional<std::string> zResponse;
  // zIoc must come before zAcceptor, which is constructed on it.
  net::io_context zIoc;
  tcp::acceptor zAcceptor;
  std::vector<std::shared_ptr<tcp::socket>> zHeld;
  std::mutex zLock;
  std::string zRequest;
  std::thread zThread;
};

// Builds a response with Content-Length and Connection: close.
std::string Http(const std::string& aStatus, const std::string& aBody) {
  return "HTTP/1.1 " + aStatus + "\r\nContent-Length: " + std::to_string(aBody.size()) +
         "\r\nConnection: close\r\n\r\n" + aBody;
}

}  // namespace

// Only a 200 answer whose body is a dotted quad, apart from surrounding whitespace, counts; HTML,
// IPv6, an out-of-range part, an empty body, error statuses and non-HTTP text all give empty text.
TEST(LookupExternalIPv4, KeepsOnlyAnIPv4AddressFromASuccessfulAnswer) {
  const struct {
    std::string Response, Expected;
  } cases[] = {
      {Http("200 OK", "203.0.113.7"), "203.0.113.7"},
      {Http("200 OK", " 198.51.100.23\r\n"), "198.51.100.23"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n192.0.2.1\n", "192.0.2.1"},  // body up to the close
      {Http("200 OK", "<html><body>Your address: 203.0.113.7</body></html>"), ""},
      {Http("200 OK", "2001:db8::1"), ""},
      {Http("200 OK", "256.1.1.1"), ""},
      {Http("200 OK", ""), ""},
      {Http("500 Internal Server Error", "203.0.113.7"), ""},
      {Http("404 Not Found", "203.0.113.7"), ""},
      {"garbage that is not HTTP at all\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Response);
    TFakeAddressService svc(c.Response);
    EXPECT_EQ(LookupExternalIPv4("127.0.0.1", svc.Port()), c.Expected);
    EXPECT_THAT(svc.Request(), ::testing::StartsWith("GET / HTTP/1.1\r\n"));
  }
}

TEST(LookupExternalIPv4, GivesUpOnAServiceThatNeverAnswers) {
  TFakeAddressService svc(std::nullopt);
  // Empty text is returned after the lookup gives up waiting.
  EXPECT_EQ(LookupExternalIPv4("127.0.0.1", svc.Port()), "");
  EXPECT_THAT(svc.Request(), ::testing::StartsWith("GET / HTTP/1.1\r\n"));
}

TEST(LookupExternalIPv4, NoServiceGivesEmptyText) {
  std::string port;
  {
    // Once the service is destroyed, nothing listens on its port.
    TFakeAddressService closed(std::nullopt);
    port = closed.Port();
  }
  EXPECT_EQ(LookupExternalIPv4("127.0.0.1", port), "");
}

TEST(IsIPv4Address, AcceptsDottedQuadsOnly) {
  // Parts with up to three digits and leading zeros pass; four digits, surrounding whitespace,
  // signs, missing parts and parts above 255 fail.
  for (const char* ok : {"0.0.0.0", "10.1.2.3", "255.255.255.255", "192.168.000.005"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(IsIPv4Address(ok));
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1..2.3", "1.2.3.4 ", " 1.2.3.4", "a.b.c.d",
                          "1.2.3.4\n", "0001.2.3.4", "1.2.3.-4", "::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsIPv4Address(bad));
  }
}

TEST(LocalIPFromList, PrefersTheFirstRoutableAddress) {
  const struct {
    const char *List, *Expected;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"127.0.0.1,169.254.7.9,192.168.0.5,10.0.0.2", "192.168.0.5"},
      {"169.254.1.1", "169.254.1.1"},
      {"127.0.0.1,169.254.3.3", "127.0.0.1"},
      {"127.0.0.1,192.168.1.20", "192.168.1.20"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1, 10.0.0.7", "10.0.0.7"},
      {"garbage", "garbage"},  // a single entry is taken as it stands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.List);
    EXPECT_EQ(LocalIPFromList(c.List), c.Expected);
  }
}

TEST(ProcessorText, NamesTheArchitectureAndCountsCPUs) {
  const struct {
    uint16_t Arch;
    unsigned Count;
    const char* Expected;
  } cases[] = {
      {0, 4, "x86 - 4 CPUs"},
      {5, 2, "ARM - 2 CPUs"},
      {6, 1, "Intel Itanium-based - 1 CPUs"},
      {9, 8, "x64 (AMD or Intel) - 8 CPUs"},
      {0xFFFF, 1, "unkonwn - 1 CPUs"},
      {12, 8, "? CPU - 8 CPUs"},
  };
  // An architecture code outside the table gives "? CPU"; the count is always followed by "CPUs",
  // even for 1.
  for (const auto& c : cases) EXPECT_EQ(ProcessorText(c.Arch, c.Count), c.Expected);
}

TEST(SystemFacts, PlatformReportsSensibleValues) {
  EXPECT_FALSE(kcsys::UserName().empty());
  for (const auto& ip : kcsys::LocalIPv4Addresses()) {
    SCOPED_TRACE(ip);
    EXPECT_TRUE(IsIPv4Address(ip));
  }
  EXPECT_GT(kcsys::Processor().Count, 0u);
  const auto os = kcsys::OperatingSystem();
  EXPECT_FALSE(os.Name.empty());
  // The version must be three numeric parts joined by dots.
  EXPECT_EQ(std::count(os.Version.begin(), os.Version.end(), '.'), 2) << os.Version;
  EXPECT_EQ(os.Version.find_first_not_of("0123456789."), std::string::npos) << os.Version;
  const auto mem = kcsys::Memory();
  EXPECT_GT(mem.TotalBytes, 0u);
  EXPECT_LE(mem.AvailBytes, mem.TotalBytes);
  const std::string temp = kcsys::Folder(kcsys::fkTemp);
  ASSERT_FALSE(temp.empty());
  // Folder paths end in a separator.
  EXPECT_TRUE(temp.back() == '/' || temp.back() == '\\');
  EXPECT_FALSE(kcsys::Folder(kcsys::fkCommonData).empty());
  EXPECT_FALSE(kcsys::Folder(kcsys::fkUser).empty());
}

namespace {

// Points Reload's external lookup elsewhere for the scope; afterwards it
// asks nobody, as in every test.
class TScopedLookup {
 public:
  explicit TScopedLookup(TExternalLookup aLookup) { SetExternalLookup(std::move(aLookup)); }
  ~TScopedLookup() {
    // The restored lookup returns empty text.
    SetExternalLookup([] { return std::string(); });
  }
};

// Builds a document holding one value, for SetXML.
std::string Xml(const std::string& aKey, const std::string& aName, const std::string& aValue) {
  TCFG cfg;
  cfg.SetValue(aKey, aName, aValue);
  return cfg.XML();
}

}  // namespace

TEST(TSysInfo, StartUpGathersTheFactsIntoOneDocument) {
  // SysInfo is the instance created at start-up.
  ASSERT_NE(SysInfo, nullptr);
  TCFG doc;
  doc.SetXML(SysInfo->XML());
  // The document holds the four groups in this order below the root.
  std::vector<std::string> groups;
  for (TXMLNode* n : doc.Root()->Children())
    if (n->IsElement()) groups.push_back(n->NodeName());
  EXPECT_EQ(groups, (std::vector<std::string>{"User", "Computer", "OpSys", "Folder"}));

  EXPECT_EQ(doc.GetValue("User", "name", ""), SysInfo->LoggedInUserName());
  EXPECT_FALSE(SysInfo->LoggedInUserName().empty());
  EXPECT_EQ(doc.GetValue("User", "Mode", ""), "user");
  // The "unset" default proves the key is absent when the lookup finds nothing, and ExternalIP()
  // then reads its default.
  EXPECT_EQ(doc.GetValue("Computer", "ExternalIPv4", "unset"), "unset");  // the lookup found nothing
  EXPECT_EQ(doc.GetValue("Computer", "ExternalIPv6", ""), "1:1:1:1:1");
  EXPECT_EQ(SysInfo->ExternalIP(), "127.0.0.1");
  // Checked against other sources: the name against the host name (which
  // the computer name begins, up to letter case and its 15-character limit on
  // Windows), each address by binding a socket to it, the processor count.
  const std::string host = boost::asio::ip::host_name();
  ASSERT_FALSE(host.empty());
  const std::string name = SysInfo->ComputerName();
  EXPECT_FALSE(name.empty());
  EXPECT_NE(name, "Unknown");
  EXPECT_TRUE(LowerCase(host).starts_with(LowerCase(name))) << name << " / " << host;
  EXPECT_EQ(doc.GetValue("Computer", "LocalIPv4", ""), SysInfo->LocalIPlist());
  std::string list = SysInfo->LocalIPlist();
  // The loop also takes the last entry: the comma position is clamped to the list size. An empty
  // list yields one empty entry, which fails the address check.
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string ip = list.substr(start, comma - start);
    SCOPED_TRACE(ip);
    ASSERT_TRUE(IsIPv4Address(ip));
    net::io_context io;
    net::ip::udp::socket sock(io, net::ip::udp::v4());
    boost::system::error_code ec;
    // Binding to port 0 on an address succeeds only if the address belongs to this computer.
    sock.bind({net::ip::make_address_v4(ip), 0}, ec);
    EXPECT_FALSE(ec) << "not an address of this computer: " << ec.message();
    start = comma + 1;
  }
  // hardware_concurrency may return 0, and then the count is not checked.
  if (const unsigned cpus = std::thread::hardware_concurrency(); cpus > 0) {
    EXPECT_THAT(SysInfo->Processor(), ::testing::EndsWith(" - " + std::to_string(cpus) + " CPUs"));
  }
  const auto os = kcsys::OperatingSystem();
  EXPECT_EQ(SysInfo->OSname(), os.Name);
  EXPECT_EQ(SysInfo->OSversion(), os.Version);
  EXPECT_EQ(SysInfo->OSplatform(), os.Platform);
  EXPECT_EQ(SysInfo->Architecture(), os.Architecture);
  EXPECT_GT(SysInfo->MemoryTotalMB(), 0);
  EXPECT_LE(SysInfo->MemoryAvailMB(), SysInfo->MemoryTotalMB());
  // The temporary folder the C++ library finds, with a separator at the end.
  const std::string temp = PathToUtf8(std::filesystem::temp_directory_path() / "");
  // SameText ignores letter case.
  EXPECT_TRUE(SameText(SysInfo->FolderTemp(), temp)) << SysInfo->FolderTemp() << " / " << temp;
  EXPECT_EQ(SysInfo->FolderCommonData(), kcsys::Folder(kcsys::fkCommonData));
  EXPECT_EQ(SysInfo->FolderUser(), kcsys::Folder(kcsys::fkUser));
  EXPECT_EQ(SysInfo->LoggedInUserName(), kcsys::UserName());
  EXPECT_EQ(SysInfo->UserMode(), umUser);
  if (SysInfo->OSplatform() == "Linux") {
    // The test main points the XDG folders at its own temporary folder.
    EXPECT_EQ(SysInfo->FolderCommonData(), GetEnvVar("XDG_DATA_HOME").value_or("?"));
    EXPECT_EQ(SysInfo->FolderUser(), GetEnvVar("XDG_CONFIG_HOME").value_or("?"));
  }
}

TEST(TSysInfo, StoresTheExternalAddressTheServiceReports) {
  TFakeAddressService svc(Http("200 OK", "203.0.113.7\n"));
  const std::string port = svc.Port();
  // TSysInfo's constructor runs the lookup at once, as ExternalIP shows right after, and the
  // trailing newline in the answer is trimmed.
  TScopedLookup lookup([port] { return LookupExternalIPv4("127.0.0.1", port); });
  TSysInfo info;
  EXPECT_EQ(info.ExternalIP(), "203.0.113.7");
}

// Start-up gathers the facts first and asks the address service only once
// the settings allow it ([Network] ExternalLookup).
TEST(TSysInfo, TheExternalLookupWaitsForTheSettings) {
  int asked = 0;
  TScopedLookup lookup([&asked] {
    ++asked;
    return std::string("203.0.113.9");
  });
  // Passing false leaves the lookup out of construction until LookupExternalAddress is called.
  TSysInfo info(false);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(info.ExternalIP(), "127.0.0.1") << "unknown reads as the default";
  info.LookupExternalAddress();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(info.ExternalIP(), "203.0.113.9");

  // Only "0", "no", "off" and "false" turn the lookup off, in any letter case and with surrounding
  // spaces; empty text and anything else, even "00" or "nope", leave it on.
  const struct {
    const char* Value;
    bool Wanted;
  } cases[] = {{"", true},     {"1", true},      {"yes", true},    {"0", false},  {" 0 ", false},
               {"no", false},  {"OFF", false},   {"False", false}, {"00", true},  {"nope", true}};
  for (const auto& c : cases) EXPECT_EQ(ExternalLookupWanted(c.Value), c.Wanted) << "'" << c.Value << "'";
}

TEST(TSysInfo, MissingValuesReadAsDefaults) {
  TSysInfo info;
  // A document with none of the known groups makes every getter fall back to its default.
  info.SetXML("<root><Other>1</Other></root>");
  EXPECT_EQ(info.ComputerName(), "Unknown");
  EXPECT_EQ(info.LocalIPlist(), "127.0.0.1");
  EXPECT_EQ(info.LocalIP(), "127.0.0.1");
  EXPECT_EQ(info.ExternalIP(), "127.0.0.1");
  for (const auto& v : {info.Processor(), info.OSname(), info.OSversion(), info.OSplatform(), info.Architecture(),
                        info.LoggedInUserName(), info.SvrIPlist()})
    EXPECT_EQ(v, "?");
  EXPECT_EQ(info.MemoryAvailMB(), 0);
  EXPECT_EQ(info.MemoryTotalMB(), 0);
  EXPECT_EQ(info.FolderTemp(), kcsys::Folder(kcsys::fkTemp));
  EXPECT_EQ(info.FolderCommonData(), kcsys::Folder(kcsys::fkCommonData));
  // FolderData defaults to the folder holding the program.
  EXPECT_EQ(info.FolderData(), PathToUtf8(Utf8ToPath(ProgramFileName()).parent_path()));
  for (const auto& v : {info.FolderUser(), info.FolderUserDocs(), info.FolderUserPictures(), info.FolderUserVideo(),
                        info.FolderUserMusic()})
    EXPECT_EQ(v, kcsys::Folder(kcsys::fkUser));

  // Reading the XML brings the memory values back.
  EXPECT_THAT(info.XML(), ::testing::HasSubstr("TotalMB"));
  EXPECT_GT(info.MemoryTotalMB(), 0);
}

TEST(TSysInfo, LocalIPComesFromTheStoredList) {
  TSysInfo info;
  info.SetXML(Xml("Computer", "LocalIPv4", "127.0.0.1,192.168.1.20"));
  EXPECT_EQ(info.LocalIPlist(), "127.0.0.1,192.168.1.20");
  // LocalIP applies the LocalIPFromList rule to the stored list, skipping loopback.
  EXPECT_EQ(info.LocalIP(), "192.168.1.20");
  EXPECT_EQ(info.SvrIPlist(), "127.0.0.1,192.168.1.20");
}

TEST(TSysInfo, StoredTextsAreEscapedAndReadBackUnchanged) {
  TSysInfo info;
  info.SetXML(Xml("Computer", "Processor", "x86 - 4 CPUs"));
  // Spaces are stored as "%20;" and decoded again when read.
  EXPECT_THAT(info.XML(), ::testing::HasSubstr("x86%20;-%20;4%20;CPUs"));
  EXPECT_EQ(info.Processor(), "x86 - 4 CPUs");
}
