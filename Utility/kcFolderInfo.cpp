/*
 * Lists one level of a folder into file entries and sub-folder names, filtered by a wildcard mask
 * that ignores letter case. It stores that catalogue as XML or as Base64 of XML. Mask matching and
 * FileIndex both compare names after case folding in UTF-32. SetFolder records each file's size,
 * even-second local time and build version, while a TFileInfo built from one path keeps the
 * millisecond time. The catalogue owns its entries through unique pointers, so pointers from Files
 * stay valid until the next Clear, listing or read.
 */
#include "kcFolderInfo.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "kcBase64.h"
#include "kcVersionInfo.h"
#include "kcXMLutils.h"

namespace fs = std::filesystem;

namespace {

// Maps capitals to small letters by code arithmetic. ASCII and the block from 0xC0 add 32, so 0x41
// becomes 0x61. In 0x100 to 0x17F the pairs alternate with the capital on the even code, except
// from 0x139 to 0x148 and from 0x179, where it is odd, so 0x139 becomes 0x13A. The listed codes
// stay as they are.
char32_t FoldCase(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (c == 0x178) return 0xFF;
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    const bool isUpper = oddUpper ? (c % 2 == 1) : (c % 2 == 0);
    return isUpper ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // This block lies 80 below its small letters, not 32.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

std::u32string Folded(std::string_view aText) {
  std::u32string s = Utf8ToU32(aText);
  for (auto& c : s) c = FoldCase(c);
  return s;
}

// Walks both texts; on a mismatch after a '*' it goes back to just after that star and lets the
// star swallow one more name character. For "ab.txt" against "*.txt", the star absorbs "a" and "b"
// before ".txt" matches.
bool Glob(std::u32string_view aName, std::u32string_view aMask) {
  size_t n = 0, m = 0;
  size_t starMask = std::u32string_view::npos, starName = 0;
  while (n < aName.size()) {
    if (m < aMask.size() && (aMask[m] == U'?' || aMask[m] == aName[n])) {
      ++n;
      ++m;
    } else if (m < aMask.size() && aMask[m] == U'*') {
      starMask = m++;
      starName = n;
    } else if (starMask != std::u32string_view::npos) {
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < aMask.size() && aMask[m] == U'*') ++m;
  // Trailing stars match nothing, so "abc" matches "abc*", and an empty name matches only a mask
  // made of stars.
  return m == aMask.size();
}

// Last-write time of a listing: local time, seconds rounded down to even.
TDateTime DosTime(fs::file_time_type aTime) {
  const auto sys = std::chrono::file_clock::to_sys(aTime);
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
  TDateTimeParts p = DecodeDateTime(UnixMsToLocal(secs * 1000));
  // Clearing the lowest bit rounds odd seconds down, so 10:15:37 becomes 10:15:36; milliseconds
  // are dropped.
  return EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second & ~1, 0);
}

TDateTime FullTime(fs::file_time_type aTime) {
  const auto sys = std::chrono::file_clock::to_sys(aTime);
  return UnixMsToLocal(std::chrono::floor<std::chrono::milliseconds>(sys.time_since_epoch()).count());
}

// The build version of a program file; empty without readable version information.
std::string BuildVersionOf(const std::string& aPath) {
  try {
    const TVersionInfo info(aPath);
    return info.HasVersionInfo() ? info.BuildVersion() : std::string();
  } catch (const EKCError&) {
    return {};
  }
}

std::string JoinPath(const std::string& aFolder, const std::string& aName) {
  return aFolder + static_cast<char>(fs::path::preferred_separator) + aName;
}

}  // namespace

bool SameFileName(std::string_view a, std::string_view b) { return Folded(a) == Folded(b); }

bool MatchesMask(std::string_view aName, std::string_view aMask) {
  const std::u32string name = Folded(aName), mask = Folded(aMask);
  if (Glob(name, mask)) return true;
  const std::u32string_view m = mask;
  // A second try drops the ending, so "readme" fails "*.*" but then matches "*".
  if (m.size() >= 2 && m.ends_with(U".*")) return Glob(name, m.substr(0, m.size() - 2));
  // Likewise "*." becomes "*", but only for a name with no dot at all.
  if (m.ends_with(U'.') && name.find(U'.') == std::u32string::npos) return Glob(name, m.substr(0, m.size() - 1));
  return false;
}

// ---- TFileInfo ----

TFileInfo::TFileInfo(const std::string& aFileName) {
  const fs::path p = Utf8ToPath(aFileName);
  std::error_code ec;
  const fs::directory_entry entry(p, ec);
  // A missing or unreadable path keeps the defaults: not existing, empty name, size 0 and time 0.
  if (ec || !entry.exists(ec)) return;
  zExists = true;
  zName = PathToUtf8(p.filename());
  if (!entry.is_directory(ec)) {
    const auto size = entry.file_size(ec);
    if (!ec) zSize = static_cast<int64_t>(size);
  }
  const auto when = entry.last_write_time(ec);
  if (!ec) zDT = FullTime(when);
  // The version is read for any existing path, a folder included; an EKCError while reading it
  // gives an empty version.
  zVer = BuildVersionOf(aFileName);
}

TFileInfo::TFileInfo(bool aExists, std::string aName, std::string aVer, int64_t aSize, TDateTime aDT)
    : zExists(aExists), zName(std::move(aName)), zVer(std::move(aVer)), zSize(aSize), zDT(aDT) {}

TFileInfo::TFileInfo(TXMLNode* aNode) { ReadFromXMLnode(aNode); }

void TFileInfo::WriteToXMLnode(TXMLNode* aNode) const {
  XMLSetAttrBool(aNode, "E", zExists);
  XMLSetAttr(aNode, "N", zName);
  XMLSetAttrFloat(aNode, "T", zDT);
  XMLSetAttrInt64(aNode, "S", zSize);
  XMLSetAttr(aNode, "V", zVer);
}

void TFileInfo::ReadFromXMLnode(TXMLNode* aNode) {
  zExists = XMLGetAttrBool(aNode, "E", false);
  zName = XMLGetAttr(aNode, "N", "");
  zDT = XMLGetAttrFloat(aNode, "T", 0);
  zSize = XMLGetAttrInt64(aNode, "S", 0);
  zVer = XMLGetAttr(aNode, "V", "");
}

// ---- TFolderInfo ----

void TFolderInfo::Clear() {
  zFolder.clear();
  zFolders.clear();
  zFiles.clear();
}

void TFolderInfo::SetFolder(const std::string& aFolder) {
  // Clearing first means a missing folder leaves an empty catalogue and an empty Folder().
  Clear();
  const fs::path dir = Utf8ToPath(aFolder);
  std::error_code ec;
  if (aFolder.empty() || !fs::is_directory(dir, ec)) return;
  zFolder = aFolder;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = PathToUtf8(entry.path().filename());
    if (name.empty() || name[0] == '.' || !MatchesMask(name, zSpec)) continue;
    std::error_code kindEc;
    // When the kind cannot be read, the entry counts as a file.
    if (entry.is_directory(kindEc)) {
      zFolders.push_back(name);
      continue;
    }
    std::error_code infoEc;
    const auto size = entry.file_size(infoEc);
    const auto when = entry.last_write_time(infoEc);
    AddFile(true, name, BuildVersionOf(JoinPath(zFolder, name)), infoEc ? 0 : static_cast<int64_t>(size),
            infoEc ? 0 : DosTime(when));
  }
}

std::vector<std::string> FolderFileNames(const std::string& aFolder, std::string_view aMask) {
  std::vector<std::string> names;
  if (aFolder.empty()) return names;
  std::error_code ec;
  for (fs::directory_iterator it(Utf8ToPath(aFolder), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = PathToUtf8(it->path().filename());
    if (name.empty() || name[0] == '.' || !MatchesMask(name, aMask)) continue;
    // The kind comes with the folder entry; only a link is followed.
    std::error_code kindEc;
    if (it->is_directory(kindEc)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

const TFileInfo* TFolderInfo::Files(int aIndex) const {
  return aIndex >= 0 && aIndex < FileCount() ? zFiles[static_cast<size_t>(aIndex)].get() : nullptr;
}

std::string TFolderInfo::FileNames(int aIndex) const {
  const TFileInfo* f = Files(aIndex);
  return f ? JoinPath(zFolder, f->Name()) : std::string();
}

std::string TFolderInfo::Folders(int aIndex) const {
  return aIndex >= 0 && aIndex < FolderCount() ? zFolders[static_cast<size_t>(aIndex)] : std::string();
}

std::string TFolderInfo::FolderNames(int aIndex) const {
  return aIndex >= 0 && aIndex < FolderCount() ? JoinPath(zFolder, zFolders[static_cast<size_t>(aIndex)])
                                               : std::string();
}

void TFolderInfo::AddFile(bool aExists, std::string aName, std::string aVer, int64_t aSize, TDateTime aDT) {
  zFiles.push_back(std::make_unique<TFileInfo>(aExists, std::move(aName), std::move(aVer), aSize, aDT));
}

void TFolderInfo::AddFolder(std::string aName) { zFolders.push_back(std::move(aName)); }

bool TFolderInfo::Exists(std::string_view aName) const { return FileIndex(aName) >= 0; }

// A linear search on folded names. When two entries fold alike the first wins; -1 means none.
int TFolderInfo::FileIndex(std::string_view aName) const {
  const std::u32string wanted = Folded(aName);
  for (size_t i = 0; i < zFiles.size(); ++i)
    if (Folded(zFiles[i]->Name()) == wanted) return static_cast<int>(i);
  return -1;
}

void TFolderInfo::Sort(TFolderSortOrder aFSO) {
  using TEntry = std::unique_ptr<TFileInfo>;
  // stable_sort keeps entries with equal keys in their previous order, so sorting by size after
  // sorting by name leaves equal sizes in name order.
  auto by = [this](auto aLess) { std::stable_sort(zFiles.begin(), zFiles.end(), aLess); };
  switch (aFSO) {
    case fsoNone:
      break;
    // UTF-8 bytes compare in the order of their character codes.
    case fsoName:
      by([](const TEntry& a, const TEntry& b) { return a->zName < b->zName; });
      break;
    case fsoSize:
      by([](const TEntry& a, const TEntry& b) { return a->zSize < b->zSize; });
      break;
    case fsoVer:
      by([](const TEntry& a, const TEntry& b) { return a->zVer < b->zVer; });
      break;
    case fsoDateTime:
      by([](const TEntry& a, const TEntry& b) { return a->zDT < b->zDT; });
      break;
  }
}

void TFolderInfo::WriteToXMLnode(TXMLNode* aNode) const {
  if (!aNode) return;
  // Clearing first makes a rewrite replace what the node held rather than add to it.
  aNode->ClearAttributes();
  aNode->ClearChildren();
  XMLSetAttrInt(aNode, "Files", FileCount());
  XMLSetAttrInt(aNode, "Folders", FolderCount());
  for (const auto& name : zFolders) XMLSetAttr(aNode->AppendElement("Folder"), "N", name);
  for (const auto& file : zFiles) file->WriteToXMLnode(aNode->AppendElement("File"));
}

void TFolderInfo::ReadFromXMLnode(TXMLNode* aNode) {
  Clear();
  if (!aNode) return;
  zFolder = XMLGetAttr(aNode, "P", "");
  // The lists are rebuilt from the child elements alone. Other node kinds and other element names
  // are skipped.
  for (TXMLNode* child : aNode->Children()) {
    if (!child->IsElement()) continue;
    if (SameText(child->NodeName(), "Folder"))
      AddFolder(XMLGetAttr(child, "N", ""));
    else if (SameText(child->NodeName(), "File"))
      zFiles.push_back(std::make_unique<TFileInfo>(child));
  }
}

std::string TFolderInfo::Text() const {
  const TXMLDocumentPtr doc = XMLCreateDocument("root");
  WriteToXMLnode(doc->DocumentElement());
  return Base64Coder->Encode(doc->XML());
}

void TFolderInfo::SetText(std::string_view aValue) {
  const TXMLDocumentPtr doc = XMLCreateDocument("root");
  // LoadXML runs before ReadFromXMLnode clears anything, so text that fails to parse leaves the
  // catalogue as it was.
  doc->LoadXML(Base64Coder->Decode(aValue));
  ReadFromXMLnode(doc->DocumentElement());
}
