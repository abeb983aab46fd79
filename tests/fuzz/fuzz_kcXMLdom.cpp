// Any input either parses, serialises and parses again to the same text, or
// fails with EXMLParseError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kcXMLdom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string_view text(reinterpret_cast<const char*>(aData), aSize);
  TXMLDocument doc;
  try {
    doc.LoadXML(text);
  } catch (const EXMLParseError&) {
    return 0;
  }
  for (const bool indent : {false, true}) {
    doc.SetAutoIndent(indent);
    const std::string once = doc.XML();
    TXMLDocument again;
    again.SetAutoIndent(indent);
    again.LoadXML(once);  // a parse error here escapes and is reported
    if (again.XML() != once) std::abort();
  }
  return 0;
}
