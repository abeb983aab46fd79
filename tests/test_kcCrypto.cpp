#include <gtest/gtest.h>

#include <algorithm>

#include "kcCrypto.h"
#include "kcINI.h"
#include "kcTools.h"

namespace {

// Sets the key and the noise bounds for one test and puts them back.
class TCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zKey = CryptoKey;
    zMin = NoiseMin;
    zMax = NoiseMax;
    CryptoKey = std::string(kcINICryptoKey);
    NoiseMin = 1;
    NoiseMax = 5;
  }
  void TearDown() override {
    CryptoKey = zKey;
    NoiseMin = zMin;
    NoiseMax = zMax;
  }
  std::string zKey;
  int zMin = 0, zMax = 0;
};

std::string Latin1Text(std::initializer_list<int> aCodes) {
  std::string s;
  for (int c : aCodes) AppendUtf8(s, static_cast<char32_t>(c));
  return s;
}

size_t CountKeyChars(const std::string& aText) {
  size_t n = 0;
  for (char c : aText) n += CryptoKey.find(c) != std::string::npos;
  return n;
}

}  // namespace

TEST_F(TCryptoTest, EveryLatin1TextRoundTripsWithinTheLengthBounds) {
  std::string all;
  for (int c = 0; c <= 0xFF; ++c) AppendUtf8(all, static_cast<char32_t>(c));
  const std::string texts[] = {"", Latin1Text({0}), "a", "Passw0rd!", Latin1Text({0xFF, 0x00, 0xE9, 0x7F}), all};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.size());
    const size_t len = Utf8Length(t);
    for (int round = 0; round < 20; ++round) {
      const std::string s = ScrambleText(t);
      EXPECT_GE(s.size(), 2 + 4 * len);
      EXPECT_LE(s.size(), 5 + 10 * len);
      EXPECT_EQ(CountKeyChars(s), 2 * len) << "noise never uses key characters";
      EXPECT_EQ(UnscrambleText(s), t);
    }
  }
}

TEST_F(TCryptoTest, OutputDiffersFromCallToCall) {
  EXPECT_NE(ScrambleText("same"), ScrambleText("same"));
}

TEST_F(TCryptoTest, BadKeyOrDamagedTextFails) {
  const std::string good = ScrambleText("abc");
  std::string damaged = good;
  damaged.erase(damaged.find_first_of(CryptoKey), 1);  // one key character fewer: odd
  EXPECT_EQ(UnscrambleText(damaged), "\x01");

  for (const char* key : {"Qm4Rt7Lp2Hs+Yd6", "Qm4Rt7Lp2Hs+Yd6Q", "Qm4Rt7Lp2Hs+Yd6!"}) {
    SCOPED_TRACE(key);  // too short, a repeated character, a character off the alphabet
    CryptoKey = key;
    EXPECT_EQ(ScrambleText("abc"), "");
    EXPECT_EQ(UnscrambleText(good), "\x01");
  }
}

TEST_F(TCryptoTest, NoiseBoundsAreNormalisedAndHonoured) {
  NoiseMin = 3;
  NoiseMax = 3;
  const std::string s = ScrambleText("xy");
  EXPECT_EQ(s.size(), 4u + 4 + 4 * 3);  // 4 leading, then each of 4 digits followed by 3
  EXPECT_EQ(UnscrambleText(s), "xy");

  NoiseMin = 200;  // swapped with NoiseMax, then capped
  NoiseMax = -4;
  const std::string wide = ScrambleText("z");
  EXPECT_EQ(NoiseMin, 0);
  EXPECT_EQ(NoiseMax, 100);
  EXPECT_EQ(UnscrambleText(wide), "z");
}

TEST_F(TCryptoTest, FixedVectorsWorkedByHand) {
  // Key "Qm4Rt7Lp2Hs+Yd6G". "A" (code 0x41): key[1] = "m"; rotated right,
  // "GQm4Rt7Lp2Hs+Yd6"[4] = "R". "B" (0x42) next: "6GQm4Rt7Lp2Hs+Yd"[2] =
  // "Q", then "d6GQm4Rt7Lp2Hs+Y"[4] = "m".
  NoiseMin = 0;
  NoiseMax = 0;
  for (const auto& [plain, digits] : {std::pair{"A", "mR"}, std::pair{"AB", "mRQm"}}) {
    SCOPED_TRACE(plain);
    const std::string s = ScrambleText(plain);
    ASSERT_EQ(s.size(), 1 + std::string(digits).size()) << s;  // one noise character, no noise after digits
    EXPECT_EQ(s.substr(1), digits);
    EXPECT_EQ(CryptoKey.find(s[0]), std::string::npos) << "noise is never a key character";
    EXPECT_NE(kcCryptoAlphabet.find(s[0]), std::string_view::npos);
  }
  // Characters outside the key are noise wherever they stand.
  EXPECT_EQ(UnscrambleText("0mR"), "A");
  EXPECT_EQ(UnscrambleText("zmRQ/m"), "AB");
}

TEST_F(TCryptoTest, CharactersBeyondTheKeyScrambleAsQuestionMark) {
  EXPECT_EQ(UnscrambleText(ScrambleText("a\xE2\x82\xAC" "b")), "a?b");
}

TEST(kcCrypto, PickNoiseDrawsDistinctCharactersFromThePool) {
  const std::string pool = "abcdef";
  EXPECT_EQ(PickNoise(pool, 0), "");
  EXPECT_EQ(PickNoise(pool, -2), "");
  for (int round = 0; round < 20; ++round) {
    std::string run = PickNoise(pool, 6);
    std::sort(run.begin(), run.end());
    EXPECT_EQ(run, pool);
  }
  EXPECT_EQ(PickNoise("ab", 5).size(), 2u);
}
