#pragma once

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "store/records.h"

namespace zr::report {

/// A stored value that a report cannot take as an integer; what() names the
/// column and shows the value.
class ColumnValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The integer in `column`: an INTEGER as stored, NULL as 0, TEXT that is
/// exactly a decimal integer (optional sign) and a REAL with an integral value,
/// both within the signed 64-bit range. Throws ColumnValueError for any other
/// value (other text, a fraction, a blob).
int64_t ReadInteger(const SQLite::Column& column);

/// The row at the statement's current step, whose result columns are those of
/// `table` in its order: each value read with ReadInteger and taken into its
/// field's type (an unsigned 64-bit field bit for bit; a truth value is any
/// non-zero integer). Throws ColumnValueError.
template <class Row, class Columns>
Row ReadRow(const SQLite::Statement& statement, const store::Table<Columns>& table) {
  Row row;
  int index = 0;
  store::ForEachColumn(table, [&](const auto& column) {
    using Value = typename std::decay_t<decltype(column)>::Value;
    const int64_t value = ReadInteger(statement.getColumn(index++));
    if constexpr (std::is_same_v<Value, bool>) {
      row.*column.member = value != 0;
    } else {
      row.*column.member = static_cast<Value>(value);
    }
  });
  return row;
}

}  // namespace zr::report
