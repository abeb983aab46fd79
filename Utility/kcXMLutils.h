#pragma once
// Reading and writing element texts and attributes of XML documents. Every
// stored text is escaped with HTMLEncode, every read and write holds the
// process-wide XMLLock, and every write stamps the document's root element
// with the time of the change (attribute "changed").

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "kcTools.h"
#include "kcXMLdom.h"

// Many readers or one writer, shared by all documents; owned by TStartup.
extern std::shared_mutex* XMLLock;

// Mask of the float attribute texts.
inline constexpr const char* kcXMLFloatMask = "########0.0###########";

// A new document with one root element (trimmed name; "root" when empty),
// laid out one element per line when serialised.
TXMLDocumentPtr XMLCreateDocument(const std::string& aRootName);

// The first child element whose name equals aName without regard to letter
// case; with aCreate a missing one is appended. Null node -> null.
TXMLNode* XMLFindChild(TXMLNode* aNode, const std::string& aName, bool aCreate);

// False for a null node or a missing attribute (aText empty); else the decoded value.
bool XMLReadAttr(TXMLNode* aNode, const std::string& aName, std::string& aText);
// False only for a null node (aText untouched). The decoded text of the child
// when it has one, else aDefault. EXMLError when the child holds elements.
bool XMLReadChild(TXMLNode* aNode, const std::string& aName, const std::string& aDefault, std::string& aText);

// The trimmed text, or aDefault.
std::string XMLGetAttr(TXMLNode* aNode, const std::string& aName, const std::string& aDefault);
std::string XMLGetChild(TXMLNode* aNode, const std::string& aName, const std::string& aDefault);
// Typed reads never fail: a text that does not convert gives the default.
int32_t XMLGetAttrInt(TXMLNode* aNode, const std::string& aName, int32_t aDefault);
int64_t XMLGetAttrInt64(TXMLNode* aNode, const std::string& aName, int64_t aDefault);
double XMLGetAttrFloat(TXMLNode* aNode, const std::string& aName, double aDefault);
// "1"/"true" is true, "0"/"false" is false (blanks and letter case ignored).
bool XMLGetAttrBool(TXMLNode* aNode, const std::string& aName, bool aDefault);

// Stamps the root, then sets the attribute to the escaped text.
void XMLWriteAttr(TXMLNode* aNode, const std::string& aName, const std::string& aText);
// Stamps the root, then sets the text of the first child named exactly aName
// (appended when missing) and returns that child. EXMLError when the child
// holds elements.
TXMLNode* XMLWriteChild(TXMLNode* aNode, const std::string& aName, const std::string& aText);

// As the Write functions, with the text trimmed or converted.
void XMLSetAttr(TXMLNode* aNode, const std::string& aName, const std::string& aText);
TXMLNode* XMLSetChild(TXMLNode* aNode, const std::string& aName, const std::string& aText);
void XMLSetAttrInt(TXMLNode* aNode, const std::string& aName, int32_t aValue);
void XMLSetAttrInt64(TXMLNode* aNode, const std::string& aName, int64_t aValue);
void XMLSetAttrFloat(TXMLNode* aNode, const std::string& aName, double aValue);
void XMLSetAttrBool(TXMLNode* aNode, const std::string& aName, bool aValue);

// The change stamp for a local date-time: whole seconds since 1899-12-30 00:00.
std::string XMLChangeStamp(TDateTime aLocal);
