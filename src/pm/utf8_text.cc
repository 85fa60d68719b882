/*
 * Validates and quotes UTF-8 text through one decoder, utf8Length. The decoder reads one sequence
 * and refuses bad lead bytes, truncated sequences, bad continuation bytes, overlong forms,
 * surrogates and values above U+10FFFF. IsValidUtf8 walks the text with it and stops at the first
 * invalid sequence. QuoteText walks the same way but escapes an invalid byte and moves on by one
 * byte, so it always produces output.
 */
#include "pm/utf8_text.h"

#include <cstdio>

namespace zr::pm {
namespace {

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when invalid.
size_t utf8Length(std::string_view text, size_t i, char32_t& rune) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t len = 0;
  char32_t min = 0;
  // The lead byte's high bits give the length, and its low bits start the code point. min is the
  // smallest value that needs that length, so C0 80 decodes to 0, which is below 0x80, and is
  // refused as overlong.
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    rune = b0 & 0x1f;
    min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    rune = b0 & 0x0f;
    min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    rune = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; it is never read past the end.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    // Each continuation byte must be 10xxxxxx and adds six bits. E2 82 AC gives ((2 << 6 | 2) <<
    // 6) | 0x2C = 0x20AC.
    rune = (rune << 6) | (byte(i + k) & 0x3f);
  }
  if (rune < min || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return len;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  char32_t rune = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8Length(text, i, rune);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const size_t len = utf8Length(text, i, rune);
    // Only the first byte of an invalid sequence is escaped, and decoding resumes at the next
    // byte. A truncated E2 82 therefore becomes \xe2\x82.
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (rune) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (rune < 0x20 || rune == 0x7f) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(rune));
          out += buf;
        } else if (rune >= 0x80 && rune < 0xa0) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(rune));
          out += buf;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  return out + "\"";
}

}  // namespace zr::pm
