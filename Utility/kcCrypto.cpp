/*
 * Turns a text into a string of key characters with random noise between them, and back.
 * ScrambleText maps each character code to two key characters, reading a copy of the key that
 * rotates one place right after each, then interleaves runs of noise drawn from the alphabet
 * characters absent from the key. UnscrambleText drops everything not in the key and reverses the
 * mapping. One mutex guards the shared generator and the in-place fixing of NoiseMin and NoiseMax.
 */
#include "kcCrypto.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include "kcTools.h"

std::string CryptoKey;
int NoiseMin = 1;
int NoiseMax = 5;

namespace {

// Guards the generator and the in-place normalisation of the noise bounds.
std::mutex& CryptoMutex() {
  static std::mutex m;
  return m;
}

std::mt19937_64& Generator() {
  static std::mt19937_64 g;
  return g;
}

int RandomLocked(int aRange) {
  if (aRange <= 0) return 0;
  std::uniform_int_distribution<int> d(0, aRange - 1);
  return d(Generator());
}

// A valid key has 16 to 64 characters: each must be in the alphabet and appear only once, so a key
// can hold at most all 64.
bool KeyIsValid(std::string_view aKey) {
  if (aKey.size() < 16) return false;
  for (size_t i = 0; i < aKey.size(); ++i) {
    if (kcCryptoAlphabet.find(aKey[i]) == std::string_view::npos) return false;
    if (aKey.find(aKey[i], i + 1) != std::string_view::npos) return false;
  }
  return true;
}

void RotateRight(std::string& aW) { std::rotate(aW.rbegin(), aW.rbegin() + 1, aW.rend()); }

// The pool arrives as a copy, so the characters of one run differ from each other but may repeat
// in later runs.
std::string PickNoiseLocked(std::string aPool, int aCount) {
  std::string result;
  for (int i = 0; i < aCount && !aPool.empty(); ++i) {
    const int n = static_cast<int>(aPool.size());
    const int r = RandomLocked(n);
    const size_t at = static_cast<size_t>(n - r - 1);  // 1-based position n - r
    result += aPool[at];
    aPool.erase(at, 1);
  }
  return result;
}

}  // namespace

void Randomize() {
  std::random_device rd;
  std::seed_seq seq{rd(), rd(), rd(), rd(),
                    static_cast<unsigned>(std::chrono::high_resolution_clock::now().time_since_epoch().count())};
  std::lock_guard lock(CryptoMutex());
  Generator().seed(seq);
}

int Random(int aRange) {
  std::lock_guard lock(CryptoMutex());
  return RandomLocked(aRange);
}

std::string PickNoise(std::string aPool, int aCount) {
  std::lock_guard lock(CryptoMutex());
  return PickNoiseLocked(std::move(aPool), aCount);
}

std::string ScrambleText(std::string_view aValue) {
  std::lock_guard lock(CryptoMutex());
  if (NoiseMax < NoiseMin) std::swap(NoiseMin, NoiseMax);
  if (NoiseMin < 0) NoiseMin = 0;
  if (NoiseMax > 100) NoiseMax = 100;

  const std::string key = CryptoKey;
  if (!KeyIsValid(key)) return {};
  std::string pool;
  for (char c : kcCryptoAlphabet)
    if (key.find(c) == std::string::npos) pool += c;

  // Each code needs c / 16 below the key length. With a 16-character key, 'A' (65) becomes w[1],
  // then after the rotation w[4], which is key[3].
  const char32_t limit = static_cast<char32_t>(16 * key.size());
  std::string digits;
  std::string w = key;
  for (char32_t c : Utf8ToU32(aValue)) {
    if (c >= limit) c = U'?';
    digits += w[c % 16];
    RotateRight(w);
    digits += w[c / 16];
    RotateRight(w);
  }

  const int spread = NoiseMax - NoiseMin;
  // With the defaults 1 and 5 the leading run has 2 to 5 characters and each later run 1 to 4.
  // When the bounds are equal, every later run has NoiseMin characters and the leading run one
  // more.
  std::string result = PickNoiseLocked(pool, RandomLocked(spread) + NoiseMin + 1);
  for (char d : digits) {
    result += d;
    result += PickNoiseLocked(pool, RandomLocked(spread) + NoiseMin);
  }
  return result;
}

std::string UnscrambleText(std::string_view aText) {
  const std::string failed = "\x01";
  const std::string key = CryptoKey;
  if (!KeyIsValid(key)) return failed;
  std::string kept;
  for (char c : aText)
    if (key.find(c) != std::string::npos) kept += c;
  if (kept.size() % 2 != 0) return failed;

  std::string result;
  std::string w = key;
  for (size_t i = 0; i < kept.size(); i += 2) {
    const size_t low = w.find(kept[i]);
    RotateRight(w);
    const size_t high = w.find(kept[i + 1]);
    RotateRight(w);
    AppendUtf8(result, static_cast<char32_t>(low + 16 * high));
  }
  return result;
}
