#pragma once
// TINI: an in-memory image of an INI settings file with typed get and set
// pairs. A get of a missing key first writes its default into the image;
// nothing reaches the disk before UpdateFile.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kcTools.h"

// The key both programs scramble their passwords with.
inline constexpr std::string_view kcINICryptoKey = "Qm4Rt7Lp2Hs+Yd6G";
// Start-up and shut-down of the module: assign and release CryptoKey.
void INIStartup();
void INIShutdown();

// How the file was (or will be) stored on disk.
enum class TINIEncoding { Ansi, Utf8, Utf16LE, Utf16BE };

class TINI {
 public:
  // Reads the whole file (a missing file gives an empty image). Raises
  // EKCError when the file exists but cannot be read.
  explicit TINI(std::string aFileName);

  const std::string& FileName() const { return zFileName; }
  TINIEncoding Encoding() const { return zEncoding; }
  // The file held text in which no line is a section header (binary
  // garbage): the image started empty, and UpdateFile first copies the file
  // to "<name>.unreadable" (or ".unreadable.1", …) and logs that it did.
  bool Unreadable() const { return zUnreadable; }

  // Plain access to the image. Section and key names compare without regard
  // to letter case; writing an existing key replaces the whole entry.
  std::string ReadString(std::string_view aSection, std::string_view aIdent, std::string_view aDefault) const;
  // Raises EKCError for names or values that would not read back as written
  // (line breaks anywhere, "=" in a key, a key beginning with "[" or ";").
  void WriteString(std::string_view aSection, std::string_view aIdent, std::string_view aValue);
  bool SectionExists(std::string_view aSection) const;
  bool ValueExists(std::string_view aSection, std::string_view aIdent) const;
  void DeleteKey(std::string_view aSection, std::string_view aIdent);
  void EraseSection(std::string_view aSection);
  std::vector<std::string> ReadSections() const;
  std::vector<std::string> ReadSection(std::string_view aSection) const;  // the key names
  void Clear();

  // The image as file lines (headers, entries, an empty line after each
  // section), and replacing the image by parsing lines of file text.
  std::vector<std::string> GetLines() const;
  void SetLines(const std::vector<std::string>& aLines);

  // Rewrites the file from the image, in the encoding it was read in, in one
  // atomic step (a crash leaves the old or the new file). Raises EKCError
  // when the file cannot be written.
  void UpdateFile();

  // If the key is missing, writes aDefault into the image; returns the value.
  std::string ReadWithDefault(std::string_view aSection, std::string_view aIdent, std::string_view aDefault);

  void SetStr(std::string_view aSection, std::string_view aIdent, std::string_view aValue);
  std::string GetStr(std::string_view aSection, std::string_view aIdent, std::string_view aDefault);
  // Stored scrambled. A missing key is seeded with aDefault scrambled, and
  // aDefault is returned.
  void SetPSWD(std::string_view aSection, std::string_view aIdent, std::string_view aValue);
  std::string GetPSWD(std::string_view aSection, std::string_view aIdent, std::string_view aDefault);
  // "1" / "0"; a missing key is seeded with an empty value.
  void SetBool(std::string_view aSection, std::string_view aIdent, bool aValue);
  bool GetBool(std::string_view aSection, std::string_view aIdent, bool aDefault);
  void SetInt(std::string_view aSection, std::string_view aIdent, int aValue);
  int GetInt(std::string_view aSection, std::string_view aIdent, int aDefault);
  void SetReal(std::string_view aSection, std::string_view aIdent, double aValue);
  double GetReal(std::string_view aSection, std::string_view aIdent, double aDefault);
  void SetDT(std::string_view aSection, std::string_view aIdent, TDateTime aValue);
  TDateTime GetDT(std::string_view aSection, std::string_view aIdent, TDateTime aDefault);
  // Items joined with U+0016, quoted where needed. GetList takes aSL's
  // current content as the default and fills aSL with what is stored.
  void SetList(std::string_view aSection, std::string_view aIdent, const std::vector<std::string>& aSL);
  void GetList(std::string_view aSection, std::string_view aIdent, std::vector<std::string>& aSL);

  // The whole file as one text: its lines joined with U+0015, quoted as for lists.
  std::string AsText() const;
  void SetAsText(std::string_view aValue);

  // Section "System", key "UTC"; the current local time when missing.
  TDateTime UTC();
  void SetUTC(TDateTime aValue);

  // Serialises the updates of one file by the threads of this process and by
  // other processes (an OS lock on "<file>.lock" beside it, which both
  // programs take). Hold it around "open, change, UpdateFile" so that no other
  // update falls between the read and the write. Re-entrant in one thread.
  struct TPathLock;
  class TFileLock {
   public:
    explicit TFileLock(TPathLock& aPath);
    ~TFileLock();
    TFileLock(TFileLock&& aOther) noexcept : zPath(aOther.zPath) { aOther.zPath = nullptr; }
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;
    TFileLock& operator=(TFileLock&&) = delete;
    // Whether other processes are kept out too (false when the lock file
    // could not be opened, for example in a folder this user cannot write).
    bool CrossProcess() const;

   private:
    TPathLock* zPath;
  };
  static TFileLock LockFile(const std::string& aFileName);

  // Under the file's lock: reads the file afresh, lets aChange work on the
  // image, and writes the file when aChange returns true.
  static void Modify(const std::string& aFileName, const std::function<bool(TINI&)>& aChange);

 private:
  struct TEntry {
    std::string zKey;  // the whole line when zHasValue is false
    std::string zValue;
    bool zHasValue = true;  // false: a line without "=", kept as it stands
  };
  struct TSection {
    std::string zName;
    std::vector<TEntry> zEntries;
  };

  const TSection* FindSection(std::string_view aSection) const;
  TSection* FindSection(std::string_view aSection);
  const TEntry* FindEntry(std::string_view aSection, std::string_view aIdent) const;
  void ParseText(std::string_view aText);
  std::string EncodeFile() const;
  // Copies the unreadable file to a free "<name>.unreadable…" name; that
  // name, or "" when the file is gone.
  std::string KeepUnreadableAside();

  std::string zFileName;
  TINIEncoding zEncoding = TINIEncoding::Ansi;
  bool zUnreadable = false;
  std::vector<TSection> zSections;
};

// Joins items with aDelimiter; an item holding the delimiter or a double
// quote is enclosed in double quotes with inner quotes doubled, and a list of
// one empty item is written as two double quotes. aProtectEnds also quotes
// the first and the last item where trimming the joined text would change
// them (empty, or a blank or control code at the outer end), as the file does
// with values; other lists come out the same either way.
std::string INIJoinQuoted(const std::vector<std::string>& aItems, char aDelimiter, bool aProtectEnds = false);
// The reverse of INIJoinQuoted; the empty text gives an empty list.
std::vector<std::string> INISplitQuoted(std::string_view aText, char aDelimiter);

// Real numbers as INI text: general form, up to 15 significant digits, with
// the decimal separator of the C runtime's current locale. Not FloatToStr and
// TryStrToFloat of kcTools on purpose: INI files keep "INF", "-INF" and "NAN"
// and read them back, read a number too large as infinite, and follow the
// locale, where the XML settings refuse all of that and always use ".".
std::string INIFloatToStr(double aValue);
bool INITryStrToFloat(std::string_view aText, double& aValue);
