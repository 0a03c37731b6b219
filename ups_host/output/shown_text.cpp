#include "ups_host/output/shown_text.h"

#include <cstdio>

namespace ups_host {
namespace {

void AppendByteEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
}

// The code point of a well-formed sequence of `length` bytes at `s`.
char32_t CodePoint(const unsigned char* s, std::size_t length) {
  if (length == 1) return s[0];
  char32_t cp = s[0] & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (s[i] & 0x3f);
  return cp;
}

// Characters that break a line or reorder the text around them, where they
// could make a line read as another.
bool BreaksOrReorders(char32_t cp) {
  return cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f || cp == 0x061c;
}

}  // namespace

std::size_t Utf8SequenceAt(const std::string& text, std::size_t at) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const std::size_t left = text.size() - at;
  if (left == 0) return 0;
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    if (c == 0xe0) low = 0xa0;   // no overlong form
    if (c == 0xed) high = 0x9f;  // no surrogate
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;  // no more than U+10FFFF
  } else {
    return 0;
  }
  if (left < length) return 0;
  if (s[1] < low || s[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (s[i] < 0x80 || s[i] > 0xbf) return 0;
  }
  return length;
}

std::string EscapeText(const std::string& bytes, EscapeForm form) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (form == EscapeForm::kQuotedBytes) {
      if (c == '\\' || c == '"') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c >= 0x20 && c < 0x7f) {
        out.push_back(static_cast<char>(c));
      } else {
        AppendByteEscape(out, c);
      }
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceAt(bytes, i);
    if (length == 0) {  // not UTF-8: the byte, escaped
      AppendByteEscape(out, c);
      ++i;
      continue;
    }
    const char32_t cp = CodePoint(reinterpret_cast<const unsigned char*>(bytes.data()) + i, length);
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) {
      // A control character; a C1 one as the two bytes that carry it.
      for (std::size_t k = 0; k < length; ++k) {
        AppendByteEscape(out, static_cast<unsigned char>(bytes[i + k]));
      }
    } else if (BreaksOrReorders(cp)) {
      char text[16];
      std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(cp));
      out += text;
    } else {
      out.append(bytes, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace ups_host
