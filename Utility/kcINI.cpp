/*
 * Keeps an in-memory image of an INI settings file and writes it back whole. The constructor reads
 * the file under a lock, decodes it in the encoding its byte-order mark names, and ParseText
 * builds zSections. WriteString and the typed getters and setters edit the image, and UpdateFile
 * encodes it and saves it atomically under the lock again. Every path has one TPathLock per
 * process: a recursive mutex plus an OS lock taken at the outermost level, so Modify can hold the
 * lock while the constructor and UpdateFile take it again. The Get methods seed a missing key with
 * its default, so reading changes the image.
 */
#include "kcINI.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "kcCrypto.h"
#include "kcFileIO.h"
#include "kcLog.h"

namespace fs = std::filesystem;

namespace {

constexpr char kListDelimiter = '\x16';
constexpr char kTextDelimiter = '\x15';

bool HasLineBreak(std::string_view aText) { return aText.find_first_of("\r\n") != std::string_view::npos; }

// Splits at CR, LF or CR LF; a last line without a break counts.
std::vector<std::string_view> SplitLines(std::string_view aText) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Text ending in a break gives no trailing empty line: "a\n" yields ["a"], and empty text yields
  // no lines.
  while (start < aText.size()) {
    const size_t brk = aText.find_first_of("\r\n", start);
    if (brk == std::string_view::npos) {
      lines.push_back(aText.substr(start));
      break;
    }
    lines.push_back(aText.substr(start, brk - start));
    start = brk + 1;
    // CR LF counts as one break, so "a\r\nb" yields two lines, not three with an empty one between
    // them.
    if (aText[brk] == '\r' && start < aText.size() && aText[start] == '\n') ++start;
  }
  return lines;
}

std::u16string BytesToU16(std::string_view aBytes, bool aBigEndian) {
  // The size is rounded down, so a trailing odd byte is dropped.
  std::u16string s(aBytes.size() / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(aBytes[2 * i]);
    const auto b1 = static_cast<unsigned char>(aBytes[2 * i + 1]);
    // Each code unit is built from two bytes in the order the mark named: little-endian 0x41 0x00
    // gives u'A'.
    s[i] = static_cast<char16_t>(aBigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0));
  }
  return s;
}

std::string U16ToBytes(std::u16string_view aText, bool aBigEndian) {
  std::string bytes;
  bytes.reserve(aText.size() * 2);
  for (char16_t c : aText) {
    // Mirrors BytesToU16: each code unit is split into its high and low byte, written in the order
    // aBigEndian asks for.
    const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    bytes += aBigEndian ? hi : lo;
    bytes += aBigEndian ? lo : hi;
  }
  return bytes;
}

std::string DecimalSeparator() {
  const std::lconv* lc = std::localeconv();
  // Falls back to "." when the C locale gives no separator or an empty one; INITryStrToFloat
  // checks text against this so that strtod reads it the same way.
  return lc && lc->decimal_point && *lc->decimal_point ? lc->decimal_point : ".";
}

}  // namespace

// Each normalised path has exactly one of these per process. Mutex is recursive so that one thread
// may nest TFileLocks. LockFile is the path plus ".lock", the file TProcessFileLock locks across
// processes.
struct TINI::TPathLock {
  std::recursive_mutex Mutex;
  // Guarded by Mutex: how deep its owner holds it, and the OS lock taken at depth 1.
  int Depth = 0;
  TProcessFileLock OS;
  std::string LockFile;
};

namespace {

// The per-file locks of this process, by normalised path.
TINI::TPathLock& LockPath(const std::string& aFileName) {
  // Registry entries are never removed, so the reference LockPath returns stays valid for the life
  // of the process.
  static std::mutex registryMutex;
  // unique_ptr keeps each TPathLock at a fixed address while the map grows.
  static std::map<std::string, std::unique_ptr<TINI::TPathLock>> registry;
  std::error_code ec;
  fs::path p = fs::absolute(Utf8ToPath(aFileName), ec);
  // When absolute() fails, the name as given becomes the key.
  if (ec) p = Utf8ToPath(aFileName);
  // Letter case is ignored: on a file system that tells case apart this only
  // makes two names share one lock.
  const std::string key = LowerCase(PathToUtf8(p.lexically_normal()));
  std::lock_guard guard(registryMutex);
  // The first request for a key creates an empty slot, which is filled just below.
  auto& slot = registry[key];
  if (!slot) {
    slot = std::make_unique<TINI::TPathLock>();
    // The lock file name comes from the first caller's spelling of the path; later names with the
    // same key share it.
    slot->LockFile = PathToUtf8(p) + ".lock";
  }
  return *slot;
}

}  // namespace

void INIStartup() { CryptoKey = std::string(kcINICryptoKey); }

void INIShutdown() { CryptoKey.clear(); }

// ---- list and number texts ----

std::string INIJoinQuoted(const std::vector<std::string>& aItems, char aDelimiter, bool aProtectEnds) {
  // A list of one empty item is written as "" so it reads back as one item. An empty join would
  // split into no items at all.
  if (aItems.size() == 1 && aItems[0].empty()) return "\"\"";
  std::string out;
  for (size_t i = 0; i < aItems.size(); ++i) {
    if (i) out += aDelimiter;
    const std::string& item = aItems[i];
    const bool first = i == 0, last = i + 1 == aItems.size();
    // What the file's trimming of values would take: blanks and controls at
    // the ends, and an empty item at either end with the delimiter beside it.
    const bool endAtRisk = aProtectEnds && (first || last) &&
                           (item.empty() || (first && static_cast<unsigned char>(item.front()) <= 32) ||
                            (last && static_cast<unsigned char>(item.back()) <= 32));
    // Only items at risk are quoted, with inner quotes doubled: with delimiter ',' the items {"a",
    // "b\"c"} give a,"b""c". With aProtectEnds, a first item " x" is quoted so trimming keeps its
    // blank.
    if (endAtRisk || item.find(aDelimiter) != std::string::npos || item.find('"') != std::string::npos)
      out += '"' + StringReplaceAll(item, "\"", "\"\"") + '"';
    else
      out += item;
  }
  return out;
}

std::vector<std::string> INISplitQuoted(std::string_view aText, char aDelimiter) {
  std::vector<std::string> items;
  size_t p = 0;
  const size_t n = aText.size();
  while (p < n) {
    std::string item;
    // A quote opens a quoted item only at the item's start; a quote inside an unquoted item stays
    // as text.
    if (aText[p] == '"') {
      // A quoted item ends at the first single quote; doubled quotes are one.
      ++p;
      while (p < n) {
        if (aText[p] == '"') {
          if (p + 1 < n && aText[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        // An unclosed quote takes the rest of the text into the item.
        item += aText[p++];
      }
    } else {
      size_t end = aText.find(aDelimiter, p);
      if (end == std::string_view::npos) end = n;
      item.assign(aText.substr(p, end - p));
      p = end;
    }
    items.push_back(std::move(item));
    if (p < n && aText[p] == aDelimiter) {
      // "a," yields {"a", ""} and ",a" yields {"", "a"}, mirroring what INIJoinQuoted writes for
      // empty end items.
      if (p + 1 == n) items.emplace_back();  // a delimiter at the very end leaves one empty item
      ++p;
    }
  }
  return items;
}

std::string INIFloatToStr(double aValue) {
  char buf[64];
  // %.15G gives at most 15 significant digits, an upper-case E and no trailing zeros: 0.1 gives
  // "0.1", 1e20 gives "1E+20".
  std::snprintf(buf, sizeof buf, "%.15G", aValue);
  std::string s = buf;
  // Exponent without "+" and without leading zeros: 1E20, 1.5E-7.
  const size_t e = s.find('E');
  if (e != std::string::npos && std::isfinite(aValue)) {
    size_t i = e + 1;
    std::string exp;
    if (s[i] == '-') exp = "-";
    if (s[i] == '+' || s[i] == '-') ++i;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    exp += s.substr(i);
    s = s.substr(0, e + 1) + exp;
  }
  return s;
}

bool INITryStrToFloat(std::string_view aText, double& aValue) {
  const std::string t = Trim(aText);
  const std::string upper = UpperCase(t);
  if (upper == "NAN" || upper == "INF" || upper == "+INF" || upper == "-INF") {
    // Only these four words are special, with case ignored after trimming; any other text must be
    // a plain number.
    aValue = upper == "NAN" ? std::nan("") : (upper[0] == '-' ? -HUGE_VAL : HUGE_VAL);
    return true;
  }
  // [+-] digits [sep digits] [E [+-] digits], with at least one digit in the mantissa.
  const std::string sep = DecimalSeparator();
  size_t i = 0, digits = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  // The separator is taken from the locale: under a comma locale "1,5" passes, while "1.5" stops
  // at the dot and fails the end check below.
  if (t.compare(i, sep.size(), sep) == 0) {
    i += sep.size();
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  // At least one mantissa digit is required: ".5" passes, but "." and "E5" fail.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++expDigits;
    // An exponent mark with no digits after it, as in "1E", is rejected.
    if (expDigits == 0) return false;
  }
  // Anything left over rejects the whole text, so "1.5x" fails instead of reading 1.5.
  if (i != t.size()) return false;
  // strtod reads the same separator, from the same locale.
  aValue = std::strtod(t.c_str(), nullptr);
  return true;
}

// ---- the image ----

TINI::TINI(std::string aFileName) : zFileName(std::move(aFileName)) {
  std::string bytes;
  {
    // The read happens under the path lock so that a writer holding the same lock is never seen
    // half-written; the lock is released before decoding.
    TFileLock lock = LockFile(zFileName);
    LoadFileBytes(zFileName, bytes);
  }
  std::string text;
  const std::string_view b = bytes;
  // The encoding found here is remembered so that EncodeFile writes the file back the same way.
  // Text without a mark is read in the code page.
  if (b.starts_with("\xEF\xBB\xBF")) {
    zEncoding = TINIEncoding::Utf8;
    text = b.substr(3);
  } else if (b.starts_with("\xFF\xFE")) {
    zEncoding = TINIEncoding::Utf16LE;
    text = Utf16ToUtf8(BytesToU16(b.substr(2), false));
  } else if (b.starts_with("\xFE\xFF")) {
    zEncoding = TINIEncoding::Utf16BE;
    text = Utf16ToUtf8(BytesToU16(b.substr(2), true));
  } else {
    zEncoding = TINIEncoding::Ansi;
    text = AnsiToUtf8(b);
  }
  ParseText(text);
  // Content of which not one line is a section header is no settings file
  // (binary garbage, a file of zeros after a crash): the image starts empty,
  // and the first UpdateFile keeps the old file aside before replacing it.
  if (zSections.empty() && !Trim(text).empty()) zUnreadable = true;
}

std::string TINI::KeepUnreadableAside() {
  std::error_code ec;
  const fs::path from = Utf8ToPath(zFileName);
  // Tries name.unreadable, then name.unreadable.1 up to .999; existing copies are skipped so no
  // earlier copy is overwritten.
  for (int n = 0; n < 1000; ++n) {
    const std::string aside = zFileName + ".unreadable" + (n ? "." + std::to_string(n) : "");
    const fs::path to = Utf8ToPath(aside);
    if (fs::exists(to, ec)) continue;
    // copy_options::none refuses to overwrite, so a copy created meanwhile makes this fail and the
    // error is thrown.
    if (!fs::copy_file(from, to, fs::copy_options::none, ec)) {
      // The empty result tells UpdateFile there is nothing to log.
      if (!fs::exists(from, ec)) return {};  // gone meanwhile: nothing to keep
      throw EInOutError("Cannot keep \"" + zFileName + "\" as \"" + aside + "\": " + ec.message());
    }
    return aside;
  }
  throw EInOutError("Cannot keep \"" + zFileName + "\" aside: too many kept copies");
}

void TINI::ParseText(std::string_view aText) {
  // The whole image is replaced; nothing from the previous parse survives.
  zSections.clear();
  TSection* current = nullptr;
  for (std::string_view raw : SplitLines(aText)) {
    const std::string line = Trim(raw);
    // Comment and blank lines are not kept, so the next UpdateFile writes the file without them.
    if (line.empty() || line[0] == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // The name is trimmed inside the brackets: "[ A ]" names section "A".
      const std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
      // A header seen again continues the section it names.
      current = FindSection(name);
      if (!current) current = &zSections.emplace_back(TSection{name, {}});
      continue;
    }
    // Lines before the first section header are discarded.
    if (!current) continue;  // lines before the first section
    const size_t eq = line.find('=');
    // A line without "=" is kept as an entry without a value, so it survives a rewrite; FindEntry
    // never returns it.
    if (eq == std::string::npos)
      current->zEntries.push_back(TEntry{line, {}, false});
    else
      current->zEntries.push_back(
          TEntry{Trim(std::string_view(line).substr(0, eq)), Trim(std::string_view(line).substr(eq + 1)), true});
  }
}

const TINI::TSection* TINI::FindSection(std::string_view aSection) const {
  for (const auto& s : zSections)
    if (SameText(s.zName, aSection)) return &s;
  return nullptr;
}

TINI::TSection* TINI::FindSection(std::string_view aSection) {
  // The const version does the search; casting its result back is sound because this object is not
  // const.
  return const_cast<TSection*>(static_cast<const TINI*>(this)->FindSection(aSection));
}

const TINI::TEntry* TINI::FindEntry(std::string_view aSection, std::string_view aIdent) const {
  const TSection* s = FindSection(aSection);
  if (!s) return nullptr;
  // The first matching key wins; later duplicates are kept but never read.
  for (const auto& e : s->zEntries)
    if (e.zHasValue && SameText(e.zKey, aIdent)) return &e;
  return nullptr;
}

std::string TINI::ReadString(std::string_view aSection, std::string_view aIdent, std::string_view aDefault) const {
  const TEntry* e = FindEntry(aSection, aIdent);
  return e ? e->zValue : std::string(aDefault);
}

void TINI::WriteString(std::string_view aSection, std::string_view aIdent, std::string_view aValue) {
  // Anything that would make the file read back differently is refused: a
  // line break would start a new line (even a new section) in the file.
  // These are the caller's mistakes (EKCBadRequest: an HTTP command answers 400).
  if (HasLineBreak(aSection) || HasLineBreak(aIdent) || HasLineBreak(aValue))
    throw EKCBadRequest("INI names and values cannot hold line breaks");
  // The file's reader trims names: blanks or control codes at either end
  // would make a name that is never found again.
  if (Trim(aSection) != aSection) throw EKCBadRequest("Invalid INI section name \"" + std::string(aSection) + "\"");
  const std::string key = Trim(aIdent);
  // A key starting with "[" or ";" would read back as a header or a comment, and one holding "="
  // would split in the wrong place.
  if (key != aIdent || aIdent.find('=') != std::string_view::npos || (!key.empty() && (key[0] == '[' || key[0] == ';')))
    throw EKCBadRequest("Invalid INI key name \"" + std::string(aIdent) + "\"");
  TSection* s = FindSection(aSection);
  // A new section goes at the end of the file, spelled as the caller gave it.
  if (!s) s = &zSections.emplace_back(TSection{std::string(aSection), {}});
  for (auto& e : s->zEntries) {
    if (e.zHasValue && SameText(e.zKey, aIdent)) {
      // The stored spelling of the key follows the latest writer's letter case.
      e.zKey = std::string(aIdent);
      e.zValue = std::string(aValue);
      return;
    }
  }
  s->zEntries.push_back(TEntry{std::string(aIdent), std::string(aValue), true});
}

bool TINI::SectionExists(std::string_view aSection) const { return FindSection(aSection) != nullptr; }

bool TINI::ValueExists(std::string_view aSection, std::string_view aIdent) const {
  return FindEntry(aSection, aIdent) != nullptr;
}

void TINI::DeleteKey(std::string_view aSection, std::string_view aIdent) {
  TSection* s = FindSection(aSection);
  if (!s) return;
  for (auto it = s->zEntries.begin(); it != s->zEntries.end(); ++it) {
    if (it->zHasValue && SameText(it->zKey, aIdent)) {
      // Only the first matching entry is removed; a duplicate further down becomes the one that is
      // read.
      s->zEntries.erase(it);
      return;
    }
  }
}

void TINI::EraseSection(std::string_view aSection) {
  // Removes every section of that name, with case ignored.
  std::erase_if(zSections, [&](const TSection& s) { return SameText(s.zName, aSection); });
}

std::vector<std::string> TINI::ReadSections() const {
  std::vector<std::string> names;
  for (const auto& s : zSections) names.push_back(s.zName);
  return names;
}

std::vector<std::string> TINI::ReadSection(std::string_view aSection) const {
  std::vector<std::string> keys;
  if (const TSection* s = FindSection(aSection))
    for (const auto& e : s->zEntries)
      if (e.zHasValue) keys.push_back(e.zKey);
  return keys;
}

void TINI::Clear() { zSections.clear(); }

std::vector<std::string> TINI::GetLines() const {
  std::vector<std::string> lines;
  for (const auto& s : zSections) {
    lines.push_back("[" + s.zName + "]");
    for (const auto& e : s.zEntries) lines.push_back(e.zHasValue ? e.zKey + "=" + e.zValue : e.zKey);
    // A blank line follows each section; ParseText skips it on the next read.
    lines.emplace_back();
  }
  return lines;
}

void TINI::SetLines(const std::vector<std::string>& aLines) {
  std::string text;
  // Lines are joined with LF and parsed again, so the result follows the same rules as a file read
  // from disk.
  for (const auto& l : aLines) text += l + "\n";
  ParseText(text);
}

std::string TINI::EncodeFile() const {
  std::string text;
  // The line break on disk is the platform's native one, not the LF used for parsing.
  const std::string lb = NativeLineBreak();
  for (const auto& l : GetLines()) text += l + lb;
  switch (zEncoding) {
    case TINIEncoding::Utf8:
      return "\xEF\xBB\xBF" + text;
    case TINIEncoding::Utf16LE:
      return "\xFF\xFE" + U16ToBytes(Utf8ToUtf16(text), false);
    case TINIEncoding::Utf16BE:
      return "\xFE\xFF" + U16ToBytes(Utf8ToUtf16(text), true);
    case TINIEncoding::Ansi:
      break;
  }
  return Utf8ToAnsi(text);
}

void TINI::UpdateFile() {
  // Text the code page cannot hold would be lost; such a file goes to disk as
  // UTF-8 with a byte-order mark instead, which every reader here recognises.
  if (zEncoding == TINIEncoding::Ansi) {
    std::string text;
    for (const auto& l : GetLines()) text += l + "\n";
    // A round trip through the code page shows whether any text would be lost. If so, the image
    // switches to UTF-8 for this write and every later one.
    if (AnsiToUtf8(Utf8ToAnsi(text)) != text) zEncoding = TINIEncoding::Utf8;
  }
  // Encoding happens before the lock is taken, so the lock is held only for file work.
  const std::string bytes = EncodeFile();
  TFileLock lock = LockFile(zFileName);
  if (zUnreadable) {
    // The old file is copied aside before it is replaced; if that copy throws, the file is left as
    // it was. Clearing the flag means only the first UpdateFile does this.
    const std::string aside = KeepUnreadableAside();
    zUnreadable = false;
    if (!aside.empty() && Logger)
      Logger->Log("Settings file \"" + zFileName + "\" could not be read as text: kept as \"" + aside +
                  "\", a new one written");
  }
  SaveFileAtomic(zFileName, bytes);
}

TINI::TFileLock::TFileLock(TPathLock& aPath) : zPath(&aPath) {
  zPath->Mutex.lock();
  // Only the outermost lock on a path takes the OS lock; nested ones, as under Modify, only raise
  // Depth.
  if (zPath->Depth++ == 0) {
    try {
      zPath->OS = TProcessFileLock(zPath->LockFile);
    } catch (...) {
      // A failed OS lock restores Depth and the mutex, so the path's lock can be taken again.
      --zPath->Depth;
      zPath->Mutex.unlock();
      throw;
    }
  }
}

TINI::TFileLock::~TFileLock() {
  // A TFileLock without a path holds nothing to release.
  if (!zPath) return;
  // At the outermost release, assigning an empty TProcessFileLock drops the OS lock.
  if (--zPath->Depth == 0) zPath->OS = TProcessFileLock();
  zPath->Mutex.unlock();
}

bool TINI::TFileLock::CrossProcess() const { return zPath && zPath->OS.Held(); }

TINI::TFileLock TINI::LockFile(const std::string& aFileName) { return TFileLock(LockPath(aFileName)); }

void TINI::Modify(const std::string& aFileName, const std::function<bool(TINI&)>& aChange) {
  // The lock covers the read, the change and the write, so no other holder of the path's lock can
  // write in between. A change returning false leaves the file untouched.
  TFileLock lock = LockFile(aFileName);
  TINI ini(aFileName);
  if (aChange(ini)) ini.UpdateFile();
}

// ---- typed access ----

std::string TINI::ReadWithDefault(std::string_view aSection, std::string_view aIdent, std::string_view aDefault) {
  // Reading a missing key writes the default into the image, which reaches disk only at
  // UpdateFile. Bad names throw here even on a read.
  if (!ValueExists(aSection, aIdent)) WriteString(aSection, aIdent, aDefault);
  return ReadString(aSection, aIdent, aDefault);
}

void TINI::SetStr(std::string_view aSection, std::string_view aIdent, std::string_view aValue) {
  WriteString(aSection, aIdent, aValue);
}

std::string TINI::GetStr(std::string_view aSection, std::string_view aIdent, std::string_view aDefault) {
  return ReadWithDefault(aSection, aIdent, aDefault);
}

void TINI::SetPSWD(std::string_view aSection, std::string_view aIdent, std::string_view aValue) {
  WriteString(aSection, aIdent, ScrambleText(aValue));
}

std::string TINI::GetPSWD(std::string_view aSection, std::string_view aIdent, std::string_view aDefault) {
  // A missing password is seeded scrambled, never as clear text, and the
  // caller gets its default back unchanged.
  if (!ValueExists(aSection, aIdent)) {
    WriteString(aSection, aIdent, ScrambleText(aDefault));
    return std::string(aDefault);
  }
  return UnscrambleText(ReadString(aSection, aIdent, ""));
}

void TINI::SetBool(std::string_view aSection, std::string_view aIdent, bool aValue) {
  WriteString(aSection, aIdent, aValue ? "1" : "0");
}

bool TINI::GetBool(std::string_view aSection, std::string_view aIdent, bool aDefault) {
  // A missing key is seeded as an empty value. Only "1" and "0" count; anything else, "true"
  // included, returns aDefault.
  const std::string v = LowerCase(Trim(ReadWithDefault(aSection, aIdent, "")));
  if (v == "1") return true;
  if (v == "0") return false;
  return aDefault;
}

void TINI::SetInt(std::string_view aSection, std::string_view aIdent, int aValue) {
  WriteString(aSection, aIdent, std::to_string(aValue));
}

int TINI::GetInt(std::string_view aSection, std::string_view aIdent, int aDefault) {
  // A value that is not an integer yields aDefault and is left unchanged in the image.
  return StrToIntDef(ReadWithDefault(aSection, aIdent, std::to_string(aDefault)), aDefault);
}

void TINI::SetReal(std::string_view aSection, std::string_view aIdent, double aValue) {
  WriteString(aSection, aIdent, INIFloatToStr(aValue));
}

double TINI::GetReal(std::string_view aSection, std::string_view aIdent, double aDefault) {
  double v;
  // v is used only when the parse succeeded.
  return INITryStrToFloat(ReadWithDefault(aSection, aIdent, INIFloatToStr(aDefault)), v) ? v : aDefault;
}

void TINI::SetDT(std::string_view aSection, std::string_view aIdent, TDateTime aValue) {
  SetReal(aSection, aIdent, aValue);
}

TDateTime TINI::GetDT(std::string_view aSection, std::string_view aIdent, TDateTime aDefault) {
  return GetReal(aSection, aIdent, aDefault);
}

void TINI::SetList(std::string_view aSection, std::string_view aIdent, const std::vector<std::string>& aSL) {
  WriteString(aSection, aIdent, INIJoinQuoted(aSL, kListDelimiter, true));
}

void TINI::GetList(std::string_view aSection, std::string_view aIdent, std::vector<std::string>& aSL) {
  // aSL is both the default and the result: its current items are seeded when the key is missing.
  // An empty aSL seeds an empty value, which reads back as an empty list.
  aSL = INISplitQuoted(ReadWithDefault(aSection, aIdent, INIJoinQuoted(aSL, kListDelimiter, true)), kListDelimiter);
}

// The whole image becomes one text, its lines joined by kTextDelimiter with quoting; the blank
// line after each section becomes an empty item. SetAsText reverses this.
std::string TINI::AsText() const { return INIJoinQuoted(GetLines(), kTextDelimiter); }

void TINI::SetAsText(std::string_view aValue) { SetLines(INISplitQuoted(aValue, kTextDelimiter)); }

// A missing "UTC" key is seeded with the current LocalWallClock() value.
TDateTime TINI::UTC() { return GetDT("System", "UTC", LocalWallClock()); }

void TINI::SetUTC(TDateTime aValue) { SetDT("System", "UTC", aValue); }
