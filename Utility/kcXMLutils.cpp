/*
 * Wraps the XML document model in typed read and write helpers for attributes and child-element
 * texts. The read and write helpers lock XMLLock, which must be set before they run: readers take
 * it shared, writers exclusively. Reads HTML-decode and trim the text, then convert it, falling
 * back to the caller's default when the node or value is missing. Writes HTML-encode the text and
 * first stamp the root element's "changed" attribute. The typed setters all go through
 * XMLWriteAttr; the getters go through XMLReadAttr or XMLReadChild.
 */
#include "kcXMLutils.h"

#include <cmath>
#include <mutex>

std::shared_mutex* XMLLock = nullptr;

namespace {

std::shared_mutex& TheLock() {
  if (!XMLLock) AssertFailure("XMLLock is not created", "kcXMLutils", __LINE__);
  return *XMLLock;
}

TXMLNode* CheckNode(TXMLNode* aNode) {
  if (!aNode) throw EXMLError("No XML node to write to");
  return aNode;
}

// Sets the root's "changed" attribute to the current local time.
void StampChange(TXMLNode* aNode) {
  if (TXMLNode* root = aNode->OwnerDocument()->DocumentElement())
    root->SetAttribute("changed", XMLChangeStamp(LocalWallClock()));
}

}  // namespace

std::string XMLChangeStamp(TDateTime aLocal) {
  // Through whole milliseconds, so that 09:30:00 does not come out as 09:29:59.
  const int64_t ms = std::llround(aLocal * 86400000.0);
  // Whole seconds, cut toward zero: 0.5 days gives 43200000 ms, hence "43200".
  const int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms) / 1000);
  return std::to_string(seconds);
}

TXMLDocumentPtr XMLCreateDocument(const std::string& aRootName) {
  std::string name = Trim(aRootName);
  // A blank or all-whitespace name falls back to "root".
  if (name.empty()) name = "root";
  auto doc = std::make_shared<TXMLDocument>();
  doc->SetAutoIndent(true);
  doc->Node()->AppendElement(name);
  return doc;
}

TXMLNode* XMLFindChild(TXMLNode* aNode, const std::string& aName, bool aCreate) {
  if (!aNode) return nullptr;
  // Names are compared with SameText, whereas XMLWriteChild finds its child with FindElement, so
  // the two lookups can pick different elements.
  for (TXMLNode* c : aNode->Children())
    if (c->IsElement() && SameText(c->NodeName(), aName)) return c;
  // AppendElement throws EXMLError when the name is not a valid XML name.
  return aCreate ? aNode->AppendElement(aName) : nullptr;
}

bool XMLReadAttr(TXMLNode* aNode, const std::string& aName, std::string& aText) {
  std::shared_lock lock(TheLock());
  // Cleared first, so a false return always leaves aText empty.
  aText.clear();
  if (!aNode || !aNode->HasAttribute(aName)) return false;
  aText = HTMLDecode(aNode->Attribute(aName));
  return true;
}

bool XMLReadChild(TXMLNode* aNode, const std::string& aName, const std::string& aDefault, std::string& aText) {
  std::shared_lock lock(TheLock());
  if (!aNode) return false;
  // aCreate is false because a shared lock must not change the tree.
  const TXMLNode* child = XMLFindChild(aNode, aName, false);
  std::string text;
  // Text() throws EXMLError when the child holds elements.
  if (child) text = child->Text();
  // Returns true whenever the node exists, so XMLGetChild trims the default too; with a null node
  // the default comes back untrimmed.
  aText = text.empty() ? aDefault : HTMLDecode(text);
  return true;
}

std::string XMLGetAttr(TXMLNode* aNode, const std::string& aName, const std::string& aDefault) {
  std::string text;
  return XMLReadAttr(aNode, aName, text) ? Trim(text) : aDefault;
}

std::string XMLGetChild(TXMLNode* aNode, const std::string& aName, const std::string& aDefault) {
  std::string text;
  return XMLReadChild(aNode, aName, aDefault, text) ? Trim(text) : aDefault;
}

int32_t XMLGetAttrInt(TXMLNode* aNode, const std::string& aName, int32_t aDefault) {
  std::string text;
  return XMLReadAttr(aNode, aName, text) ? StrToIntDef(text, aDefault) : aDefault;
}

int64_t XMLGetAttrInt64(TXMLNode* aNode, const std::string& aName, int64_t aDefault) {
  std::string text;
  return XMLReadAttr(aNode, aName, text) ? StrToInt64Def(text, aDefault) : aDefault;
}

double XMLGetAttrFloat(TXMLNode* aNode, const std::string& aName, double aDefault) {
  std::string text;
  return XMLReadAttr(aNode, aName, text) ? StrToFloatDef(text, aDefault) : aDefault;
}

bool XMLGetAttrBool(TXMLNode* aNode, const std::string& aName, bool aDefault) {
  std::string text;
  if (!XMLReadAttr(aNode, aName, text)) return aDefault;
  // "TRUE" reads as true; any other word, such as "yes", gives the default.
  text = LowerCase(Trim(text));
  if (text == "1" || text == "true") return true;
  if (text == "0" || text == "false") return false;
  return aDefault;
}

void XMLWriteAttr(TXMLNode* aNode, const std::string& aName, const std::string& aText) {
  std::unique_lock lock(TheLock());
  // CheckNode throws on a null node before anything changes; the stamp is written before the
  // value, so it stays when SetAttribute rejects the name.
  StampChange(CheckNode(aNode));
  // An invalid name is not swallowed: the caller must learn that nothing was stored.
  aNode->SetAttribute(aName, HTMLEncode(aText));
}

TXMLNode* XMLWriteChild(TXMLNode* aNode, const std::string& aName, const std::string& aText) {
  std::unique_lock lock(TheLock());
  StampChange(CheckNode(aNode));
  TXMLNode* child = aNode->FindElement(aName);
  if (!child) child = aNode->AppendElement(aName);
  // SetText throws EXMLError when the found child holds elements.
  child->SetText(HTMLEncode(aText));
  return child;
}

void XMLSetAttr(TXMLNode* aNode, const std::string& aName, const std::string& aText) {
  XMLWriteAttr(aNode, aName, Trim(aText));
}

TXMLNode* XMLSetChild(TXMLNode* aNode, const std::string& aName, const std::string& aText) {
  return XMLWriteChild(aNode, aName, Trim(aText));
}

void XMLSetAttrInt(TXMLNode* aNode, const std::string& aName, int32_t aValue) {
  XMLWriteAttr(aNode, aName, std::to_string(aValue));
}

void XMLSetAttrInt64(TXMLNode* aNode, const std::string& aName, int64_t aValue) {
  XMLWriteAttr(aNode, aName, std::to_string(aValue));
}

void XMLSetAttrFloat(TXMLNode* aNode, const std::string& aName, double aValue) {
  XMLWriteAttr(aNode, aName, FormatFloat(kcXMLFloatMask, aValue));
}

void XMLSetAttrBool(TXMLNode* aNode, const std::string& aName, bool aValue) {
  // Written as "1"/"0", which XMLGetAttrBool reads back.
  XMLWriteAttr(aNode, aName, aValue ? "1" : "0");
}
