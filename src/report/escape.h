#pragma once

#include <string>
#include <string_view>

namespace zr::report {

/// Appends `text` as XML character data: & < > " ' become entity references,
/// every other byte is copied as it is.
void AppendXmlEscaped(std::string& out, std::string_view text);

/// Appends `text` as one CSV field: unchanged unless it holds a comma, a double
/// quote, a carriage return or a line feed; then enclosed in double quotes with
/// each double quote doubled.
void AppendCsvField(std::string& out, std::string_view text);

}  // namespace zr::report
