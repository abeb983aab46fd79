#pragma once
// A small XML document object model: parse a whole document, edit its
// elements, attributes and texts, serialise it again. It expands no entities
// beyond the predefined five and character references, limits the nesting
// depth, and reports malformed input as EXMLParseError with line and column.

#include <cstddef>
#include <memory>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kcTools.h"

// Any misuse of the model: invalid names, an element text that is not text.
class EXMLError : public EKCError {
 public:
  using EKCError::EKCError;
};

// Malformed input; Line() and Column() (1-based, column in characters) say where.
class EXMLParseError : public EXMLError {
 public:
  EXMLParseError(const std::string& aReason, int aLine, int aColumn);
  int Line() const { return zLine; }
  int Column() const { return zColumn; }
  const std::string& Reason() const { return zReason; }

 private:
  std::string zReason;
  int zLine;
  int zColumn;
};

enum class TXMLNodeType { Document, Element, Text, CData, Comment, ProcessingInstruction, Declaration, DocType };

class TXMLDocument;

// One node of a document. Nodes are owned by their parent (or, while detached,
// by whoever holds the unique_ptr); a node pointer stays valid until the node
// is removed or the document's content is replaced.
class TXMLNode {
 public:
  ~TXMLNode();
  TXMLNode(const TXMLNode&) = delete;
  TXMLNode& operator=(const TXMLNode&) = delete;

  TXMLNodeType NodeType() const { return zType; }
  bool IsElement() const { return zType == TXMLNodeType::Element; }
  // Element name, processing-instruction target, "xml" for the declaration,
  // the document type's name, or "#text", "#cdata-section", "#comment", "#document".
  const std::string& NodeName() const { return zName; }
  // The name without a namespace prefix.
  std::string_view LocalName() const;
  // The text of a text, CDATA, comment, processing-instruction or document-type node.
  const std::string& NodeValue() const { return zValue; }
  void SetNodeValue(std::string aValue);

  TXMLDocument* OwnerDocument() const { return zOwner; }
  TXMLNode* ParentNode() const { return zParent; }

  // Children, in document order.
  size_t ChildCount() const { return zChildren.size(); }
  bool HasChildNodes() const { return !zChildren.empty(); }
  TXMLNode* ChildAt(size_t aIndex) const { return zChildren.at(aIndex).get(); }
  class TChildRange;
  TChildRange Children() const;
  // The first child element named exactly aName (or whose local name is aName).
  TXMLNode* FindElement(std::string_view aName) const;

  // Takes a detached node of the same document; returns it. Element and
  // document nodes take children; the document takes one element at most.
  TXMLNode* AppendChild(std::unique_ptr<TXMLNode> aChild);
  // Appends a new child element; EXMLError when the name is not a valid XML name.
  TXMLNode* AppendElement(std::string_view aName);
  std::unique_ptr<TXMLNode> RemoveChild(TXMLNode* aChild);
  void ClearChildren();

  // Attributes of an element (and the pseudo-attributes of a declaration), in order.
  size_t AttributeCount() const { return zAttributes.size(); }
  const std::pair<std::string, std::string>& AttributeAt(size_t aIndex) const { return zAttributes.at(aIndex); }
  bool HasAttribute(std::string_view aName) const;
  // The attribute's value, or the empty text when it is missing.
  std::string Attribute(std::string_view aName) const;
  // Sets or adds the attribute; EXMLError when the name is not a valid XML name.
  void SetAttribute(std::string_view aName, std::string aValue);
  bool RemoveAttribute(std::string_view aName);
  void ClearAttributes();

  // The element's text: the concatenated text and CDATA children (comments
  // and processing instructions are skipped). EXMLError "Element "%s" does not
  // contain a single text node" when the element holds elements.
  std::string Text() const;
  // Replaces the element's text and CDATA children by one text node (none for
  // the empty text); the same error when the element holds elements.
  void SetText(std::string_view aText);

 private:
  friend class TXMLDocument;
  friend class TXMLParser;
  TXMLNode(TXMLDocument* aOwner, TXMLNodeType aType, std::string aName, std::string aValue);
  void CheckCanHoldText() const;
  std::pair<std::string, std::string>* FindAttribute(std::string_view aName);
  const std::pair<std::string, std::string>* FindAttribute(std::string_view aName) const;

  TXMLDocument* zOwner;
  TXMLNode* zParent = nullptr;
  TXMLNodeType zType;
  std::string zName;
  std::string zValue;
  std::vector<std::pair<std::string, std::string>> zAttributes;
  std::vector<std::unique_ptr<TXMLNode>> zChildren;
};

// The children of a node as TXMLNode pointers, for range-for loops.
class TXMLNode::TChildRange {
 public:
  using TBase = std::vector<std::unique_ptr<TXMLNode>>::const_iterator;
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TXMLNode*;
    using difference_type = std::ptrdiff_t;
    using pointer = TXMLNode* const*;
    using reference = TXMLNode*;
    iterator() = default;
    explicit iterator(TBase aIt) : zIt(aIt) {}
    TXMLNode* operator*() const { return zIt->get(); }
    iterator& operator++() {
      ++zIt;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++zIt;
      return old;
    }
    bool operator==(const iterator& aOther) const { return zIt == aOther.zIt; }

   private:
    TBase zIt{};
  };
  TChildRange(TBase aBegin, TBase aEnd) : zBegin(aBegin), zEnd(aEnd) {}
  iterator begin() const { return iterator(zBegin); }
  iterator end() const { return iterator(zEnd); }

 private:
  TBase zBegin, zEnd;
};

inline TXMLNode::TChildRange TXMLNode::Children() const { return TChildRange(zChildren.begin(), zChildren.end()); }

// A whole document. Its options survive LoadXML, which replaces the content.
class TXMLDocument {
 public:
  // Elements nested deeper than this are rejected by the parser.
  static constexpr size_t kMaxDepth = 1000;

  TXMLDocument();
  ~TXMLDocument();
  TXMLDocument(const TXMLDocument&) = delete;
  TXMLDocument& operator=(const TXMLDocument&) = delete;

  // Parses a whole document (UTF-8, an optional byte-order mark) and replaces
  // the content with it. On EXMLParseError the content stays as it was.
  void LoadXML(std::string_view aText);
  // The document as XML text, lines ended by a line feed, no final line feed.
  std::string XML() const;

  // The document node: the parent of the declaration, comments and root element.
  TXMLNode* Node() const { return zNode.get(); }
  // The root element, or nullptr.
  TXMLNode* DocumentElement() const;
  // Removes every node, the root element included.
  void Clear();

  std::unique_ptr<TXMLNode> CreateElement(std::string_view aName);
  std::unique_ptr<TXMLNode> CreateTextNode(std::string aText);
  std::unique_ptr<TXMLNode> CreateCDataSection(std::string aText);
  std::unique_ptr<TXMLNode> CreateComment(std::string aText);
  std::unique_ptr<TXMLNode> CreateProcessingInstruction(std::string_view aTarget, std::string aData);

  // Serialise with one element per line, nested elements indented by two
  // blanks per level (elements holding text are written as they are).
  bool AutoIndent() const { return zAutoIndent; }
  void SetAutoIndent(bool aValue) { zAutoIndent = aValue; }
  // Keep text nodes made only of blanks and line breaks when parsing.
  bool PreserveWhiteSpace() const { return zPreserveWhiteSpace; }
  void SetPreserveWhiteSpace(bool aValue) { zPreserveWhiteSpace = aValue; }

 private:
  std::unique_ptr<TXMLNode> zNode;
  bool zAutoIndent = false;
  bool zPreserveWhiteSpace = false;
};

using TXMLDocumentPtr = std::shared_ptr<TXMLDocument>;

// True for a valid XML name (element, attribute or processing-instruction target).
bool IsXMLName(std::string_view aName);
// The text escaped for element content and for a double-quoted attribute value.
std::string XMLEscapeText(std::string_view aText);
std::string XMLEscapeAttr(std::string_view aText);
