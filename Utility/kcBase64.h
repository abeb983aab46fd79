#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" fill) for bytes and texts. The
// encoder breaks its output with CR LF after every 76 characters; the decoder
// skips every character outside the alphabet. Holds no state, so one object
// serves all threads.

#include <iosfwd>
#include <string>
#include <string_view>

class TBase64 {
 public:
  // Bytes (or the UTF-8 bytes of a text) to Base64 text.
  std::string Encode(std::string_view aBytes) const;
  // Base64 text to bytes, as they are.
  std::string DecodeBytes(std::string_view aText) const;
  // Base64 text to a text: the decoded bytes read as UTF-8, or as UTF-16
  // little/big endian when they start with that byte-order mark (a mark is
  // dropped). Invalid sequences become U+FFFD.
  std::string Decode(std::string_view aText) const;

  // Stream forms. The input is read from position 0 to its end; the output
  // is written at its current position and then set back to position 0. A
  // stream is never shortened: bytes behind the new content stay.
  void Encode(std::istream& aIn, std::ostream& aOut) const;
  std::string Encode(std::istream& aIn) const;
  // Writes from position 0 of aOut.
  void Encode(std::string_view aBytes, std::ostream& aOut) const;
  void Decode(std::istream& aIn, std::ostream& aOut) const;
  // The decoded bytes of the stream read as text (see Decode above).
  std::string Decode(std::istream& aIn) const;
  // Writes the decoded bytes from position 0 of aOut.
  void Decode(std::string_view aText, std::ostream& aOut) const;
};

// Bytes to text as Decode reads them: UTF-8, or UTF-16 chosen by a byte-order mark.
std::string BytesToText(std::string_view aBytes);

// The process-wide coder, owned by TStartup.
extern TBase64* Base64Coder;
