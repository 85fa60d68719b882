/*
 * Escapes text for XML character data and CSV fields by appending to a caller's string, leaving
 * the input untouched.
 */
#include "report/escape.h"

namespace zr::report {

void AppendXmlEscaped(std::string& out, std::string_view text) {
  // Names are almost always plain; copy runs of plain bytes in one piece.
  size_t plain_from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&apos;";
        break;
      default:
        continue;
    }
    // Flushes the plain run before the special byte, then adds its entity.
    out.append(text.substr(plain_from, i - plain_from));
    out.append(entity);
    plain_from = i + 1;
  }
  // Copies the plain tail; empty text appends nothing.
  out.append(text.substr(plain_from));
}

void AppendCsvField(std::string& out, std::string_view text) {
  // Only fields holding these bytes are quoted: a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace zr::report
