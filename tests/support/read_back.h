#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zr::test {

/// The fields of one CSV record as a standard (RFC 4180) reader sees them:
/// fields split at commas outside quotes, a quoted field's doubled quotes read
/// as one. Throws std::runtime_error for a malformed record (a quote inside an
/// unquoted field, text after a closing quote, an unclosed quote).
std::vector<std::string> ReadCsvRecord(std::string_view line);

/// The text of XML character data: the five predefined entities and decimal or
/// hexadecimal character references decoded. Throws std::runtime_error for a
/// bare "&", "<" or an unknown entity, as an XML reader would refuse them.
std::string ReadXmlText(std::string_view data);

/// The character data of every <name>...</name> element of `stream`, in order,
/// decoded with ReadXmlText.
std::vector<std::string> ReadXmlElements(std::string_view stream, std::string_view name);

}  // namespace zr::test
