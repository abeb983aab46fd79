/*
 * Keeps values and attributes in one XML document. KeyNode finds or creates the element chain of a
 * key path. Values are child elements of that element and attributes sit on it. Every writer first
 * checks that the name and value can be stored, then stamps the root attribute "changed". A list
 * is stored as one text through CFGJoinList and CFGSplitList. AsText and SetAsText give a
 * hexadecimal form of the document. LoadFromFile and Save read and write a file in the ANSI code
 * page, optionally scrambled behind "~"; characters the target cannot hold become character
 * references, and the result is test-parsed before it is written.
 */
#include "kcCFG.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "kcCrypto.h"
#include "kcFileIO.h"
#include "kcSystemClock.h"
#include "kcXMLutils.h"

namespace {

// The list separator, character code 30.
constexpr char kListSeparator = '\x1E';

// The current UTC as the store records it: the process clock's reading.
TDateTime NowUTC() { return Clock ? Clock->UTC() : LocalWallClock(); }

// Readers compare against "1", so any other stored text reads as false.
std::string BoolText(bool aValue) { return aValue ? "1" : "0"; }

float TextToSingle(const std::string& aText, float aDefault) {
  double v = 0;
  // A number beyond the float range falls back to the default instead of becoming infinity.
  if (!TryStrToFloat(aText, v) || std::fabs(v) > FLT_MAX) return aDefault;
  return static_cast<float>(v);
}

TDateTime TextToDateTime(const std::string& aText, TDateTime aDefault) { return StrToFloatDef(aText, aDefault); }

std::string SingleText(float aValue) { return FloatToStr(static_cast<double>(aValue)); }

// Writes the characters of aText that fail aKeep as XML character references.
// Inside element text and attribute values, where the store keeps its data,
// a reference reads back as the character itself.
template <typename TKeep>
std::string ReferenceCharacters(const std::string& aText, TKeep aKeep) {
  if (IsAscii(aText)) return aText;
  std::string out;
  char buf[16];
  for (const char32_t c : Utf8ToU32(aText)) {
    // ASCII is always kept, so markup characters are never turned into references. With a keep
    // test of c < 0x100, U+20AC becomes "&#x20AC;".
    if (c < 0x80 || aKeep(c)) {
      AppendUtf8(out, c);
    } else {
      // Uppercase hexadecimal digits without leading zeros.
      std::snprintf(buf, sizeof buf, "&#x%X;", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// True when the system's ANSI code page holds the character.
bool AnsiHolds(char32_t aCode, std::unordered_map<char32_t, bool>& aCache) {
  const auto it = aCache.find(aCode);
  if (it != aCache.end()) return it->second;
  std::string s;
  AppendUtf8(s, aCode);
  // A character counts as held when the round trip through ANSI gives it back unchanged; a
  // character the code page replaces fails this test. The result is cached in the caller's map.
  const bool holds = AnsiToUtf8(Utf8ToAnsi(s)) == s;
  aCache.emplace(aCode, holds);
  return holds;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // OR-ing with 0x20 folds 'A'..'F' onto 'a'..'f'; any other character gives -1.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// A list item that must be quoted: it holds a quote or the separator, or it
// is the first or last item and would lose blanks (or itself) to trimming.
bool NeedsQuotes(const std::string& aItem, bool aFirst, bool aLast) {
  if (aItem.find('"') != std::string::npos || aItem.find(kListSeparator) != std::string::npos) return true;
  // Blanks inside a middle item survive the join, so a middle item needs quotes only for a quote
  // or the separator.
  if (!aFirst && !aLast) return false;
  // An empty first or last item is quoted. Example: the list of one empty item joins to "" (two
  // quotes); the empty text would split back to no items at all.
  if (aItem.empty()) return true;
  // Codes up to 32 (space and the control characters) count as blanks.
  return (aFirst && static_cast<unsigned char>(aItem.front()) <= 32) ||
         (aLast && static_cast<unsigned char>(aItem.back()) <= 32);
}

// Element and attribute names go into the file, AsText and the scrambled
// form as they are (a character reference is no part of a name): beyond
// ASCII only characters below U+0100 that the code page holds.
void CheckStorableName(const std::string& aName) {
  if (IsAscii(aName)) return;
  std::unordered_map<char32_t, bool> cache;
  // The cache lives only for this call; U+0100 and above are refused without asking the code page.
  for (const char32_t c : Utf8ToU32(aName))
    if (c >= 0x80 && (c >= 0x100 || !AnsiHolds(c, cache)))
      throw EKCBadRequest("The name \"" + aName + "\" holds characters a configuration file cannot keep in a name");
}

// U+0000 has no form in an XML document, not even a character reference.
void CheckStorableValue(const std::string& aValue) {
  // Only embedded U+0000 is refused here; names are checked separately.
  if (aValue.find('\0') != std::string::npos)
    throw EKCBadRequest("A configuration value cannot hold the character U+0000");
}

}  // namespace

// Example: the items "a", " b" and c"d join to a RS " b" RS "c""d" (RS stands for the separator
// here). " b" is a middle item, so its leading blank needs no quotes.
std::string CFGJoinList(const TCFGList& aItems) {
  std::string out;
  for (size_t i = 0; i < aItems.size(); ++i) {
    if (i) out += kListSeparator;
    const std::string& item = aItems[i];
    if (NeedsQuotes(item, i == 0, i + 1 == aItems.size()))
      out += '"' + StringReplaceAll(item, "\"", "\"\"") + '"';
    else
      out += item;
  }
  return out;
}

// Empty text gives an empty list. A quote with no closing quote takes the rest of the text,
// separators included, into the item. Text after a closing quote and before the next separator is
// appended to the same item.
TCFGList CFGSplitList(std::string_view aText) {
  TCFGList items;
  const size_t n = aText.size();
  size_t p = 0;
  while (p < n) {
    std::string item;
    if (aText[p] == '"') {
      // Up to the closing quote; doubled quotes are one.
      for (++p; p < n; ++p) {
        if (aText[p] == '"') {
          if (p + 1 < n && aText[p + 1] == '"') {
            item += '"';
            ++p;
            continue;
          }
          ++p;
          break;
        }
        item += aText[p];
      }
    }
    // Unquoted text, or what follows a closing quote, runs to the separator.
    size_t end = aText.find(kListSeparator, p);
    if (end == std::string_view::npos) end = n;
    item.append(aText.substr(p, end - p));
    p = end;
    items.push_back(std::move(item));
    if (p < n) {
      ++p;
      // Example: "a" followed by RS gives the items "a" and "". Without this step the loop would
      // end and drop the trailing empty item. A leading separator already gives an empty first
      // item through the path above.
      if (p == n) items.emplace_back();  // a separator at the very end adds an empty item
    }
  }
  return items;
}

TCFG::TCFG() : zXML(XMLCreateDocument("root")) {}

TCFG::~TCFG() = default;

TXMLNode* TCFG::Root() const {
  TXMLNode* root = zXML->DocumentElement();
  // Recreates the root when the document has no element, for example after Clear.
  if (!root) root = zXML->Node()->AppendElement("root");
  return root;
}

void TCFG::MarkChanged() { Root()->SetAttribute("changed", FloatToStr(NowUTC())); }

TXMLNode* TCFG::KeyNode(const std::string& aKey) {
  TXMLNode* node = Root();
  const std::string key = StringReplaceAll(aKey, "\\", "/");
  size_t start = 0;
  while (start <= key.size()) {
    size_t slash = key.find('/', start);
    if (slash == std::string::npos) slash = key.size();
    const std::string segment = Trim(std::string_view(key).substr(start, slash - start));
    if (!segment.empty()) {
      TXMLNode* child = node->FindElement(segment);
      // A name is checked only when its element must be created; finding an existing element needs
      // no check.
      if (!child) CheckStorableName(segment);
      node = child ? child : node->AppendElement(segment);
    }
    start = slash + 1;
  }
  return node;
}

// ---- values ----

std::string TCFG::GetValue(const std::string& aKey, const std::string& aName, const std::string& aDefault) {
  TXMLNode* node = KeyNode(aKey);
  const std::string text = XMLGetChild(node, aName, "");
  // A stored empty text counts as missing. The default is returned and, with AutoSave, written
  // without stamping "changed".
  if (!text.empty()) return text;
  if (zAutoSave) {
    CheckStorableName(aName);
    CheckStorableValue(aDefault);
    XMLSetChild(node, aName, aDefault);
  }
  return aDefault;
}

std::string TCFG::GetValue(const std::string& aKey, const std::string& aName, const char* aDefault) {
  return GetValue(aKey, aName, std::string(aDefault ? aDefault : ""));
}

int32_t TCFG::GetValue(const std::string& aKey, const std::string& aName, int32_t aDefault) {
  // The default goes through the text form; stored text that is not an integer gives aDefault.
  return StrToIntDef(GetValue(aKey, aName, std::to_string(aDefault)), aDefault);
}

bool TCFG::GetValue(const std::string& aKey, const std::string& aName, bool aDefault) {
  // Any stored text except "1" gives false, even when aDefault is true.
  return GetValue(aKey, aName, BoolText(aDefault)) == "1";
}

float TCFG::GetValue(const std::string& aKey, const std::string& aName, float aDefault) {
  return TextToSingle(GetValue(aKey, aName, SingleText(aDefault)), aDefault);
}

TDateTime TCFG::GetValue(const std::string& aKey, const std::string& aName, TDateTime aDefault) {
  return TextToDateTime(GetValue(aKey, aName, FloatToStr(aDefault)), aDefault);
}

void TCFG::SetValue(const std::string& aKey, const std::string& aName, const std::string& aValue) {
  // Both checks run before KeyNode, so a bad name or value throws before the key path is walked.
  CheckStorableName(aName);
  CheckStorableValue(aValue);
  XMLSetChild(KeyNode(aKey), aName, aValue);
  // Stamped on every call, even when the stored value is the same.
  MarkChanged();
}

void TCFG::SetValue(const std::string& aKey, const std::string& aName, const char* aValue) {
  SetValue(aKey, aName, std::string(aValue ? aValue : ""));
}

void TCFG::SetValue(const std::string& aKey, const std::string& aName, int32_t aValue) {
  SetValue(aKey, aName, std::to_string(aValue));
}

void TCFG::SetValue(const std::string& aKey, const std::string& aName, bool aValue) {
  SetValue(aKey, aName, BoolText(aValue));
}

void TCFG::SetValue(const std::string& aKey, const std::string& aName, float aValue) {
  SetValue(aKey, aName, SingleText(aValue));
}

void TCFG::SetValue(const std::string& aKey, const std::string& aName, TDateTime aValue) {
  SetValue(aKey, aName, FloatToStr(aValue));
}

void TCFG::SetValue(const std::string& aKey, const std::string& aName, const TCFGList& aValue) {
  SetValue(aKey, aName, CFGJoinList(aValue));
}

void TCFG::EnsureValue(const std::string& aKey, const std::string& aName, const std::string& aValue) {
  CheckStorableName(aName);
  CheckStorableValue(aValue);
  TXMLNode* node = KeyNode(aKey);
  // A stored value of blanks only counts as empty and gets replaced. An empty aValue never writes,
  // but the checks above still run and can throw.
  if (!Trim(XMLGetChild(node, aName, "")).empty() || aValue.empty()) return;
  XMLSetChild(node, aName, aValue);
  MarkChanged();
}

void TCFG::EnsureValue(const std::string& aKey, const std::string& aName, const char* aValue) {
  EnsureValue(aKey, aName, std::string(aValue ? aValue : ""));
}

void TCFG::EnsureValue(const std::string& aKey, const std::string& aName, int32_t aValue) {
  EnsureValue(aKey, aName, std::to_string(aValue));
}

void TCFG::EnsureValue(const std::string& aKey, const std::string& aName, float aValue) {
  EnsureValue(aKey, aName, SingleText(aValue));
}

void TCFG::EnsureValue(const std::string& aKey, const std::string& aName, TDateTime aValue) {
  EnsureValue(aKey, aName, FloatToStr(aValue));
}

void TCFG::EnsureValue(const std::string& aKey, const std::string& aName, bool aValue) {
  EnsureValue(aKey, aName, BoolText(aValue));
}

void TCFG::EnsureValue(const std::string& aKey, const std::string& aName, const TCFGList& aValue) {
  TXMLNode* node = KeyNode(aKey);
  for (const std::string& item : aValue) {
    const std::string t = Trim(item);
    // Items are trimmed and blank ones skipped here, while the joined text below keeps them
    // exactly as given. These elements are added even when the joined value is not written.
    if (!t.empty()) node->AppendElement("string")->SetText(t);
  }
  EnsureValue(aKey, aName, CFGJoinList(aValue));
}

void TCFG::GetList(const std::string& aKey, const std::string& aName, TCFGList& aSL) {
  // A missing value gives an empty list; with AutoSave an empty child is also written.
  aSL = CFGSplitList(GetValue(aKey, aName, std::string()));
}

// ---- attributes ----

std::string TCFG::GetAttr(const std::string& aKey, const std::string& aName, const std::string& aDefault) {
  TXMLNode* node = KeyNode(aKey);
  // SetAttr walks the key path again, reaches this same element and stamps "changed", so the read
  // below finds the default.
  if (zForce && !node->HasAttribute(aName)) SetAttr(aKey, aName, aDefault);
  return node->HasAttribute(aName) ? XMLGetAttr(node, aName, aDefault) : std::string();
}

std::string TCFG::GetAttr(const std::string& aKey, const std::string& aName, const char* aDefault) {
  return GetAttr(aKey, aName, std::string(aDefault ? aDefault : ""));
}

int32_t TCFG::GetAttr(const std::string& aKey, const std::string& aName, int32_t aDefault) {
  return StrToIntDef(GetAttr(aKey, aName, std::to_string(aDefault)), aDefault);
}

bool TCFG::GetAttr(const std::string& aKey, const std::string& aName, bool aDefault) {
  return GetAttr(aKey, aName, BoolText(aDefault)) == "1";
}

float TCFG::GetAttr(const std::string& aKey, const std::string& aName, float aDefault) {
  return TextToSingle(GetAttr(aKey, aName, SingleText(aDefault)), aDefault);
}

TDateTime TCFG::GetAttr(const std::string& aKey, const std::string& aName, TDateTime aDefault) {
  return TextToDateTime(GetAttr(aKey, aName, FloatToStr(aDefault)), aDefault);
}

TCFGList TCFG::GetAttr(const std::string& aKey, const std::string& aName) {
  // With ForceDefault a missing attribute is written as empty text, and an empty list comes back.
  return CFGSplitList(GetAttr(aKey, aName, std::string()));
}

void TCFG::SetAttr(const std::string& aKey, const std::string& aName, const std::string& aValue) {
  CheckStorableName(aName);
  CheckStorableValue(aValue);
  XMLSetAttr(KeyNode(aKey), aName, aValue);
  MarkChanged();
}

void TCFG::SetAttr(const std::string& aKey, const std::string& aName, const char* aValue) {
  SetAttr(aKey, aName, std::string(aValue ? aValue : ""));
}

void TCFG::SetAttr(const std::string& aKey, const std::string& aName, int32_t aValue) {
  SetAttr(aKey, aName, std::to_string(aValue));
}

void TCFG::SetAttr(const std::string& aKey, const std::string& aName, bool aValue) {
  SetAttr(aKey, aName, BoolText(aValue));
}

void TCFG::SetAttr(const std::string& aKey, const std::string& aName, float aValue) {
  SetAttr(aKey, aName, SingleText(aValue));
}

void TCFG::SetAttr(const std::string& aKey, const std::string& aName, TDateTime aValue) {
  SetAttr(aKey, aName, FloatToStr(aValue));
}

void TCFG::SetAttr(const std::string& aKey, const std::string& aName, const TCFGList& aValue) {
  SetAttr(aKey, aName, CFGJoinList(aValue));
}

void TCFG::EnsureAttr(const std::string& aKey, const std::string& aName, const std::string& aValue) {
  CheckStorableName(aName);
  CheckStorableValue(aValue);
  TXMLNode* node = KeyNode(aKey);
  // An attribute that is present is kept, even when its value is empty.
  if (node->HasAttribute(aName)) return;
  XMLSetAttr(node, aName, aValue);
  MarkChanged();
}

void TCFG::EnsureAttr(const std::string& aKey, const std::string& aName, const char* aValue) {
  EnsureAttr(aKey, aName, std::string(aValue ? aValue : ""));
}

void TCFG::EnsureAttr(const std::string& aKey, const std::string& aName, int32_t aValue) {
  EnsureAttr(aKey, aName, std::to_string(aValue));
}

void TCFG::EnsureAttr(const std::string& aKey, const std::string& aName, float aValue) {
  EnsureAttr(aKey, aName, SingleText(aValue));
}

void TCFG::EnsureAttr(const std::string& aKey, const std::string& aName, TDateTime aValue) {
  EnsureAttr(aKey, aName, FloatToStr(aValue));
}

void TCFG::EnsureAttr(const std::string& aKey, const std::string& aName, bool aValue) {
  EnsureAttr(aKey, aName, BoolText(aValue));
}

void TCFG::EnsureAttr(const std::string& aKey, const std::string& aName, const TCFGList& aValue) {
  EnsureAttr(aKey, aName, CFGJoinList(aValue));
}

// ---- text and file forms ----

std::string TCFG::XML() const { return zXML->XML(); }

void TCFG::SetXML(const std::string& aText) {
  if (Trim(aText).empty()) {
    zXML->Clear();
    zXML->Node()->AppendElement("root");
  } else {
    // If LoadXML throws, MarkChanged is not reached.
    zXML->LoadXML(aText);
  }
  MarkChanged();
}

std::string TCFG::AsText() const {
  static const char kHex[] = "0123456789ABCDEF";
  // Everything at U+0100 or above becomes a reference, so every remaining code fits two hex
  // digits. Example: "<r/>" gives "3C722F3E".
  const std::string text = ReferenceCharacters(XML(), [](char32_t c) { return c < 0x100; });
  std::string out;
  out.reserve(text.size() * 2);
  for (const char32_t c : Utf8ToU32(text)) {
    out += kHex[(c >> 4) & 15];
    out += kHex[c & 15];
  }
  return out;
}

void TCFG::SetAsText(const std::string& aText) {
  if (aText.size() % 2 != 0) {
    SetXML("");
    return;
  }
  std::string text;
  for (size_t i = 0; i < aText.size(); i += 2) {
    const int hi = HexDigit(aText[i]), lo = HexDigit(aText[i + 1]);
    // Each pair gives a code from U+0000 to U+00FF, appended as UTF-8, so the output of AsText
    // decodes back to the same text.
    AppendUtf8(text, hi < 0 || lo < 0 ? 0 : static_cast<char32_t>(hi * 16 + lo));
  }
  SetXML(text);
}

TDateTime TCFG::UTC() const {
  TXMLNode* root = Root();
  if (!root->HasAttribute("UTC")) return LocalWallClock();
  std::string text;
  XMLReadAttr(root, "UTC", text);
  // Text that does not parse gives 0.
  return StrToFloatDef(text, 0);
}

int64_t TCFG::Changed() const { return XMLGetAttrInt64(Root(), "changed", 0); }

void TCFG::LoadFromFile(const std::string& aCFGname) {
  TXMLNode* root = Root();
  // Attributes and children are cleared before the read, so a missing file leaves an empty root.
  root->ClearAttributes();
  root->ClearChildren();
  std::string bytes;
  if (!LoadFileBytes(aCFGname, bytes)) return;
  zFileName = aCFGname;
  std::string text = AnsiToUtf8(bytes);
  // The file bytes are converted from ANSI before the "~" test, and the rest of the text is
  // unscrambled before parsing.
  if (text.starts_with('~')) text = UnscrambleText(std::string_view(text).substr(1));
  zXML->LoadXML(text);
}

void TCFG::Save(bool aEncrypt) {
  std::string text;
  const std::string xml = XML();
  text.reserve(xml.size() + xml.size() / 16 + 2);
  for (const char c : xml) {
    // Each LF becomes CR LF; the reserve above leaves room for about one line end per 16
    // characters.
    if (c == '\n') text += '\r';
    text += c;
  }
  text += "\r\n";
  // What reached the document another way (SetXML, a node of KeyNode) is
  // checked as the file will hold it: a file that would not load is never
  // written.
  const auto checkLoads = [](const std::string& aText) {
    try {
      // Parses into a throwaway document, so the live document is never touched by the test.
      XMLCreateDocument("root")->LoadXML(aText);
    } catch (const EKCError& e) {
      throw EKCError(std::string("The configuration cannot be saved in a form that loads again: ") + e.what());
    }
  };
  if (aEncrypt) {
    // Characters beyond what the key can express would be scrambled as "?".
    const char32_t limit = static_cast<char32_t>(16 * CryptoKey.size());
    const std::string plain = ReferenceCharacters(text, [&](char32_t c) { return c < limit; });
    checkLoads(plain);
    const std::string scrambled = ScrambleText(plain);
    if (scrambled.empty()) throw EKCError("The configuration cannot be scrambled: no usable key");
    text = "~" + scrambled;
  } else {
    std::unordered_map<char32_t, bool> cache;
    text = ReferenceCharacters(text, [&](char32_t c) { return AnsiHolds(c, cache); });
    // The test parses what LoadFromFile would read back: the text after the round trip through
    // ANSI.
    checkLoads(AnsiToUtf8(Utf8ToAnsi(text)));
  }
  SaveFileAtomic(zFileName, Utf8ToAnsi(text));
}

void TCFG::SaveAs(const std::string& aCFGname, bool aEncrypt) {
  // The new name stays set even if Save throws.
  zFileName = aCFGname;
  Save(aEncrypt);
}
