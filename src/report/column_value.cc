#include "report/column_value.h"

#include <cmath>
#include <string>
#include <string_view>

#include "toolbelt/number.h"

namespace zr::report {
namespace {

// Enough to recognise the value without flooding the message.
constexpr size_t kShownBytes = 64;

// The value goes to a terminal: quotes, backslashes and control bytes are
// escaped so a stored value cannot steer it.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  const std::string_view shown = text.substr(0, kShownBytes);
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  if (shown.size() < text.size()) out += "...";
  out += '"';
  return out;
}

[[noreturn]] void fail(const SQLite::Column& column, const std::string& what) {
  throw ColumnValueError(std::string("column ") + column.getName() + " holds " + what);
}

int64_t fromText(const SQLite::Column& column) {
  const std::string_view text(column.getText(), static_cast<size_t>(column.getBytes()));
  int64_t value = 0;
  switch (toolbelt::ParseInteger(text, value, toolbelt::Signs::kPlusMinus)) {
    case toolbelt::IntegerError::kNone:
      return value;
    case toolbelt::IntegerError::kRange:
      fail(column, "a value out of range " + quoted(text));
    case toolbelt::IntegerError::kSyntax:
      break;
  }
  fail(column, "a non-integer value " + quoted(text));
}

int64_t fromReal(const SQLite::Column& column) {
  const double value = column.getDouble();
  // 2^63 is exact as a double; the range is [-2^63, 2^63). NaN fails both tests.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(value >= -kLimit && value < kLimit)) {
    fail(column, std::string("a value out of range ") + column.getText());
  }
  if (std::trunc(value) != value) {
    fail(column, std::string("a non-integer value ") + column.getText());
  }
  return static_cast<int64_t>(value);
}

}  // namespace

int64_t ReadInteger(const SQLite::Column& column) {
  // One type lookup per value; INTEGER, by far the common case, goes first.
  const int type = column.getType();
  if (type == SQLite::INTEGER) return column.getInt64();
  if (type == SQLite::Null) return 0;
  if (type == SQLite::TEXT) return fromText(column);
  if (type == SQLite::FLOAT) return fromReal(column);
  fail(column, "a non-integer value (a blob of " + std::to_string(column.getBytes()) + " bytes)");
}

}  // namespace zr::report
