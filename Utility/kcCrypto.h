#pragma once
// Reversible scrambling of short texts such as passwords, and the
// process-wide pseudo-random generator it draws its noise from.

#include <string>
#include <string_view>

// The key: at least 16 characters of the scrambling alphabet, all different.
// Set once at start-up, read-only afterwards.
extern std::string CryptoKey;
// Bounds of the random noise runs; ScrambleText normalises them in place.
extern int NoiseMin;
extern int NoiseMax;

// The 64 characters keys and noise are taken from.
inline constexpr std::string_view kcCryptoAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";

// Seeds the process-wide pseudo-random generator (done once by TStartup).
void Randomize();
// A uniform draw from 0 to aRange - 1; 0 when aRange <= 0. Thread-safe.
int Random(int aRange);

// aCount different characters drawn from aPool (fewer when the pool runs out).
std::string PickNoise(std::string aPool, int aCount);

// Scrambles aValue with CryptoKey; different noise on every call. Empty when
// the key is unusable. Characters the key cannot express (code 16 times the
// key length and above) are scrambled as "?".
std::string ScrambleText(std::string_view aValue);
// Reverses ScrambleText; the text "\x01" when the key is unusable or the
// scrambled text is damaged (an odd number of key characters).
std::string UnscrambleText(std::string_view aText);
