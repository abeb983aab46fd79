#pragma once
// TFolderInfo: a one-level inventory of a folder (the files that match a
// mask, with size, last-write time and build version, and the names of the
// matching sub-folders); TFileInfo: one file's entry.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kcTools.h"

class TXMLNode;

enum TFolderSortOrder { fsoNone, fsoName, fsoSize, fsoVer, fsoDateTime };

class TFileInfo {
 public:
  // Describes the file at aFileName; Name() is the file's name without folder.
  explicit TFileInfo(const std::string& aFileName);
  TFileInfo(bool aExists, std::string aName, std::string aVer, int64_t aSize, TDateTime aDT);
  // An entry read from a "File" element.
  explicit TFileInfo(TXMLNode* aNode);

  // The attributes E (exists), N (name), T (time), S (size), V (version).
  void WriteToXMLnode(TXMLNode* aNode) const;
  void ReadFromXMLnode(TXMLNode* aNode);

  bool Exists() const { return zExists; }
  const std::string& Name() const { return zName; }
  const std::string& Ver() const { return zVer; }
  int64_t Size() const { return zSize; }
  TDateTime DT() const { return zDT; }

 private:
  friend class TFolderInfo;
  bool zExists = false;
  std::string zName;
  std::string zVer;
  int64_t zSize = 0;
  TDateTime zDT = 0;
};

class TFolderInfo {
 public:
  TFolderInfo() = default;
  TFolderInfo(const TFolderInfo&) = delete;
  TFolderInfo& operator=(const TFolderInfo&) = delete;

  void Clear();

  // The mask ("*" any run, "?" one character, letter case ignored); "*.*"
  // at first. Takes effect at the next listing.
  const std::string& FileSpec() const { return zSpec; }
  void SetFileSpec(std::string aSpec) { zSpec = std::move(aSpec); }

  // The listed folder; empty when the last listing found no such folder.
  const std::string& Folder() const { return zFolder; }
  // Lists aFolder, one level: matching files and sub-folders in the order the
  // file system gives them; names beginning with "." are skipped.
  void SetFolder(const std::string& aFolder);

  int FileCount() const { return static_cast<int>(zFiles.size()); }
  int FolderCount() const { return static_cast<int>(zFolders.size()); }
  // The entry at aIndex, owned by the catalogue; null when out of range.
  const TFileInfo* Files(int aIndex) const;
  // Folder, separator, name; empty when out of range.
  std::string FileNames(int aIndex) const;
  std::string Folders(int aIndex) const;
  std::string FolderNames(int aIndex) const;

  void AddFile(bool aExists, std::string aName, std::string aVer, int64_t aSize, TDateTime aDT);
  void AddFolder(std::string aName);

  // Entry names compare without regard to letter case.
  bool Exists(std::string_view aName) const;
  int FileIndex(std::string_view aName) const;

  // Ascending by the key; names and versions by character code.
  void Sort(TFolderSortOrder aFSO);

  // Node form: attributes "Files" and "Folders" (the counts), then a "Folder"
  // element (attribute N) per sub-folder and a "File" element per entry.
  // Writing first removes the node's attributes and children. Reading takes
  // the folder from attribute "P" and replaces the whole content.
  void WriteToXMLnode(TXMLNode* aNode) const;
  void ReadFromXMLnode(TXMLNode* aNode);

  // The whole catalogue as Base64 of an XML document with root "root".
  // SetText raises the XML parser's error for text that is no such document.
  std::string Text() const;
  void SetText(std::string_view aValue);

 private:
  std::string zFolder;
  std::string zSpec = "*.*";
  std::vector<std::unique_ptr<TFileInfo>> zFiles;
  std::vector<std::string> zFolders;
};

// The names of the files in aFolder (one level) that match aMask: the same
// names in the same order as TFolderInfo::SetFolder lists, read from the
// folder's entries alone (no size, time or version of each file).
std::vector<std::string> FolderFileNames(const std::string& aFolder, std::string_view aMask);

// True when aName matches aMask: "*" any run, "?" one character, letter case
// ignored; "*.*" matches every name, a mask ending in ".*" also the name
// without extension, and one ending in "." names without extension.
bool MatchesMask(std::string_view aName, std::string_view aMask);
// Letter-case-blind equality beyond ASCII (Latin, Greek, Cyrillic letters).
bool SameFileName(std::string_view a, std::string_view b);
