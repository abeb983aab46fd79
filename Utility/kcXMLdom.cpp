/*
 * Implements a small XML object model. TXMLDocument owns a tree of TXMLNode objects; LoadXML
 * replaces it with a tree built by TXMLParser, and XML writes it back through WriteTree. The
 * parser makes one pass over a normalised copy of the text, keeping a stack of open elements, and
 * tree teardown and serialisation also use explicit stacks instead of recursion. Nodes come only
 * from the document or the parser, which stamps each with its owner; AppendChild refuses nodes of
 * another document and enforces where each node type may stand. Entities other than the five
 * predefined ones and character references are refused.
 */
#include "kcXMLdom.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace {

// Tests code points, not bytes; digits, "-" and "." are excluded here, so they cannot start a
// name.
bool IsNameStart(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c) {
  return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

// Only these four count as XML white space; other controls do not.
bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsAllSpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return IsXMLSpace(c); });
}

bool IsCharData(const TXMLNode* aNode) {
  return aNode->NodeType() == TXMLNodeType::Text || aNode->NodeType() == TXMLNodeType::CData;
}

// Handles codes below 256 only: 9 gives "&#x9;", 0x1F gives "&#x1F;".
void AppendCharRef(std::string& aOut, unsigned aCode) {
  static const char kHex[] = "0123456789ABCDEF";
  aOut += "&#x";
  if (aCode >= 16) aOut += kHex[aCode >> 4];
  aOut += kHex[aCode & 15];
  aOut += ';';
}

void CheckName(std::string_view aName, const char* aWhat) {
  if (!IsXMLName(aName)) throw EXMLError("\"" + std::string(aName) + "\" is not a valid XML " + aWhat + " name");
}

// Markup characters become entities. In text a carriage return would be read
// back as a line feed and controls not at all; in an attribute value, where
// every blank other than the space is read back as a space, the quote and
// every control are escaped too.
std::string Escape(std::string_view aText, bool aAttribute) {
  // In text a tab or line feed stays literal while CR becomes "&#xD;". In an attribute "a\tb"
  // becomes "a&#x9;b" and a double quote becomes "&quot;". Other bytes, UTF-8 included, pass
  // unchanged.
  std::string out;
  out.reserve(aText.size());
  for (const char ch : aText) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (ch == '&')
      out += "&amp;";
    else if (ch == '<')
      out += "&lt;";
    else if (ch == '>')
      out += "&gt;";
    else if (aAttribute && ch == '"')
      out += "&quot;";
    else if (c < 0x20 && (aAttribute || (ch != '\t' && ch != '\n')))
      AppendCharRef(out, c);
    else
      out += ch;
  }
  return out;
}

}  // namespace

bool IsXMLName(std::string_view aName) {
  if (aName.empty()) return false;
  // DecodeUtf8At sets len to the byte length of the code point at i. The first code point must be
  // a name start and the rest name characters: "a:b" passes, "1a" fails.
  for (size_t i = 0, len = 0; i < aName.size(); i += len) {
    const char32_t c = DecodeUtf8At(aName, i, len);
    if (i == 0 ? !IsNameStart(c) : !IsNameChar(c)) return false;
  }
  return true;
}

std::string XMLEscapeText(std::string_view aText) { return Escape(aText, false); }

std::string XMLEscapeAttr(std::string_view aText) { return Escape(aText, true); }

// The message carries the position for display; reason, line and column are also kept separately.
EXMLParseError::EXMLParseError(const std::string& aReason, int aLine, int aColumn)
    : EXMLError("XML parse error at line " + std::to_string(aLine) + ", column " + std::to_string(aColumn) + ": " +
                aReason),
      zReason(aReason),
      zLine(aLine),
      zColumn(aColumn) {}

// ---------------------------------------------------------------------------
// TXMLNode

TXMLNode::TXMLNode(TXMLDocument* aOwner, TXMLNodeType aType, std::string aName, std::string aValue)
    : zOwner(aOwner), zType(aType), zName(std::move(aName)), zValue(std::move(aValue)) {}

TXMLNode::~TXMLNode() {
  // Tear the subtree down without recursion, however deep it is.
  std::vector<std::unique_ptr<TXMLNode>> pending = std::move(zChildren);
  while (!pending.empty()) {
    std::unique_ptr<TXMLNode> n = std::move(pending.back());
    pending.pop_back();
    for (auto& c : n->zChildren) pending.push_back(std::move(c));
    n->zChildren.clear();
  }
}

std::string_view TXMLNode::LocalName() const {
  const std::string_view n = zName;
  // Only the part after the first colon is kept: "ns:item" gives "item", and a name without a
  // colon is returned whole.
  const size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

void TXMLNode::SetNodeValue(std::string aValue) {
  // Elements, the document and declarations refuse a value; every other type accepts one.
  if (zType == TXMLNodeType::Element || zType == TXMLNodeType::Document || zType == TXMLNodeType::Declaration)
    throw EXMLError("Node \"" + zName + "\" has no value of its own");
  zValue = std::move(aValue);
}

TXMLNode* TXMLNode::FindElement(std::string_view aName) const {
  for (const auto& c : zChildren)
    if (c->IsElement() && (c->zName == aName || c->LocalName() == aName)) return c.get();
  return nullptr;
}

TXMLNode* TXMLNode::AppendChild(std::unique_ptr<TXMLNode> aChild) {
  // Checks run in order: null, owner, whether this node can hold children, and the child's type.
  // Then come the position rules: at document level no text and at most one element, and below it
  // no declaration or doctype.
  if (!aChild) throw EXMLError("No node to append");
  if (aChild->zOwner != zOwner) throw EXMLError("The node belongs to another document");
  if (zType != TXMLNodeType::Element && zType != TXMLNodeType::Document)
    throw EXMLError("Node \"" + zName + "\" cannot have children");
  const TXMLNodeType t = aChild->zType;
  if (t == TXMLNodeType::Document) throw EXMLError("A document node cannot be a child");
  if (zType == TXMLNodeType::Document) {
    if (t == TXMLNodeType::Text || t == TXMLNodeType::CData)
      throw EXMLError("Text is not allowed outside the root element");
    if (t == TXMLNodeType::Element &&
        std::any_of(zChildren.begin(), zChildren.end(), [](const auto& c) { return c->IsElement(); }))
      throw EXMLError("The document already has a root element");
  } else if (t == TXMLNodeType::Declaration || t == TXMLNodeType::DocType) {
    throw EXMLError("Node \"" + aChild->zName + "\" belongs at the top of the document");
  }
  aChild->zParent = this;
  zChildren.push_back(std::move(aChild));
  return zChildren.back().get();
}

TXMLNode* TXMLNode::AppendElement(std::string_view aName) { return AppendChild(zOwner->CreateElement(aName)); }

std::unique_ptr<TXMLNode> TXMLNode::RemoveChild(TXMLNode* aChild) {
  const auto it = std::find_if(zChildren.begin(), zChildren.end(), [&](const auto& c) { return c.get() == aChild; });
  // Only direct children are found. Ownership passes back to the caller with the parent link
  // cleared, so the node can be appended elsewhere in the same document.
  if (it == zChildren.end()) throw EXMLError("The node is not a child of \"" + zName + "\"");
  std::unique_ptr<TXMLNode> out = std::move(*it);
  zChildren.erase(it);
  out->zParent = nullptr;
  return out;
}

void TXMLNode::ClearChildren() {
  // The children are destroyed when this local goes out of scope. The clear leaves zChildren
  // certainly empty after the move.
  std::vector<std::unique_ptr<TXMLNode>> gone = std::move(zChildren);
  zChildren.clear();
}

// Exact, case-sensitive comparison of the full name, unlike FindElement, which also accepts local
// names.
std::pair<std::string, std::string>* TXMLNode::FindAttribute(std::string_view aName) {
  for (auto& a : zAttributes)
    if (a.first == aName) return &a;
  return nullptr;
}

const std::pair<std::string, std::string>* TXMLNode::FindAttribute(std::string_view aName) const {
  for (const auto& a : zAttributes)
    if (a.first == aName) return &a;
  return nullptr;
}

bool TXMLNode::HasAttribute(std::string_view aName) const { return FindAttribute(aName) != nullptr; }

std::string TXMLNode::Attribute(std::string_view aName) const {
  const auto* a = FindAttribute(aName);
  return a ? a->second : std::string();
}

void TXMLNode::SetAttribute(std::string_view aName, std::string aValue) {
  if (zType != TXMLNodeType::Element && zType != TXMLNodeType::Declaration)
    throw EXMLError("Node \"" + zName + "\" cannot have attributes");
  // An existing attribute is overwritten in place and keeps its position; only a new name is
  // validated and appended, so attributes keep the order in which they were first set.
  if (auto* a = FindAttribute(aName)) {
    a->second = std::move(aValue);
    return;
  }
  CheckName(aName, "attribute");
  zAttributes.emplace_back(std::string(aName), std::move(aValue));
}

bool TXMLNode::RemoveAttribute(std::string_view aName) {
  const auto it = std::find_if(zAttributes.begin(), zAttributes.end(), [&](const auto& a) { return a.first == aName; });
  if (it == zAttributes.end()) return false;
  zAttributes.erase(it);
  return true;
}

void TXMLNode::ClearAttributes() { zAttributes.clear(); }

void TXMLNode::CheckCanHoldText() const {
  // Comments and processing instructions may sit beside the text, but any element child makes the
  // text inaccessible.
  if (zType != TXMLNodeType::Element ||
      std::any_of(zChildren.begin(), zChildren.end(), [](const auto& c) { return c->IsElement(); }))
    throw EXMLError("Element \"" + zName + "\" does not contain a single text node");
}

std::string TXMLNode::Text() const {
  CheckCanHoldText();
  std::string out;
  // Joins every text and CDATA child in order, skipping the rest: text "a" and CDATA "b" give
  // "ab".
  for (const auto& c : zChildren)
    if (IsCharData(c.get())) out += c->zValue;
  return out;
}

void TXMLNode::SetText(std::string_view aText) {
  CheckCanHoldText();
  // Comments and processing instructions survive; an empty aText leaves no text child at all.
  std::erase_if(zChildren, [](const auto& c) { return IsCharData(c.get()); });
  if (!aText.empty()) AppendChild(zOwner->CreateTextNode(std::string(aText)));
}

// ---------------------------------------------------------------------------
// Parser: one pass over the text with an explicit stack of open elements.

class TXMLParser {
 public:
  TXMLParser(TXMLDocument* aDoc, std::string_view aText, bool aPreserveWhiteSpace)
      : zDoc(aDoc), zPreserve(aPreserveWhiteSpace) {
    // Normalising first means every error position refers to the normalised text, not the caller's
    // bytes.
    Normalise(aText);
  }

  std::unique_ptr<TXMLNode> Parse() {
    auto root = Make(TXMLNodeType::Document, "#document", "");
    bool seenRoot = false, seenDocType = false;
    while (true) {
      SkipSpace();
      if (AtEnd()) break;
      if (At("<?")) {
        root->zChildren.push_back(ParsePI());
      } else if (At("<!--")) {
        root->zChildren.push_back(ParseComment());
      } else if (At("<!DOCTYPE")) {
        // At most one doctype is allowed, and it must precede the root element.
        if (seenDocType || seenRoot) Fail("The document type declaration is misplaced", zPos);
        seenDocType = true;
        root->zChildren.push_back(ParseDocType());
      } else if (At("<![CDATA[")) {
        Fail("CDATA is not allowed outside the root element", zPos);
      } else if (At("<!")) {
        Fail("Unknown markup declaration", zPos);
      } else if (At("</")) {
        Fail("End tag without a start tag", zPos);
      } else if (At("<")) {
        if (seenRoot) Fail("Only one root element is allowed", zPos);
        seenRoot = true;
        root->zChildren.push_back(ParseElementTree());
      } else {
        Fail("Text is not allowed outside the root element", zPos);
      }
    }
    if (!seenRoot) Fail("The document has no root element", zPos);
    // Top-level nodes were pushed directly, so their parent links are set here once the document
    // node is final.
    for (auto& c : root->zChildren) c->zParent = root.get();
    return root;
  }

 private:
  TXMLDocument* zDoc;
  bool zPreserve;
  std::string zText;
  size_t zPos = 0;

  std::unique_ptr<TXMLNode> Make(TXMLNodeType aType, std::string aName, std::string aValue) {
    return std::unique_ptr<TXMLNode>(new TXMLNode(zDoc, aType, std::move(aName), std::move(aValue)));
  }

  // Drops a byte-order mark, turns CR LF and lone CR into LF, and rejects the
  // control characters XML does not allow.
  void Normalise(std::string_view aText) {
    // The byte-order mark is dropped before the scan, so a following "<?xml" still counts as the
    // very start.
    if (aText.starts_with("\xEF\xBB\xBF")) aText.remove_prefix(3);
    zText.reserve(aText.size());
    for (size_t i = 0; i < aText.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(aText[i]);
      // "a\r\nb\rc" becomes "a\nb\nc".
      if (c == '\r') {
        zText += '\n';
        if (i + 1 < aText.size() && aText[i + 1] == '\n') ++i;
      } else if (c < 0x20 && c != '\t' && c != '\n') {
        // The position reported is where the byte would have gone in zText.
        Fail("Invalid character (code " + std::to_string(c) + ")", zText.size());
      } else {
        zText += static_cast<char>(c);
      }
    }
  }

  [[noreturn]] void Fail(const std::string& aReason, size_t aPos) const {
    aPos = std::min(aPos, zText.size());
    int line = 1;
    size_t lineStart = 0;
    for (size_t i = 0; i < aPos; ++i)
      if (zText[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    int column = 1;
    for (size_t i = lineStart; i < aPos; ++i)
      if ((static_cast<unsigned char>(zText[i]) & 0xC0) != 0x80) ++column;
    throw EXMLParseError(aReason, line, column);
  }

  bool AtEnd() const { return zPos >= zText.size(); }
  bool At(std::string_view s) const { return std::string_view(zText).substr(zPos).starts_with(s); }
  void SkipSpace() {
    while (!AtEnd() && IsXMLSpace(zText[zPos])) ++zPos;
  }
  bool SkipSpaceRequired() {
    const size_t p = zPos;
    SkipSpace();
    // True when at least one space was consumed; callers use this where white space is mandatory.
    return zPos > p;
  }
  void Expect(std::string_view s, const char* aWhat) {
    if (!At(s)) Fail(std::string(aWhat) + " expected", zPos);
    zPos += s.size();
  }
  // Position of aEnd at or after zPos, or a parse error naming aWhat.
  size_t FindEnd(std::string_view aEnd, const char* aWhat, size_t aStart) const {
    // The search starts at zPos, but the error names aStart, so an unterminated construct is
    // reported where it opened.
    const size_t p = zText.find(aEnd, zPos);
    if (p == std::string::npos) Fail(std::string("Unterminated ") + aWhat, aStart);
    return p;
  }

  std::string ParseName() {
    const size_t start = zPos;
    size_t len = 0;
    if (AtEnd() || !IsNameStart(DecodeUtf8At(zText, zPos, len))) Fail("Name expected", zPos);
    zPos += len;
    while (!AtEnd() && IsNameChar(DecodeUtf8At(zText, zPos, len))) zPos += len;
    return zText.substr(start, zPos - start);
  }

  // Replaces references in zText[aFrom, aTo) and appends the result. In
  // attribute values literal tabs and line feeds become spaces.
  void AppendDecoded(std::string& aOut, size_t aFrom, size_t aTo, bool aAttribute) const {
    for (size_t i = aFrom; i < aTo; ++i) {
      const char c = zText[i];
      if (c != '&') {
        aOut += aAttribute && (c == '\t' || c == '\n') ? ' ' : c;
        continue;
      }
      // References are short: look for the ";" only a little way ahead.
      const size_t semi = std::string_view(zText).substr(0, std::min(aTo, i + 64)).find(';', i);
      if (semi == std::string::npos) Fail("Unterminated reference", i);
      const std::string_view name = std::string_view(zText).substr(i + 1, semi - i - 1);
      if (name.starts_with('#')) {
        AppendUtf8(aOut, CharRef(name, i));
      } else if (name == "lt") {
        aOut += '<';
      } else if (name == "gt") {
        aOut += '>';
      } else if (name == "amp") {
        aOut += '&';
      } else if (name == "quot") {
        aOut += '"';
      } else if (name == "apos") {
        aOut += '\'';
      } else {
        Fail("Undefined entity \"&" + std::string(name) + ";\"", i);
      }
      // The loop's increment then steps past the ";".
      i = semi;
    }
  }

  char32_t CharRef(std::string_view aRef, size_t aPos) const {
    // Only a lowercase "x" marks hex: "#x41" and "#65" both give 65, while "#X41" fails on the
    // "X". At most 8 digits keeps v within 32 bits. Zero, surrogates and values above 0x10FFFF are
    // refused.
    const bool hex = aRef.size() > 1 && aRef[1] == 'x';
    const std::string_view digits = aRef.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) Fail("Invalid character reference", aPos);
    uint32_t v = 0;
    for (const char d : digits) {
      int n;
      if (d >= '0' && d <= '9')
        n = d - '0';
      else if (hex && (d | 0x20) >= 'a' && (d | 0x20) <= 'f')
        n = (d | 0x20) - 'a' + 10;
      else
        Fail("Invalid character reference", aPos);
      v = v * (hex ? 16 : 10) + static_cast<uint32_t>(n);
    }
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) Fail("Invalid character reference", aPos);
    return v;
  }

  // Attributes up to (not including) the closing "/>", ">" or "?>".
  void ParseAttributes(TXMLNode& aNode, std::string_view aClose1, std::string_view aClose2) {
    std::unordered_set<std::string> seen;  // filled only for elements with many attributes
    auto duplicate = [&](const std::string& aName) {
      auto& list = aNode.zAttributes;
      // Below 16 attributes a linear scan is used. Beyond that the set is filled once from the
      // list and then grows by one insert per new name.
      if (list.size() < 16)
        return std::any_of(list.begin(), list.end(), [&](const auto& a) { return a.first == aName; });
      if (seen.empty())
        for (const auto& a : list) seen.insert(a.first);
      return !seen.insert(aName).second;
    };
    while (true) {
      // White space is required between attributes but not before the closing "/>" or ">".
      const bool spaced = SkipSpaceRequired();
      if (AtEnd()) Fail("Unterminated start tag", zPos);
      if (At(aClose1) || (!aClose2.empty() && At(aClose2))) return;
      if (!spaced) Fail("Whitespace expected before an attribute", zPos);
      const size_t namePos = zPos;
      std::string name = ParseName();
      SkipSpace();
      Expect("=", "\"=\"");
      SkipSpace();
      if (AtEnd() || (zText[zPos] != '"' && zText[zPos] != '\'')) Fail("Quoted attribute value expected", zPos);
      const char quote = zText[zPos++];
      const size_t end = zText.find(quote, zPos);
      if (end == std::string::npos) Fail("Unterminated attribute value", zPos - 1);
      // The "<" search covers only the quoted value, from zPos up to its closing quote.
      const size_t lt = std::string_view(zText).substr(0, end).find('<', zPos);
      if (lt != std::string::npos) Fail("\"<\" is not allowed in an attribute value", lt);
      std::string value;
      AppendDecoded(value, zPos, end, true);
      zPos = end + 1;
      // The duplicate check comes after the value is parsed but reports the name's position.
      if (duplicate(name)) Fail("Duplicate attribute \"" + name + "\"", namePos);
      aNode.zAttributes.emplace_back(std::move(name), std::move(value));
    }
  }

  // A node whose text runs from after its opening (aOpenLen characters) to aClose.
  std::unique_ptr<TXMLNode> ParseEnclosed(size_t aOpenLen, const char* aClose, const char* aWhat, TXMLNodeType aType,
                                          const char* aName) {
    const size_t start = zPos;
    // aOpenLen skips the opener, for example 4 for "<!--". The node's value is the raw text up to
    // the closer, and zPos ends just past the closer.
    zPos += aOpenLen;
    const size_t end = FindEnd(aClose, aWhat, start);
    auto n = Make(aType, aName, zText.substr(zPos, end - zPos));
    zPos = end + std::char_traits<char>::length(aClose);
    return n;
  }

  std::unique_ptr<TXMLNode> ParseComment() {
    return ParseEnclosed(4, "-->", "comment", TXMLNodeType::Comment, "#comment");
  }

  std::unique_ptr<TXMLNode> ParseCData() {
    return ParseEnclosed(9, "]]>", "CDATA section", TXMLNodeType::CData, "#cdata-section");
  }

  std::unique_ptr<TXMLNode> ParsePI() {
    const size_t start = zPos;
    zPos += 2;
    std::string target = ParseName();
    // The target is compared case-insensitively, so "XML" is a declaration too. It is accepted
    // only at offset 0, and its pseudo-attributes are parsed like an element's, up to "?>".
    if (SameText(target, "xml")) {
      if (start != 0) Fail("The XML declaration is only allowed at the very start", start);
      auto decl = Make(TXMLNodeType::Declaration, "xml", "");
      ParseAttributes(*decl, "?>", "");
      zPos += 2;
      return decl;
    }
    if (At("?>")) {
      zPos += 2;
      return Make(TXMLNodeType::ProcessingInstruction, std::move(target), "");
    }
    // The target and its data must be separated by white space; the data is kept raw up to "?>".
    if (!SkipSpaceRequired()) Fail("Whitespace expected after the processing instruction's target", zPos);
    const size_t end = FindEnd("?>", "processing instruction", start);
    auto n = Make(TXMLNodeType::ProcessingInstruction, std::move(target), zText.substr(zPos, end - zPos));
    zPos = end + 2;
    return n;
  }

  // Skips a quoted literal at zPos.
  void SkipQuoted(size_t aStart) {
    // zPos is on the opening quote, and the literal ends at the next quote of the same kind.
    const char q = zText[zPos];
    const size_t end = zText.find(q, zPos + 1);
    if (end == std::string::npos) Fail("Unterminated document type declaration", aStart);
    zPos = end + 1;
  }

  // The declaration is kept as text. Its internal subset may hold comments,
  // processing instructions and declarations, but no entity declarations:
  // entities are never expanded, so a document relying on them is refused.
  std::unique_ptr<TXMLNode> ParseDocType() {
    const size_t start = zPos;
    zPos += 9;
    if (!SkipSpaceRequired()) Fail("Whitespace expected after DOCTYPE", zPos);
    const size_t valueStart = zPos;
    std::string name = ParseName();
    while (true) {
      if (AtEnd()) Fail("Unterminated document type declaration", start);
      const char c = zText[zPos];
      if (c == '>') break;
      if (c == '"' || c == '\'') {
        SkipQuoted(start);
      } else if (c == '[') {
        ++zPos;
        SkipInternalSubset(start);
      } else {
        ++zPos;
      }
    }
    // The value runs from the name to just before ">", trimmed at the right: "<!DOCTYPE html >"
    // gives name "html" and value "html".
    std::string value = TrimRight(std::string_view(zText).substr(valueStart, zPos - valueStart));
    ++zPos;
    return Make(TXMLNodeType::DocType, std::move(name), std::move(value));
  }

  void SkipInternalSubset(size_t aStart) {
    while (true) {
      SkipSpace();
      if (AtEnd()) Fail("Unterminated document type declaration", aStart);
      if (At("]")) {
        ++zPos;
        return;
      }
      if (At("<!--")) {
        const size_t s = zPos;
        zPos = FindEnd("-->", "comment", s) + 3;
      } else if (At("<?")) {
        const size_t s = zPos;
        zPos = FindEnd("?>", "processing instruction", s) + 2;
      } else if (At("<!ENTITY")) {
        Fail("Entity declarations are not supported", zPos);
      } else if (At("<!")) {
        zPos += 2;
        while (true) {
          if (AtEnd()) Fail("Unterminated markup declaration", aStart);
          const char c = zText[zPos];
          if (c == '>') break;
          if (c == '"' || c == '\'')
            SkipQuoted(aStart);
          else
            ++zPos;
        }
        ++zPos;
      } else if (At("%")) {
        // A parameter entity reference is stepped over without expansion.
        const size_t semi = zText.find(';', zPos);
        if (semi == std::string::npos) Fail("Unterminated reference", zPos);
        zPos = semi + 1;
      } else {
        Fail("Invalid content in the document type declaration", zPos);
      }
    }
  }

  // Parses "<name ...>" with its attributes; aEmpty tells whether it closed with "/>".
  std::unique_ptr<TXMLNode> ParseStartTag(bool& aEmpty) {
    // zPos is on the "<"; ParseAttributes stops at either "/>" or ">".
    ++zPos;
    auto e = Make(TXMLNodeType::Element, ParseName(), "");
    ParseAttributes(*e, "/>", ">");
    aEmpty = At("/>");
    zPos += aEmpty ? 2 : 1;
    return e;
  }

  // The root element and everything inside it.
  std::unique_ptr<TXMLNode> ParseElementTree() {
    bool empty = false;
    auto top = ParseStartTag(empty);
    // A self-closing root needs no stack.
    if (empty) return top;
    std::vector<TXMLNode*> open{top.get()};
    // New nodes always go to the innermost open element and get their parent link here.
    auto add = [&](std::unique_ptr<TXMLNode> n) {
      n->zParent = open.back();
      open.back()->zChildren.push_back(std::move(n));
      return open.back()->zChildren.back().get();
    };
    while (!open.empty()) {
      if (AtEnd()) Fail("Element \"" + open.back()->zName + "\" is not closed", zPos);
      if (zText[zPos] != '<') {
        // A text run extends to the next "<" or to the end of the text.
        const size_t lt = std::min(zText.find('<', zPos), zText.size());
        // White-space-only runs are dropped unless white space is preserved; other runs keep their
        // surrounding spaces.
        if (zPreserve || !IsAllSpace(std::string_view(zText).substr(zPos, lt - zPos))) {
          std::string text;
          AppendDecoded(text, zPos, lt, false);
          add(Make(TXMLNodeType::Text, "#text", std::move(text)));
        }
        zPos = lt;
      } else if (At("</")) {
        const size_t tagPos = zPos;
        zPos += 2;
        const std::string name = ParseName();
        SkipSpace();
        Expect(">", "\">\"");
        // End tags must repeat the start tag's name exactly, with letter case respected.
        if (name != open.back()->zName)
          Fail("End tag \"" + name + "\" does not match the start tag \"" + open.back()->zName + "\"", tagPos);
        open.pop_back();
      } else if (At("<!--")) {
        add(ParseComment());
      } else if (At("<![CDATA[")) {
        add(ParseCData());
      } else if (At("<?")) {
        add(ParsePI());
      } else if (At("<!")) {
        Fail("Markup declarations are only allowed in the document type declaration", zPos);
      } else {
        const size_t tagPos = zPos;
        auto child = ParseStartTag(empty);
        TXMLNode* e = add(std::move(child));
        if (!empty) {
          // open.size() is the current depth including the root. Only non-empty elements are
          // pushed, so self-closing ones never hit the limit.
          if (open.size() >= TXMLDocument::kMaxDepth)
            Fail("Elements are nested deeper than " + std::to_string(TXMLDocument::kMaxDepth) + " levels", tagPos);
          open.push_back(e);
        }
      }
    }
    return top;
  }
};

// ---------------------------------------------------------------------------
// Serialiser: also without recursion.

namespace {

void WriteAttributes(std::string& aOut, const TXMLNode& aNode) {
  for (size_t i = 0; i < aNode.AttributeCount(); ++i) {
    // Every value is escaped for attributes and written in double quotes, whichever quote it was
    // read with.
    const auto& [name, value] = aNode.AttributeAt(i);
    aOut += ' ';
    aOut += name;
    aOut += "=\"";
    aOut += XMLEscapeAttr(value);
    aOut += '"';
  }
}

void WriteLeaf(std::string& aOut, const TXMLNode& aNode, bool aPreserveWhiteSpace) {
  const std::string& v = aNode.NodeValue();
  switch (aNode.NodeType()) {
    case TXMLNodeType::Text:
      // With white space not preserved, the parser would drop a space-only run, so "  " is written
      // as "&#x20;&#x20;".
      if (!aPreserveWhiteSpace && !v.empty() && IsAllSpace(v)) {
        // Written as references, so that reading the text back keeps it.
        for (const char c : v) AppendCharRef(aOut, static_cast<unsigned char>(c));
      } else {
        aOut += XMLEscapeText(v);
      }
      break;
    case TXMLNodeType::CData:
      aOut += "<![CDATA[";
      // Each "]]>" is split across two sections: "a]]>b" becomes "<![CDATA[a]]]]><![CDATA[>b]]>".
      aOut += StringReplaceAll(v, "]]>", "]]]]><![CDATA[>");
      aOut += "]]>";
      break;
    case TXMLNodeType::Comment:
      // "--" cannot stand in a comment, nor "-" at its end.
      aOut += "<!--";
      for (size_t i = 0; i < v.size(); ++i) {
        // "a--b" becomes "a- -b", and a value ending "a-" is written "a- ".
        if (v[i] == '-' && i > 0 && v[i - 1] == '-') aOut += ' ';
        aOut += v[i];
      }
      if (v.ends_with('-')) aOut += ' ';
      aOut += "-->";
      break;
    case TXMLNodeType::ProcessingInstruction:
      aOut += "<?" + aNode.NodeName();
      // "a?>b" is written "a? >b", so the data cannot end the instruction early.
      if (!v.empty()) aOut += " " + StringReplaceAll(v, "?>", "? >");
      aOut += "?>";
      break;
    case TXMLNodeType::Declaration:
      aOut += "<?xml";
      WriteAttributes(aOut, aNode);
      aOut += "?>";
      break;
    case TXMLNodeType::DocType:
      aOut += "<!DOCTYPE " + v + ">";
      break;
    default:
      break;
  }
}

void WriteIndent(std::string& aOut, size_t aLevel) {
  aOut += '\n';
  aOut.append(aLevel * 2, ' ');
}

void WriteTree(std::string& aOut, const TXMLNode& aTop, bool aIndent, bool aPreserveWhiteSpace) {
  // Each frame holds an open element, the index of its next child, and whether its children are
  // indented.
  struct TFrame {
    const TXMLNode* Node;
    size_t Next;
    bool Indent;
  };
  auto open = [&](std::vector<TFrame>& aStack, const TXMLNode& n) {
    if (!n.IsElement()) {
      WriteLeaf(aOut, n, aPreserveWhiteSpace);
      return;
    }
    aOut += '<';
    aOut += n.NodeName();
    WriteAttributes(aOut, n);
    if (!n.HasChildNodes()) {
      aOut += "/>";
      return;
    }
    aOut += '>';
    const bool holdsText = std::any_of(n.Children().begin(), n.Children().end(), IsCharData);
    // An element with any text or CDATA child is never indented, so added white space cannot
    // change its text.
    aStack.push_back({&n, 0, aIndent && !holdsText});
  };
  std::vector<TFrame> stack;
  open(stack, aTop);
  while (!stack.empty()) {
    TFrame& f = stack.back();
    if (f.Next < f.Node->ChildCount()) {
      const TXMLNode& child = *f.Node->ChildAt(f.Next++);
      // Indentation equals stack depth: children of the top element get two spaces.
      if (f.Indent) WriteIndent(aOut, stack.size());
      open(stack, child);  // may invalidate f
    } else {
      // The closing tag sits one level shallower than the children.
      if (f.Indent) WriteIndent(aOut, stack.size() - 1);
      aOut += "</";
      aOut += f.Node->NodeName();
      aOut += '>';
      stack.pop_back();
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TXMLDocument

TXMLDocument::TXMLDocument() : zNode(new TXMLNode(this, TXMLNodeType::Document, "#document", "")) {}

TXMLDocument::~TXMLDocument() = default;

void TXMLDocument::LoadXML(std::string_view aText) {
  // The new tree replaces zNode only after Parse returns, so a parse error leaves the old tree
  // unchanged.
  TXMLParser parser(this, aText, zPreserveWhiteSpace);
  zNode = parser.Parse();
}

std::string TXMLDocument::XML() const {
  std::string out;
  bool first = true;
  for (const TXMLNode* n : zNode->Children()) {
    // Top-level nodes are separated by a line feed only when indenting.
    if (!first && zAutoIndent) out += '\n';
    first = false;
    WriteTree(out, *n, zAutoIndent, zPreserveWhiteSpace);
  }
  return out;
}

TXMLNode* TXMLDocument::DocumentElement() const {
  for (TXMLNode* n : zNode->Children())
    if (n->IsElement()) return n;
  return nullptr;
}

// The document node itself stays; only its children go.
void TXMLDocument::Clear() { zNode->ClearChildren(); }

std::unique_ptr<TXMLNode> TXMLDocument::CreateElement(std::string_view aName) {
  // Only element names are validated; text, CDATA and comment content is accepted as given and
  // made safe when written.
  CheckName(aName, "element");
  return std::unique_ptr<TXMLNode>(new TXMLNode(this, TXMLNodeType::Element, std::string(aName), ""));
}

std::unique_ptr<TXMLNode> TXMLDocument::CreateTextNode(std::string aText) {
  return std::unique_ptr<TXMLNode>(new TXMLNode(this, TXMLNodeType::Text, "#text", std::move(aText)));
}

std::unique_ptr<TXMLNode> TXMLDocument::CreateCDataSection(std::string aText) {
  return std::unique_ptr<TXMLNode>(new TXMLNode(this, TXMLNodeType::CData, "#cdata-section", std::move(aText)));
}

std::unique_ptr<TXMLNode> TXMLDocument::CreateComment(std::string aText) {
  return std::unique_ptr<TXMLNode>(new TXMLNode(this, TXMLNodeType::Comment, "#comment", std::move(aText)));
}

std::unique_ptr<TXMLNode> TXMLDocument::CreateProcessingInstruction(std::string_view aTarget, std::string aData) {
  CheckName(aTarget, "processing instruction");
  // The "xml" check ignores letter case, matching the parser's treatment of the declaration.
  if (SameText(aTarget, "xml")) throw EXMLError("\"xml\" is reserved for the XML declaration");
  return std::unique_ptr<TXMLNode>(
      new TXMLNode(this, TXMLNodeType::ProcessingInstruction, std::string(aTarget), std::move(aData)));
}
