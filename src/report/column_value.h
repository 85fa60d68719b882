#pragma once

#include <SQLiteCpp/Column.h>

#include <cstdint>
#include <stdexcept>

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

}  // namespace zr::report
