#pragma once
// TCFG: named values kept in one XML document, addressed by a key path (a
// chain of elements below the root, "/" or "\" between the names) and a name
// (a child element of the key: a value; or an attribute of the key). Saved as
// a file, plain or scrambled.

#include <cstdint>
#include <string>
#include <vector>

#include "kcTools.h"
#include "kcXMLdom.h"

using TCFGList = std::vector<std::string>;

// List form of the store: items joined with the character of code 30, an item
// holding a double quote or that character enclosed in double quotes (inner
// quotes doubled), a list of one empty item as two double quotes. Items that
// would lose blanks to the trimming of stored texts are quoted as well.
std::string CFGJoinList(const TCFGList& aItems);
TCFGList CFGSplitList(std::string_view aText);

class TCFG {
 public:
  TCFG();
  ~TCFG();
  TCFG(const TCFG&) = delete;
  TCFG& operator=(const TCFG&) = delete;

  // Empties the root, then reads the file (plain, or scrambled when its first
  // character is "~"). A missing file is no error and leaves FileName as it was.
  void LoadFromFile(const std::string& aCFGname);
  // Writes the document to FileName (CR LF line ends, the system's ANSI code
  // page), scrambled behind a "~" with aEncrypt; the file is replaced in one step.
  void Save(bool aEncrypt = false);
  void SaveAs(const std::string& aCFGname, bool aEncrypt = false);

  // The element of a key path, created as needed; the root for an empty path.
  TXMLNode* KeyNode(const std::string& aKey);

  // Values: child elements of the key element.
  std::string GetValue(const std::string& aKey, const std::string& aName, const std::string& aDefault);
  std::string GetValue(const std::string& aKey, const std::string& aName, const char* aDefault);
  int32_t GetValue(const std::string& aKey, const std::string& aName, int32_t aDefault);
  bool GetValue(const std::string& aKey, const std::string& aName, bool aDefault);
  float GetValue(const std::string& aKey, const std::string& aName, float aDefault);
  TDateTime GetValue(const std::string& aKey, const std::string& aName, TDateTime aDefault);

  void SetValue(const std::string& aKey, const std::string& aName, const std::string& aValue);
  void SetValue(const std::string& aKey, const std::string& aName, const char* aValue);
  void SetValue(const std::string& aKey, const std::string& aName, int32_t aValue);
  void SetValue(const std::string& aKey, const std::string& aName, bool aValue);
  void SetValue(const std::string& aKey, const std::string& aName, float aValue);
  void SetValue(const std::string& aKey, const std::string& aName, TDateTime aValue);
  void SetValue(const std::string& aKey, const std::string& aName, const TCFGList& aValue);

  // Writes the value only when the stored one is empty and aValue is not.
  void EnsureValue(const std::string& aKey, const std::string& aName, const std::string& aValue);
  void EnsureValue(const std::string& aKey, const std::string& aName, const char* aValue);
  void EnsureValue(const std::string& aKey, const std::string& aName, int32_t aValue);
  void EnsureValue(const std::string& aKey, const std::string& aName, float aValue);
  void EnsureValue(const std::string& aKey, const std::string& aName, TDateTime aValue);
  void EnsureValue(const std::string& aKey, const std::string& aName, bool aValue);
  // Also appends, on every call, one "string" element per non-blank item.
  void EnsureValue(const std::string& aKey, const std::string& aName, const TCFGList& aValue);

  // Attributes of the key element. With ForceDefault a missing attribute is
  // first written with the default; without it a missing attribute reads as
  // the empty text (so the typed members give their default, Boolean false).
  std::string GetAttr(const std::string& aKey, const std::string& aName, const std::string& aDefault);
  std::string GetAttr(const std::string& aKey, const std::string& aName, const char* aDefault);
  int32_t GetAttr(const std::string& aKey, const std::string& aName, int32_t aDefault);
  bool GetAttr(const std::string& aKey, const std::string& aName, bool aDefault);
  float GetAttr(const std::string& aKey, const std::string& aName, float aDefault);
  TDateTime GetAttr(const std::string& aKey, const std::string& aName, TDateTime aDefault);
  TCFGList GetAttr(const std::string& aKey, const std::string& aName);

  void SetAttr(const std::string& aKey, const std::string& aName, const std::string& aValue);
  void SetAttr(const std::string& aKey, const std::string& aName, const char* aValue);
  void SetAttr(const std::string& aKey, const std::string& aName, int32_t aValue);
  void SetAttr(const std::string& aKey, const std::string& aName, bool aValue);
  void SetAttr(const std::string& aKey, const std::string& aName, float aValue);
  void SetAttr(const std::string& aKey, const std::string& aName, TDateTime aValue);
  void SetAttr(const std::string& aKey, const std::string& aName, const TCFGList& aValue);

  // Writes the attribute only when it is missing (also with an empty value).
  void EnsureAttr(const std::string& aKey, const std::string& aName, const std::string& aValue);
  void EnsureAttr(const std::string& aKey, const std::string& aName, const char* aValue);
  void EnsureAttr(const std::string& aKey, const std::string& aName, int32_t aValue);
  void EnsureAttr(const std::string& aKey, const std::string& aName, float aValue);
  void EnsureAttr(const std::string& aKey, const std::string& aName, TDateTime aValue);
  void EnsureAttr(const std::string& aKey, const std::string& aName, bool aValue);
  void EnsureAttr(const std::string& aKey, const std::string& aName, const TCFGList& aValue);

  // Replaces the items of aSL by those of the value in list form.
  void GetList(const std::string& aKey, const std::string& aName, TCFGList& aSL);

  // The document as XML text. Setting parses the text as the whole new
  // document (the empty text gives an empty "root"); on a parse error the
  // document stays as it was.
  std::string XML() const;
  void SetXML(const std::string& aText);
  // The XML text as hexadecimal character codes, two digits each; characters
  // above code 255 go as character references ("&#x20AC;").
  std::string AsText() const;
  // Odd length: as SetXML(""). Else every pair is one character (0 when not hexadecimal).
  void SetAsText(const std::string& aText);

  // Root attribute "UTC" as a day count (0 when it does not parse); without
  // it, the current local date-time.
  TDateTime UTC() const;
  // Root attribute "changed" as a whole number; 0 when missing or not whole.
  int64_t Changed() const;

  bool ForceDefault() const { return zForce; }
  void SetForceDefault(bool aValue) { zForce = aValue; }
  bool AutoSave() const { return zAutoSave; }
  void SetAutoSave(bool aValue) { zAutoSave = aValue; }
  const std::string& FileName() const { return zFileName; }

  TXMLDocument& Document() const { return *zXML; }
  TXMLNode* Root() const;

 private:
  // Root attribute "changed" := the current UTC as a day count.
  void MarkChanged();

  TXMLDocumentPtr zXML;
  bool zAutoSave = false;
  bool zForce = true;
  std::string zFileName;
};
