/*
 * Reads test output back the way a consumer would. ReadCsvRecord splits one CSV record.
 * ReadXmlText decodes character data, and ReadXmlElements finds named elements and decodes each
 * one through ReadXmlText. Malformed input throws std::runtime_error.
 */
#include "support/read_back.h"

#include <cstdlib>
#include <stdexcept>

namespace zr::test {

std::vector<std::string> ReadCsvRecord(std::string_view line) {
  // Starting with one empty field means "" yields one empty field and "a," yields "a" and "".
  std::vector<std::string> fields(1);
  size_t i = 0;
  bool at_field_start = true;
  while (i < line.size()) {
    const char c = line[i];
    // For example, "\"a\"\"b\",c" gives a"b and c.
    if (at_field_start && c == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) throw std::runtime_error("unclosed quote");
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        fields.back() += line[i++];
      }
      // Only a comma or the end of the line may follow a closing quote.
      if (i < line.size() && line[i] != ',') throw std::runtime_error("text after a quote");
      at_field_start = false;
      continue;
    }
    if (c == ',') {
      fields.emplace_back();
      at_field_start = true;
    } else if (c == '"' || c == '\r' || c == '\n') {
      throw std::runtime_error("quote or line break in an unquoted field");
    } else {
      fields.back() += c;
      at_field_start = false;
    }
    ++i;
  }
  return fields;
}

std::string ReadXmlText(std::string_view data) {
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '<') throw std::runtime_error("'<' in character data");
    if (data[i] != '&') {
      out += data[i];
      continue;
    }
    const size_t end = data.find(';', i);
    if (end == std::string_view::npos) throw std::runtime_error("bare '&'");
    const std::string_view entity = data.substr(i + 1, end - i - 1);
    if (entity == "amp") {
      out += '&';
    } else if (entity == "lt") {
      out += '<';
    } else if (entity == "gt") {
      out += '>';
    } else if (entity == "quot") {
      out += '"';
    } else if (entity == "apos") {
      out += '\'';
    } else if (entity.size() > 1 && entity[0] == '#') {
      const bool hex = entity[1] == 'x';
      // For example, "#x41" and "#65" both give 65 ('A'). Unparsable digits give 0, which the
      // range check rejects.
      const long code =
          std::strtol(std::string(entity.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10);
      if (code <= 0 || code > 0x7f) throw std::runtime_error("reference outside ASCII");
      out += static_cast<char>(code);
    } else {
      throw std::runtime_error("unknown entity &" + std::string(entity) + ";");
    }
    // Moves to the ';', and the loop's ++i steps past it.
    i = end;
  }
  return out;
}

std::vector<std::string> ReadXmlElements(std::string_view stream, std::string_view name) {
  // Matches only the bare tag, so an element written with attributes is not found.
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  std::vector<std::string> out;
  for (size_t at = stream.find(open); at != std::string_view::npos;
       at = stream.find(open, at + 1)) {
    const size_t begin = at + open.size();
    const size_t end = stream.find(close, begin);
    if (end == std::string_view::npos) throw std::runtime_error("unclosed <" + std::string(name));
    out.push_back(ReadXmlText(stream.substr(begin, end - begin)));
  }
  return out;
}

}  // namespace zr::test
