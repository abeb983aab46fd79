// The command handler of the service, called directly with decoded requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "KVbpacSVC_main.h"
#include "TestSupport.h"
#include "kcApplicationInfo.h"
#include "kcDispatch.h"
#include "kcINI.h"
#include "kcLog.h"
#include "kcSystemInfo.h"
#include "kcTools.h"

namespace fs = std::filesystem;

namespace {

// One service object serves every test of the suite, built once with a settings file naming a free
// port and the name Desk, and with a simulated printer whose journal file records each SDK call as
// one JSON line. Tests that rewrite sim.ini to make the printer offline, uninstalled or failing
// write the plain one-printer file back before they end, so the tests after them still find a
// working printer.
class ServiceCommands : public ::testing::Test {
 protected:
  // The settings file and the KVBPAC_SIM variable are both in place before the service is
  // constructed, and the template is written only after it, because its folder comes from the
  // service's EXEfolder.
  static void SetUpTestSuite() {
    // The chat channel listens on the service's port from creation on.
    kctest::WriteFile(Utf8ToPath(AppInfo->PRODini()),
                      "[KVbpacSVC]\nPort=" + std::to_string(kctest::FreeTcpPort()) + "\nName=Desk\n");
    // The variable points at sim.ini before the file exists; later tests rewrite that same file
    // and see new outcomes without recreating the service.
    zSim = std::make_unique<kctest::TScopedEnv>("KVBPAC_SIM", (zDir.Path() / "sim.ini").string());
    kctest::WriteFile(zDir.Path() / "sim.ini",
                      "[Printers]\n1=P\n[Journal]\nFile=" + (zDir.Path() / "journal.jsonl").string() + "\n");
    zService = std::make_unique<TKVbpacService>();
    // An empty CreateError is how construction reports success; any text fails the suite's setup
    // and is shown.
    ASSERT_EQ(zService->CreateError(), "");
    // Tests ask for this template as UnitTestTemplate, without its extension; asking for
    // UnitTestTemplate.lbx answers LBX NOT found.
    zTemplate = Utf8ToPath(zService->EXEfolder()) / "UnitTestTemplate.lbx";
    kctest::WriteFile(zTemplate, "t");
  }
  // Teardown runs in reverse of setup: the service is destroyed before the scoped KVBPAC_SIM
  // setting ends.
  static void TearDownTestSuite() {
    fs::remove(zTemplate);
    zService.reset();
    zSim.reset();
  }

  // Builds the request as the transport would hand it over, then lets the handler fill the
  // response. Exceptions from the handler are not caught here, so tests that expect EKCBadRequest
  // or EKCError see them straight from the handler.
  static THTTPResponseInfo Call(const std::string& aTarget, const std::string& aMethod = "GET",
                                const std::string& aContentType = "") {
    THTTPRequestInfo req;
    req.Command = aMethod;
    req.RemoteIP = "127.0.0.1";  // a caller on this computer, as the manager is
    req.Headers = {{"Host", "127.0.0.1:17002"}};
    req.ContentType = aContentType;
    // The content type goes in too, since the charset it declares decides the answer's charset, as
    // AnswersInTheCharsetTheRequestDeclared shows.
    DecodeRequestTarget(aTarget, aContentType, req);
    THTTPResponseInfo res;
    zService->HTTPsvrCommandGet(req, res);
    return res;
  }
  static std::string Get(const std::string& aTarget) { return Call(aTarget).ContentText; }

  // The value of one sample line of a metrics text ("name{labels} value"); -1 when absent.
  static long Sample(const std::string& aMetrics, const std::string& aSample) {
    // The search starts at a newline and ends at a space, so a sample that is a prefix of a longer
    // one never matches, and a sample on the very first line reads as absent. Example: in
    // "...\nkvbpac_label_errors_total 3\n" the parse starts after the newline, the name and its
    // space, and std::stol reads 3, stopping at the newline.
    const size_t at = aMetrics.find("\n" + aSample + " ");
    return at == std::string::npos ? -1 : std::stol(aMetrics.substr(at + aSample.size() + 2));
  }

  // The journal's last call of that name.
  static std::string LastCall(const std::string& aCall) {
    const std::string journal = kctest::ReadFile(zDir.Path() / "journal.jsonl");
    // rfind gives the newest entry; if it is the last line with no newline after it, find returns
    // npos and the subtraction still reaches past the end, so substr takes the rest of the file.
    const size_t at = journal.rfind("{\"call\":\"" + aCall + "\"");
    return at == std::string::npos ? std::string() : journal.substr(at, journal.find('\n', at) - at);
  }

  // Static members shared by every test in the suite; the journal in zDir accumulates across
  // tests, which is why LastCall looks at the end.
  static inline kctest::TTempDir zDir;
  static inline std::unique_ptr<kctest::TScopedEnv> zSim;
  // Held by unique_ptr so it can be created inside SetUpTestSuite once the environment is ready,
  // and destroyed before zSim.
  static inline std::unique_ptr<TKVbpacService> zService;
  static inline fs::path zTemplate;
};

// Gives an empty text where the journal does not exist yet, for example when nothing has been
// printed.
std::string ReadIfAny(const fs::path& aPath) { return fs::exists(aPath) ? kctest::ReadFile(aPath) : std::string(); }

// The lines of an answer (CR LF after each).
std::vector<std::string> Lines(const std::string& aText) {
  std::vector<std::string> lines;
  // Only text followed by CR LF counts: "a\r\nb" gives just {"a"}, and an empty answer gives no
  // lines.
  for (size_t at = 0, end; (end = aText.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(aText.substr(at, end - at));
  return lines;
}

}  // namespace

TEST_F(ServiceCommands, CommandNamesAreNormalised) {
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/INFO", nullptr},         {"/Info", nullptr},         {"/info", nullptr}, {"/info/", "???  info/"},
      {"//info", "???  /info"},   {"/%20info", "???   info"}, {"/", "???  "},     {"", "???  "},
      {"/labels", "???  labels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string body = Get(c.path);
    if (c.body)
      EXPECT_EQ(body, c.body);
    else
      EXPECT_EQ(body.rfind("host=", 0), 0u) << body;
  }
}

// Blanks split lines and runs of blanks count once; double quotes keep blanks inside one line, a
// doubled quote inside them is one literal quote, and an unclosed quote runs to the end. Of these
// cut values only 1, with or without surrounding blanks, gives option 1; true, 01, yes and an
// empty value give 268435456.
TEST_F(ServiceCommands, LabelLinesAndCut) {
  if (!PlatformBPACIsSimulated()) GTEST_SKIP() << "prints through the simulated SDK";
  struct Case {
    const char* query;
    const char* setText;  // the text given to the template's first object
    int option;
  } cases[] = {
      {"lines=ABC%20123%20XYZ", "ABC\\r\\n123\\r\\nXYZ\\r\\n", 268435456},
      {"lines=A%20%20B&cut=1", "A\\r\\nB\\r\\n", 1},
      {"lines=A%20%20%20B&cut=%201%20", "A\\r\\nB\\r\\n", 1},
      {"lines=A%20%20%20%20B&cut=true", "A\\r\\nB\\r\\n", 268435456},
      {"lines=%22Call%201%22%20Spine&cut=01", "Call 1\\r\\nSpine\\r\\n", 268435456},
      {"lines=%22say%20%22%22hi%22%22%22&cut=yes", "say \\\"hi\\\"\\r\\n", 268435456},
      {"lines=%22never%20closed", "never closed\\r\\n", 268435456},
      {"lines=L1%0D%0AL2", "L1\\r\\nL2\\r\\n", 268435456},
      {"lines=%20X%20&cut=", "X\\r\\n", 268435456},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The lbx value carries a blank on both sides and is still found, so the name is trimmed
    // before the lookup.
    EXPECT_EQ(Get(std::string("/label?lbx=%20UnitTestTemplate%20&") + c.query), "1 : Label sent to printer");
    // The journal stores JSON, so CR LF and double quotes appear escaped, which is why the
    // expected texts hold backslashes.
    EXPECT_EQ(LastCall("SetText"), std::string(R"({"call":"SetText","dispid":36,"args":[0,")") + c.setText + "\"]}");
    EXPECT_EQ(LastCall("StartPrint"),
              R"({"call":"StartPrint","dispid":14,"args":["KV_Label",)" + std::to_string(c.option) + "]}");
  }
}

// Code 3 means no printable line, whether only blanks or no lines parameter; code 2 covers a name
// given with its extension, a missing file, no lbx parameter, and these names with a path part, a
// drive prefix or a control character.
TEST_F(ServiceCommands, LabelOutcomes) {
  if (!PlatformBPACIsSimulated()) GTEST_SKIP() << "prints through the simulated SDK";
  struct Case {
    const char* query;
    const char* body;
  } cases[] = {
      {"lbx=UnitTestTemplate&lines=%20%20%20", "3 : Nothing to print"},
      {"lbx=UnitTestTemplate", "3 : Nothing to print"},
      {"lbx=UnitTestTemplate.lbx&lines=x", "2 :  ###  LBX NOT found"},
      {"lbx=Missing&lines=x", "2 :  ###  LBX NOT found"},
      {"lines=x", "2 :  ###  LBX NOT found"},
      // Names that would reach outside the program folder are never looked up.
      {"lbx=../UnitTestTemplate&lines=x", "2 :  ###  LBX NOT found"},
      {"lbx=..%2Fbin%2FUnitTestTemplate&lines=x", "2 :  ###  LBX NOT found"},
      {"lbx=C:UnitTestTemplate&lines=x", "2 :  ###  LBX NOT found"},
      {"lbx=Unit%09TestTemplate&lines=x", "2 :  ###  LBX NOT found"},
      // Control characters at the ends count too, though trimming would drop them.
      {"lbx=UnitTestTemplate%00&lines=x", "2 :  ###  LBX NOT found"},
      {"lbx=%01UnitTestTemplate%0A&lines=x", "2 :  ###  LBX NOT found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Get(std::string("/label?") + c.query), c.body);
  }
}

// The states run in a fixed order and the last write restores the plain printer that later tests
// rely on. An SDK failure is not a numbered answer: it leaves the handler as an exception carrying
// the SDK's own message.
TEST_F(ServiceCommands, PrinterStatesAndSdkErrors) {
  if (!PlatformBPACIsSimulated()) GTEST_SKIP() << "prints through the simulated SDK";
  const fs::path sim = zDir.Path() / "sim.ini";
  const std::string journal = "[Journal]\nFile=" + (zDir.Path() / "journal.jsonl").string() + "\n";
  kctest::WriteFile(sim, "[Printers]\n1=P\n[Online]\nP=0\n" + journal);
  EXPECT_EQ(Get("/label?lbx=UnitTestTemplate&lines=x"), "4 : BPAC printer : NOT online");
  EXPECT_NE(Get("/info").find("Online  : NO\r\n"), std::string::npos);
  kctest::WriteFile(sim, "[SDK]\nInstalled=0\n" + journal);
  EXPECT_EQ(Get("/label?lbx=UnitTestTemplate&lines=x"), "5 : BPAC printer : NOT installed");
  // Without the SDK the printer line is empty and Online reads NO; the name Desk comes from the
  // settings written in SetUpTestSuite, and 23 dashes close the block.
  EXPECT_EQ(Get("/info"), "host=" + SysInfo->LocalIPlist() + "\r\nname=Desk\r\nPrinter : \r\nOnline  : NO\r\n" +
                              std::string(23, '-') + "\r\n");
  kctest::WriteFile(sim, "[Printers]\n1=P\n[Fail]\nStartPrint=Printer jammed\n" + journal);
  // FAIL inside the try makes a call that returns normally count as a failure, and the catch
  // checks the message, not only the type.
  try {
    Get("/label?lbx=UnitTestTemplate&lines=x");
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Printer jammed");
  }
  kctest::WriteFile(sim, "[Printers]\n1=P\n" + journal);
  EXPECT_EQ(Get("/label?lbx=UnitTestTemplate&lines=x"), "1 : Label sent to printer");
}

// Key and value are trimmed and keys match in any letter case. settingput without p answers "?",
// and without v removes the key; settingget of an absent key stores its default and returns it, so
// a later different default is ignored and red stays. Without p, settingget returns the trimmed
// default; without d it stores an empty value, as the file check below shows.
TEST_F(ServiceCommands, Settings) {
  EXPECT_EQ(Get("/settingput?v=x"), "?");
  EXPECT_EQ(Get("/settingput?p=%20Colour%20&v=%20blue%20"), "blue");
  EXPECT_EQ(Get("/settingget?p=colour&d=red"), "blue");
  EXPECT_EQ(Get("/settingput?p=Colour"), "");  // removed
  EXPECT_EQ(Get("/settingget?p=Colour&d=red"), "red");
  EXPECT_EQ(Get("/settingget?p=Colour&d=green"), "red");
  EXPECT_EQ(Get("/settingget?d=%20alone%20"), "alone");
  EXPECT_EQ(Get("/settingget?p=Empty"), "");
  const std::string ini = kctest::ReadFile(Utf8ToPath(AppInfo->PRODini()));
  EXPECT_NE(ini.find("Colour=red"), std::string::npos) << ini;
  // The optional CR lets the check hold whichever line ending the settings file uses.
  EXPECT_TRUE(std::regex_search(ini, std::regex("Empty=\r?\n"))) << ini;
  // A value that would add lines to the settings file is refused.
  EXPECT_THROW(Get("/settingput?p=Evil&v=a%0D%0A%5BKVserver%5D"), EKCError);
}

// A switch may start with a slash, one hyphen or two hyphens, in any letter case, and repeating
// one is no error.
TEST(ServiceSwitches, LeadingSlashOrHyphenAnyCase) {
  const TServiceSwitches s = ParseServiceSwitches({"/install", "-SiLeNt", "--install"});
  EXPECT_TRUE(s.Install);
  EXPECT_TRUE(s.Silent);
  EXPECT_FALSE(s.Uninstall);
  EXPECT_FALSE(s.Help);
  EXPECT_EQ(s.Unknown, "");
}

// Every help form sets Help. The first argument that is no known switch is reported as typed, so x
// hides the later -y, a name without a leading mark is unknown, and an empty argument shows as two
// double quotes.
TEST(ServiceSwitches, QuestionsAndTyposStartNothing) {
  struct Case {
    std::vector<std::string> args;
    bool help;
    const char* unknown;
  } cases[] = {
      {{"--help"}, true, ""},
      {{"-h"}, true, ""},
      {{"-?"}, true, ""},
      {{"/help"}, true, ""},
      {{"/?"}, true, ""},
      {{"-instal"}, false, "-instal"},
      {{"uninstall"}, false, "uninstall"},
      {{"/"}, false, "/"},
      {{"-install", "x", "-y"}, false, "x"},
      {{""}, false, "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const TServiceSwitches s = ParseServiceSwitches(c.args);
    EXPECT_EQ(s.Help, c.help);
    EXPECT_EQ(s.Unknown, c.unknown);
  }
}

// Every refused request throws EKCBadRequest and leaves the settings file byte for byte as it was.
// Port takes a plain decimal with no sign; 4294967297 is 2^32 + 1, which would read as 1 if cut to
// 32 bits. Keys may have 256 characters but not 257, values 4096 but not 5 KiB, and names holding
// = or starting with [ or ; are refused.
TEST_F(ServiceCommands, SettingsWithinBounds) {
  const fs::path ini = Utf8ToPath(AppInfo->PRODini());
  const std::string original = kctest::ReadFile(ini);
  const std::string big(5 * 1024, 'x');
  const std::string refused[] = {
      "/settingput?p=Port&v=0",
      "/settingput?p=port&v=65536",
      "/settingput?p=PORT&v=-1",
      "/settingput?p=Port&v=abc",
      "/settingput?p=Port&v=%2B80",
      "/settingput?p=Port&v=4294967297",
      "/settingput?p=Port&v=" + big,
      "/settingput?p=Name&v=" + big,
      "/settingput?p=" + std::string(257, 'k') + "&v=1",
      "/settingget?p=NewKey&d=" + big,
      "/settingget?p=" + std::string(257, 'k') + "&d=1",
      "/settingput?p=AllowFrom&v=10.0.0.0/33",
      "/settingput?p=AllowOrigins&v=evil.example",
      // Names and values the settings file would not read back.
      "/settingput?p=a%3Db&v=1",
      "/settingput?p=%5Bk&v=1",
      "/settingput?p=%3Bk&v=1",
      "/settingput?p=k&v=a%0D%0A%5BKVserver%5D",
  };
  for (const std::string& target : refused) {
    SCOPED_TRACE(target.substr(0, 60));
    EXPECT_THROW(Get(target), EKCBadRequest);  // the transport answers it with 400
    EXPECT_EQ(kctest::ReadFile(ini), original);
  }
  // The stored files' rule for ports above 65535 stays; the bounds themselves are allowed.
  EXPECT_EQ(Get("/settingput?p=Port&v=70000"), "70000");
  EXPECT_NE(kctest::ReadFile(ini).find("Port=70000"), std::string::npos);
  // The limits themselves are accepted: a 256-character key with a 4096-character value.
  EXPECT_EQ(Get("/settingput?p=" + std::string(256, 'k') + "&v=" + std::string(4096, 'v')), std::string(4096, 'v'));
  // An AllowFrom list comes back as given after decoding, and an empty one is accepted.
  EXPECT_EQ(Get("/settingput?p=AllowFrom&v=10.0.0.0/8,%20::1"), "10.0.0.0/8, ::1");
  EXPECT_EQ(Get("/settingput?p=AllowFrom&v="), "");

  // A file near 1 MiB takes no more, but a key can still be removed from it.
  kctest::WriteFile(ini, original + "[KVbpacSVC]\nFill=" + std::string(1024 * 1024 - 2048, 'f') + "\n");
  // The fill alone is 1,046,528 characters, so 3000 more would pass 1,048,576 (1 MiB) whatever the
  // rest of the file holds; a default that settingget would store is refused the same way, while
  // removing Fill still works. The original file is written back at the end.
  const std::string full = kctest::ReadFile(ini);
  EXPECT_THROW(Get("/settingput?p=More&v=" + std::string(3000, 'm')), EKCBadRequest);
  EXPECT_THROW(Get("/settingget?p=More&d=" + std::string(3000, 'm')), EKCBadRequest);
  EXPECT_EQ(kctest::ReadFile(ini), full);
  EXPECT_EQ(Get("/settingput?p=Fill&v="), "");
  EXPECT_EQ(kctest::ReadFile(ini).find("Fill="), std::string::npos);
  kctest::WriteFile(ini, original);
}

// A browser mark of another site, either Sec-Fetch-Site cross-site or an Origin of another site,
// gets 403; an OPTIONS without such marks gets 204 with an empty body. Every case sends the same
// settingput, and the unchanged settings file shows it never ran.
TEST_F(ServiceCommands, OtherSitesPagesRunNothing) {
  const fs::path ini = Utf8ToPath(AppInfo->PRODini());
  const std::string original = kctest::ReadFile(ini);
  const struct {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
  } cases[] = {
      {"GET", {{"Sec-Fetch-Site", "cross-site"}}, 403, "Forbidden : cross-site request"},
      {"POST", {{"Origin", "http://evil.example"}, {"Host", "127.0.0.1:17002"}}, 403, "Forbidden : cross-site request"},
      {"OPTIONS",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}},
       403,
       "Forbidden : cross-site request"},
      {"OPTIONS", {}, 204, ""},  // no browser marks: what the server allows, and nothing runs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.headers.empty() ? "" : " " + c.headers[0].first));
    // The request is built by hand, not with Call, so each case sets its own method and headers; a
    // Host header is added to all of them.
    THTTPRequestInfo req;
    req.Command = c.method;
    req.Headers = c.headers;
    req.Headers.emplace_back("Host", "127.0.0.1:17002");
    DecodeRequestTarget("/settingput?p=Colour&v=red", "", req);
    THTTPResponseInfo res;
    zService->HTTPsvrCommandGet(req, res);
    EXPECT_EQ(res.ResponseNo, c.status);
    EXPECT_EQ(res.ContentText, c.body);
    EXPECT_EQ(kctest::ReadFile(ini), original);
  }
}

TEST_F(ServiceCommands, MetricsCountLabelsByOutcome) {
  // Counted by the code each answer carries, so that this runs on every
  // target (without the simulated SDK a present template gives code 5).
  const std::string before = Get("/metrics");
  // Indexed by the answer's leading digit, 1 to 5; slot 0 stays unused.
  long added[6] = {};
  for (const char* target : {"/label?lbx=UnitTestTemplate&lines=a", "/label?lbx=UnitTestTemplate&lines=b",
                             "/label?lbx=Missing&lines=c", "/label?lbx=UnitTestTemplate"}) {
    const std::string body = Get(target);
    // The answer must be a digit from 1 to 5 followed by " : " and more text before its digit is
    // used as an index.
    ASSERT_TRUE(body.size() > 4 && body[0] >= '1' && body[0] <= '5' && body.substr(1, 3) == " : ") << body;
    ++added[body[0] - '0'];
  }
  EXPECT_EQ(added[2], 1);
  long errors = 0;
  // Only the simulated SDK gives known codes for a present template and can be made to throw: two
  // printed labels, one request with no lines, and one jammed print counted as an error, not as a
  // coded label, since added is not raised for it. The plain printer file is then restored.
  if (PlatformBPACIsSimulated()) {
    EXPECT_EQ(added[1], 2);
    EXPECT_EQ(added[3], 1);
    const fs::path sim = zDir.Path() / "sim.ini";
    const std::string journal = "[Journal]\nFile=" + (zDir.Path() / "journal.jsonl").string() + "\n";
    kctest::WriteFile(sim, "[Printers]\n1=P\n[Fail]\nStartPrint=Printer jammed\n" + journal);
    EXPECT_THROW(Get("/label?lbx=UnitTestTemplate&lines=x"), EKCError);
    kctest::WriteFile(sim, "[Printers]\n1=P\n" + journal);
    errors = 1;
  }
  // A call that is no label request, so the differences below also show it changes none of the
  // label counters.
  Get("/info");

  // The metrics command matches in capitals too, and answers in the Prometheus text format,
  // version 0.0.4.
  const THTTPResponseInfo res = Call("/METRICS");
  EXPECT_EQ(res.ContentType, "text/plain; version=0.0.4");
  const std::string& after = res.ContentText;
  for (int code = 1; code <= 5; ++code) {
    const std::string sample = "kvbpac_labels_total{code=\"" + std::to_string(code) + "\"}";
    SCOPED_TRACE(sample);
    // Without this check a sample missing from both texts would read -1 twice and give a
    // difference of 0, passing for a code that added nothing.
    ASSERT_GE(Sample(before, sample), 0) << before;
    EXPECT_EQ(Sample(after, sample) - Sample(before, sample), added[code]) << after;
  }
  EXPECT_EQ(Sample(after, "kvbpac_label_errors_total") - Sample(before, "kvbpac_label_errors_total"), errors);
  // An absolute count, not a difference: no registration was sent.
  EXPECT_EQ(Sample(after, "kvbpac_registrations_total{result=\"sent\"}"), 0);  // the timer is not running
  EXPECT_NE(after.find("# TYPE kvbpac_labels_total counter\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\nkvbpac_build_info{version=\"" + AppInfo->VersionNumbers() + "\"} 1\n"), std::string::npos)
      << after;
  // Every other unknown command still answers with its name.
  EXPECT_EQ(Get("/metrics/"), "???  metrics/");
}

// Monitors and link checkers send HEAD: it never prints or writes.
TEST_F(ServiceCommands, HeadNeverActs) {
  // label, settingput and a settingget of a new key answer HEAD with 405 and a single Allow
  // header, while a settingget of an existing key, info and lbxlist answer 200. Known is stored
  // first so its settingget only reads, and it is removed again at the end.
  const fs::path ini = Utf8ToPath(AppInfo->PRODini());
  Get("/settingput?p=Known&v=1");
  const std::string original = kctest::ReadFile(ini);
  // Counts OpenLBX entries in the journal as the number of templates the SDK was asked to open.
  const auto printed = [&] {
    const std::string journal = ReadIfAny(zDir.Path() / "journal.jsonl");
    size_t n = 0;
    for (size_t at = journal.find("\"OpenLBX\""); at != std::string::npos; at = journal.find("\"OpenLBX\"", at + 1))
      ++n;
    return n;
  };
  const size_t before = printed();
  const struct {
    const char* target;
    int status;
  } cases[] = {
      {"/label?lbx=UnitTestTemplate&lines=x", 405},
      {"/LABEL?lbx=Missing", 405},
      {"/settingput?p=Colour&v=red", 405},
      {"/settingget?p=NewKey&d=stored", 405},  // would store its default
      {"/settingget?p=Known&d=2", 200},
      {"/info", 200},
      {"/lbxlist", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const THTTPResponseInfo res = Call(c.target, "HEAD");
    EXPECT_EQ(res.ResponseNo, c.status);
    if (c.status == 405) {
      ASSERT_EQ(res.Headers.size(), 1u);
      EXPECT_EQ(res.Headers[0], (std::pair<std::string, std::string>{"Allow", "GET, POST"}));
    }
  }
  EXPECT_EQ(kctest::ReadFile(ini), original);
  EXPECT_EQ(printed(), before);  // no template was opened
  EXPECT_EQ(Get("/settingput?p=Known"), "");
}

// lbxlist lists a template whatever the letter case of its extension; label prints it.
TEST_F(ServiceCommands, EveryListedTemplatePrints) {
  // mixedCase is the upper-case extension with its third character back in the original case:
  // ".lbx" gives ".LBX" and then ".LbX". Both files are written beside the service, listed by
  // lbxlist under their bare names, and accepted by label.
  const fs::path folder = Utf8ToPath(zService->EXEfolder());
  const std::string extension = PlatformTemplateExtension();  // ".lbx", ".svg"
  std::string mixedCase = UpperCase(extension);
  mixedCase[2] = extension[2];
  const fs::path upper = folder / ("UnitUpper" + UpperCase(extension));
  const fs::path mixed = folder / ("UnitMixed" + mixedCase);
  kctest::WriteFile(upper, "t");
  kctest::WriteFile(mixed, "t");
  const std::vector<std::string> listed = Lines(Get("/lbxlist"));
  for (const char* name : {"UnitUpper", "UnitMixed", "UnitTestTemplate"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end());
    const std::string answer = Get(std::string("/label?lbx=") + name + "&lines=x");
    EXPECT_NE(answer.rfind("2 :", 0), 0u) << answer;  // found: printed, or the printer's own outcome
  }
  // The name itself keeps its case where the file system tells case apart.
  EXPECT_EQ(Get("/label?lbx=UNITUPPER" + extension + "&lines=x"), "2 :  ###  LBX NOT found");
  // The files are removed even after a failed check, since EXPECT does not end the test.
  fs::remove(upper);
  fs::remove(mixed);
}

// A NUL in a key, a value or a stored default makes each settings call a bad request, and the file
// stays as it was. In label lines NULs are dropped: "A\0B \0" becomes "AB " and then the single
// line AB.
TEST_F(ServiceCommands, NulNeverReachesThePrinterOrTheSettingsFile) {
  const fs::path ini = Utf8ToPath(AppInfo->PRODini());
  const std::string original = kctest::ReadFile(ini);
  for (const char* target : {"/settingput?p=k&v=a%00b", "/settingput?p=a%00b&v=1", "/settingput?p=a%00b",
                             "/settingget?p=a%00b&d=1", "/settingget?p=k2&d=a%00b"}) {
    SCOPED_TRACE(target);
    EXPECT_THROW(Get(target), EKCBadRequest);
  }
  EXPECT_EQ(kctest::ReadFile(ini), original);
  // The label half needs the simulated journal, so on other targets the test ends here.
  if (!PlatformBPACIsSimulated()) return;
  EXPECT_EQ(Get("/label?lbx=UnitTestTemplate&lines=A%00B%20%00"), "1 : Label sent to printer");
  EXPECT_EQ(LastCall("SetText"), R"({"call":"SetText","dispid":36,"args":[0,"AB\r\n"]})");
}

// A caller that declared UTF-8 gets UTF-8 back, and is told so; others keep ISO-8859-1.
TEST_F(ServiceCommands, AnswersInTheCharsetTheRequestDeclared) {
  // The UTF-8 bytes that the percent escapes below decode to.
  const std::string moscow = "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0";
  const std::string utf8 = "application/x-www-form-urlencoded; charset=UTF-8";
  // The charset parameter matches in any letter case; a declared UTF-8 gets a text/html answer
  // marked UTF-8, while no charset or ISO-8859-1 leaves ContentType empty. The stored bytes come
  // back unchanged each time.
  THTTPResponseInfo res = Call("/settingput?p=City&v=%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0", "GET", utf8);
  EXPECT_EQ(res.ContentText, moscow);
  EXPECT_EQ(res.ContentType, "text/html; charset=UTF-8");
  res = Call("/settingget?p=city", "GET", "text/plain; charset=utf-8");
  EXPECT_EQ(res.ContentText, moscow);
  EXPECT_EQ(res.ContentType, "text/html; charset=UTF-8");
  res = Call("/settingget?p=city");
  EXPECT_EQ(res.ContentText, moscow);
  EXPECT_EQ(res.ContentType, "");  // the transport's ISO-8859-1
  res = Call("/settingget?p=city", "GET", "application/x-www-form-urlencoded; charset=ISO-8859-1");
  EXPECT_EQ(res.ContentType, "");
  // Removes the City key so the settings file ends as it began.
  EXPECT_EQ(Get("/settingput?p=City"), "");
}

// Failures leave one line each in the service's log: the template, the outcome and the caller.
TEST_F(ServiceCommands, LabelFailuresReachTheLog) {
  // Each failure line reads Label "name" for caller address : answer; an SDK exception puts "SDK
  // error : " before its message.
  Get("/label?lbx=Missing&lines=x");
  std::string log = kctest::ReadFile(Utf8ToPath(Logger->Filename()));
  EXPECT_NE(log.find("Label \"Missing\" for 127.0.0.1 : 2 :  ###  LBX NOT found"), std::string::npos) << log;
  if (!PlatformBPACIsSimulated()) return;
  const fs::path sim = zDir.Path() / "sim.ini";
  const std::string journal = "[Journal]\nFile=" + (zDir.Path() / "journal.jsonl").string() + "\n";
  const struct {
    std::string sim;
    const char* line;
  } cases[] = {
      {"[Printers]\n1=P\n[Online]\nP=0\n" + journal,
       "Label \"UnitTestTemplate\" for 127.0.0.1 : 4 : BPAC printer : NOT online"},
      {"[SDK]\nInstalled=0\n" + journal, "Label \"UnitTestTemplate\" for 127.0.0.1 : 5 : BPAC printer : NOT installed"},
      {"[Printers]\n1=P\n[Fail]\nStartPrint=Printer jammed\n" + journal,
       "Label \"UnitTestTemplate\" for 127.0.0.1 : SDK error : Printer jammed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    kctest::WriteFile(sim, c.sim);
    // The jammed case throws; the exception is swallowed because only the log line is checked
    // here.
    try {
      Get("/label?lbx=UnitTestTemplate&lines=x");
    } catch (const std::exception&) {
    }
    // The whole log is reread after each call, and find searches all of it.
    log = kctest::ReadFile(Utf8ToPath(Logger->Filename()));
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
  kctest::WriteFile(sim, "[Printers]\n1=P\n" + journal);
  // Since the search covers the whole log, this also shows that no successful print of the
  // template so far wrote a line with code 1.
  Get("/label?lbx=UnitTestTemplate&lines=x");
  EXPECT_EQ(kctest::ReadFile(Utf8ToPath(Logger->Filename())).find("Label \"UnitTestTemplate\" for 127.0.0.1 : 1"),
            std::string::npos);  // a printed label is no failure
}

// A registration that keeps failing is logged once, and again only when its reason changes.
TEST_F(ServiceCommands, RegistrationFailuresOncePerChangeOfReason) {
  // registerWith points the KVserver settings at the given port, runs the timer until KVsvrTick
  // reports 1 or less, then runs it once more so that tick registers. Three failures in a row log
  // one line; a success logs the recovery once; two more failures log the failure line a second
  // time.
  const fs::path ini = Utf8ToPath(AppInfo->PRODini());
  const std::string original = kctest::ReadFile(ini);
  const auto registerWith = [&](const std::string& aPort) {
    TINI::Modify(PathToUtf8(ini), [&](TINI& aINI) {
      aINI.SetStr("KVserver", "Host", "127.0.0.1");
      aINI.SetStr("KVserver", "Port", aPort);
      return true;
    });
    while (zService->KVsvrTick() > 1) zService->TimerTimer();
    zService->TimerTimer();  // this tick registers
  };
  const auto count = [&](const std::string& aWhat) {
    const std::string log = kctest::ReadFile(Utf8ToPath(Logger->Filename()));
    size_t n = 0;
    for (size_t at = log.find(aWhat); at != std::string::npos; at = log.find(aWhat, at + 1)) ++n;
    return n;
  };
  const std::string failed = "Registration with the KV server failed : ";
  for (int i = 0; i < 3; ++i) registerWith("0");  // no datagram goes to port 0
  EXPECT_EQ(count(failed), 1u);
  registerWith(std::to_string(kctest::FreeTcpPort()));
  EXPECT_EQ(count("Registration with the KV server works again"), 1u);
  registerWith("0");
  registerWith("0");
  EXPECT_EQ(count(failed), 2u);
  registerWith(std::to_string(kctest::FreeTcpPort()));
  // Writing the original back drops the KVserver entries added above.
  kctest::WriteFile(ini, original);
}

// The printer SDK and its simulator render no pictures: preview says so (501)
// after the same checks of its parameters; it never prints.
TEST_F(ServiceCommands, PreviewWhereTheBackendCannotRender) {
  // Preview answers 501 for a template that exists, 404 for a missing name or one with a path
  // part, and for a dpi below 72 or not a number throws EKCBadRequest, which the catch below turns
  // into 400 as the transport does. No case returns a binary body.
  struct TCase {
    const char* Target;
    int Status;
    const char* Start;  // of the body
  };
  const fs::path journal = zDir.Path() / "journal.jsonl";
  // An empty text stands for a journal not yet written, so the final comparison also holds when
  // none appears.
  const std::string before = fs::exists(journal) ? kctest::ReadFile(journal) : std::string();
  const TCase cases[] = {
      {"/preview?lbx=UnitTestTemplate&lines=ABC", 501, "Preview is not available: the "},
      {"/preview?lbx=Missing", 404, "Template not found"},
      {"/preview?lbx=..%2FUnitTestTemplate", 404, "Template not found"},
      {"/preview?lbx=UnitTestTemplate&dpi=71", 400, "dpi must be a whole number from 72 to 600"},
      {"/preview?lbx=UnitTestTemplate&dpi=abc", 400, "dpi must be a whole number from 72 to 600"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Target);
    THTTPResponseInfo res;
    try {
      res = Call(c.Target);
    } catch (const EKCBadRequest& e) {  // the transport answers it with 400
      res.ResponseNo = 400;
      res.ContentText = e.what();
    }
    EXPECT_EQ(res.ResponseNo, c.Status);
    EXPECT_EQ(res.ContentText.rfind(c.Start, 0), 0u) << res.ContentText;
    EXPECT_FALSE(res.ContentBinary);
  }
  EXPECT_EQ(fs::exists(journal) ? kctest::ReadFile(journal) : std::string(), before);  // the SDK was not asked
}
