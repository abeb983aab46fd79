#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "kcTools.h"
#include "kcVersionInfo.h"

using ::testing::EndsWith;
using ::testing::StartsWith;

namespace {

int ThisYear() { return DecodeDateTime(LocalWallClock()).Year; }

std::string CopyrightFor(const std::string& aCompany) {
  return "\xC2\xA9 2012-" + std::to_string(ThisYear()) + " " + aCompany;
}

// A resource that fails or misbehaves in chosen ways.
class TFakeResource : public TVersionResource {
 public:
  std::optional<std::string> Fixed;
  std::optional<std::string> Trans;
  // The root sub-block "\\" is the fixed-info query, and every other byte query, such as the
  // translation table, gets Trans. String queries always fail, so only the binary checks run.
  std::optional<std::string> QueryBytes(const std::string& aSubBlock) const override {
    return aSubBlock == "\\" ? Fixed : Trans;
  }
  std::optional<std::string> QueryString(const std::string&) const override { return std::nullopt; }
};

template <typename F>
std::string ErrorOf(F&& aCall) {
  try {
    aCall();
  } catch (const EKCError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(ModuleTypeName, NamesEveryTypeAndUnknownOutside) {
  const std::pair<TModuleType, const char*> cases[] = {
      {mtUnknown, "Unknown"}, {mtServer, "Server"}, {mtServerAddin, "ServerAddIn"}, {mtClient, "Client"},
      {mtUtility, "Utility"}, {mtTool, "Tool"},     {mtAdmin, "Admin"},             {mtInternal, "Internal"},
      {static_cast<TModuleType>(42), "Unknown"}};
  // A value outside the enumeration, such as 42, falls back to "Unknown" instead of failing.
  for (const auto& [type, name] : cases) EXPECT_EQ(ModuleTypeName(type), name);
}

// The derived texts, from resources described as tables.
TEST(TVersionInfo, DerivesTextsFromTheResource) {
  struct TCase {
    uint16_t Major, Minor, Release, Build;
    TTransRecArray Trans;
    std::string Key, Product, Company, Module;
    std::string Version, BuildVersion, Caption;
    TModuleType Type;
  } cases[] = {
      {8, 8, 18, 966, {{0x0409, 1252}}, "040904E4", "Labels", "Label Works", "Utility",
       "8.8r", "8.8r [966]", "Labels v8.8r [966]", mtUtility},
      {8, 8, 0, 5, {{0x0409, 1252}}, "040904E4", "Koravel", "", "Service",
       "8.8`", "8.8` [5]", "Koravel v8.8` [5]", mtUnknown},
      {8, 8, 1, 0, {{0x0409, 1252}}, "040904E4", "P", "C", "server", "8.8a", "8.8a [0]", "P v8.8a [0]", mtServer},
      {8, 8, 26, 1, {{0x0409, 1252}}, "040904E4", "P", "C", "SERVERADDIN", "8.8z", "8.8z [1]", "P v8.8z [1]",
       mtServerAddin},
      {8, 8, 27, 1, {{0x0409, 1252}}, "040904E4", "P", "C", "Internal", "8.8", "8.8 [1]", "P v8.8 [1]", mtInternal},
      {10, 0, 300, 65535, {{0x0C09, 0x04E4}}, "0C0904E4", "P", "C", "admin", "10.0", "10.0 [65535]",
       "P v10.0 [65535]", mtAdmin},
  };
  // The release letter is 'a' + Release - 1: 18 gives 'r', 1 gives 'a', 26 gives 'z', and 0 gives
  // the character just before 'a'. Releases 27 and 300 get no letter. The translation key is the
  // language and the code page as four uppercase hex digits each, so code page 1252 becomes 04E4.
  // Module is matched without regard to case, and a name matching no type, like Service, gives
  // mtUnknown.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Caption);
    // The strings are filed under the key of the table's only translation, which is where the
    // reader looks.
    TVersionTable t{c.Major, c.Minor, c.Release, c.Build, c.Trans, {}};
    t.Strings[c.Key] = {{"ProductName", c.Product}, {"CompanyName", c.Company}, {"Module", c.Module},
                        {"FileDescription", "Title of " + c.Product}, {"InternalName", "int"}};
    TVersionInfo vi("prog.exe", MakeVersionResource(t));
    EXPECT_TRUE(vi.HasVersionInfo());
    EXPECT_EQ(vi.FileName(), "prog.exe");
    EXPECT_EQ(vi.Major(), c.Major);
    EXPECT_EQ(vi.Minor(), c.Minor);
    EXPECT_EQ(vi.Release(), c.Release);
    EXPECT_EQ(vi.Build(), c.Build);
    EXPECT_EQ(vi.Version(), c.Version);
    EXPECT_EQ(vi.BuildVersion(), c.BuildVersion);
    EXPECT_EQ(vi.Caption(), c.Caption);
    EXPECT_EQ(vi.ModuleType(), c.Type);
    EXPECT_EQ(vi.Product(), c.Product);
    EXPECT_EQ(vi.Company(), c.Company);
    EXPECT_EQ(vi.Title(), "Title of " + c.Product);
    EXPECT_EQ(vi.InternalName(), "int");
    EXPECT_EQ(vi.Copyright(), CopyrightFor(c.Company));
    EXPECT_EQ(vi.xGetTranslation(0), c.Key);
    // FileVersionMS packs Major into the high 16 bits and Minor into the low 16, so 8.8 gives
    // 0x00080008.
    EXPECT_EQ(vi.FixedFileInfo().FileVersionMS, (uint32_t{c.Major} << 16) | c.Minor);
  }
}

TEST(TVersionInfo, ReadsStringsOfTheFirstTranslationOnly) {
  TVersionTable t{3, 2, 1, 7, {{0x0409, 1252}, {0x0407, 1252}}, {}};
  t.Strings["040904E4"] = {{"ProductName", "First"}};
  t.Strings["040704E4"] = {{"ProductName", "Zweite"}, {"CompanyName", "Zweite Firma"}};
  TVersionInfo vi("x", MakeVersionResource(t));
  EXPECT_EQ(vi.TranslationCount(), 2);
  EXPECT_EQ(vi.Translations(1), "040704E4");
  EXPECT_EQ(vi.Product(), "First");
  EXPECT_EQ(vi.Company(), "");  // the second block's company is not read
  EXPECT_THAT(vi.Copyright(), EndsWith(std::to_string(ThisYear()) + " "));
  EXPECT_EQ(vi.VerStrings("Missing"), "");
  EXPECT_THAT(vi.Language(), StartsWith("English"));  // the system's wording
}

TEST(TVersionInfo, AssertionsNameTheModule) {
  TVersionTable t{1, 0, 0, 0, {{0x0409, 1252}}, {}};
  TVersionInfo vi("x", MakeVersionResource(t));
  // Both 1 and -1 lie outside the single translation, and the message begins with the offending
  // index.
  EXPECT_THAT(ErrorOf([&] { vi.xGetTranslation(1); }),
              StartsWith("Error : 1 : invalid translation index (Utility/kcVersionInfo, line "));
  EXPECT_THAT(ErrorOf([&] { vi.xGetTranslation(-1); }), StartsWith("Error : -1 : invalid translation index ("));

  // A null resource gives an object without version information. On it, string and translation
  // queries raise an assertion instead of returning empty text.
  TVersionInfo none("x", nullptr);
  // The unary plus turns both capture-free lambdas into plain function pointers, which gives the
  // braced list one element type.
  for (auto call : {+[](const TVersionInfo& v) { v.xGetString("ProductName"); },
                    +[](const TVersionInfo& v) { v.xGetTranslation(0); }}) {
    try {
      call(none);
      ADD_FAILURE() << "no assertion";
    } catch (const EAssertionFailed& e) {
      EXPECT_THAT(e.what(), StartsWith("Error : NO version information (Utility/kcVersionInfo, line "));
    }
  }
}

TEST(TVersionInfo, BrokenResourcesFailConstruction) {
  // A valid fixed-info record is exactly 52 bytes here, and 48 is refused. A 4-byte translation
  // table passes, while 3 bytes count as no translation.
  const std::string fixed52(52, '\0');
  struct TCase {
    std::optional<std::string> Fixed, Trans;
    const char* Error;
  } cases[] = {
      {std::nullopt, std::string(4, '\0'), "Can't read fixed file information"},
      {std::string(48, '\0'), std::string(4, '\0'), "Fixed file information record wrong size"},
      {fixed52, std::nullopt, "Version information has no translation"},
      {fixed52, std::string(3, '\0'), "Version information has no translation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Error);
    // Each case needs a fresh fake, because the constructor takes ownership and r is moved from.
    auto r = std::make_unique<TFakeResource>();
    r->Fixed = c.Fixed;
    r->Trans = c.Trans;
    EXPECT_EQ(ErrorOf([&] { TVersionInfo vi("x", std::move(r)); }), c.Error);
  }
}

TEST(TVersionInfo, FileWithoutVersionInformationKeepsInitialValues) {
  kctest::TTempDir dir;
  kctest::WriteFile(dir / "plain.txt", "no resource here");
  // An existing file without a resource, a missing file and an empty name all leave the object at
  // its initial values. That means no file name, product "Unknown", every version number 1 and
  // empty derived texts.
  for (const auto& name : {PathToUtf8(dir / "plain.txt"), PathToUtf8(dir / "missing.exe"), std::string()}) {
    SCOPED_TRACE(name);
    TVersionInfo vi(name);
    EXPECT_FALSE(vi.HasVersionInfo());
    EXPECT_EQ(vi.FileName(), "");
    EXPECT_EQ(vi.Product(), "Unknown");
    EXPECT_EQ(vi.Major(), 1);
    EXPECT_EQ(vi.Minor(), 1);
    EXPECT_EQ(vi.Release(), 1);
    EXPECT_EQ(vi.Build(), 1);
    EXPECT_EQ(vi.Version(), "");
    EXPECT_EQ(vi.Caption(), "");
    EXPECT_EQ(vi.Copyright(), "");
    EXPECT_EQ(vi.Language(), "");
    EXPECT_EQ(vi.ModuleType(), mtUnknown);
    EXPECT_EQ(vi.TranslationCount(), 0);
  }
}

// The test program's own version information comes from the same build
// definition as the programs' (product, major version, module).
TEST(TVersionInfo, RunningProgramCarriesItsBuildDefinition) {
  // The default constructor reads the running program's own file.
  TVersionInfo vi;
  ASSERT_TRUE(vi.HasVersionInfo());
  // equivalent compares the files themselves, so different spellings of the same path still match.
  EXPECT_TRUE(std::filesystem::equivalent(Utf8ToPath(vi.FileName()), Utf8ToPath(ProgramFileName())));
  EXPECT_EQ(vi.Product(), "Koravel");
  EXPECT_EQ(vi.Major(), 8);
  EXPECT_EQ(vi.ModuleType(), mtUtility);
  EXPECT_EQ(vi.InternalName(), "test_kcVersionInfo");
  EXPECT_EQ(vi.xGetTranslation(0), "040904E4");
  EXPECT_THAT(vi.Language(), StartsWith("English"));
  EXPECT_FALSE(vi.Company().empty());
  EXPECT_EQ(vi.Caption(), "Koravel v" + vi.BuildVersion());
}

// Real version resources read through the Windows version API.
TEST(TVersionInfo, ReadsResourcesOfOtherFiles) {
#ifndef KC_VERSION_FIXTURES
  GTEST_SKIP() << "other files carry version resources only on Windows";
#else
  // The fixture files are looked up next to the test program.
  const auto bin = Utf8ToPath(ProgramFileName()).parent_path();
  struct TCase {
    const char* File;
    const char* Version;
    const char* BuildVersion;
    const char* Caption;
    const char* Key;
    const char* Company;
    TModuleType Type;
    int Translations;
  } cases[] = {
      {"vi_labels.dll", "8.8r", "8.8r [966]", "Labels v8.8r [966]", "0C0904E4", "Label Works", mtServer, 1},
      {"vi_release0.dll", "8.8`", "8.8` [5]", "Koravel v8.8` [5]", "040904E4", nullptr, mtUnknown, 1},
      {"vi_release27.dll", "8.8", "8.8 [1]", "Koravel v8.8 [1]", "040904E4", nullptr, mtTool, 1},
      {"vi_two.dll", "3.2a", "3.2a [7]", "First v3.2a [7]", "040904E4", "", mtAdmin, 2},
      {"vi_bare.dll", "2.0c", "2.0c [4]", " v2.0c [4]", "040904E4", "", mtUnknown, 1},
  };
  // vi_bare.dll has no product, so its caption starts with the blank before "v". vi_two.dll takes
  // its product from the first of its two translations.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string file = PathToUtf8(bin / c.File);
    TVersionInfo vi(file);
    ASSERT_TRUE(vi.HasVersionInfo());
    EXPECT_EQ(vi.FileName(), file);
    EXPECT_EQ(vi.Version(), c.Version);
    EXPECT_EQ(vi.BuildVersion(), c.BuildVersion);
    EXPECT_EQ(vi.Caption(), c.Caption);
    EXPECT_EQ(vi.xGetTranslation(0), c.Key);
    EXPECT_THAT(vi.Language(), StartsWith("English"));
    EXPECT_EQ(vi.ModuleType(), c.Type);
    EXPECT_EQ(vi.TranslationCount(), c.Translations);
    // The fixed-info record must start with the signature that marks a valid VS_FIXEDFILEINFO.
    EXPECT_EQ(vi.FixedFileInfo().Signature, 0xFEEF04BDu);
    if (c.Company) {
      EXPECT_EQ(vi.Copyright(), CopyrightFor(c.Company));
    }
  }
#endif
}
