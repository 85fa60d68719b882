#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "report/table_writer.h"

namespace zr::report {

/// Where a report's lines go. In table format (`table` set) cells go through the
/// table writer and appear at its flush; otherwise lines go straight to `file`.
struct Output {
  std::FILE* file = stdout;
  TableWriter* table = nullptr;

  bool IsTable() const { return table != nullptr; }
  /// Writes `text` to the table writer in table format, else to `file`.
  void Write(std::string_view text) const;
};

/// Local time (process time zone) of `micros` as "YYYY-MM-DD HH:MM:SS"; the
/// fraction of a second is dropped.
std::string FormatTime(int64_t micros);
/// "45%" in table format, "45" otherwise.
std::string FormatCpu(const Output& out, uint32_t value);
/// Table format: kibibytes scaled to "16383Kb", "16Mb", "4095Gb" (truncated);
/// otherwise the plain decimal.
std::string FormatMem(const Output& out, uint32_t kib);
/// Append `value` in decimal, FormatCpu's or FormatMem's text to `line`.
void AppendNumber(std::string& line, uint64_t value);
void AppendNumber(std::string& line, int64_t value);
void AppendCpu(std::string& line, const Output& out, uint32_t value);
void AppendMem(std::string& line, const Output& out, uint32_t kib);
/// The login name of `uid` when `display_username` and the user exists, else the
/// decimal id.
std::string GetUsername(uint32_t uid, bool display_username);

/// One value of a PrintCsv line: a text as it is, an integer in decimal, a truth
/// value as "true"/"false". Holds a view: the text must outlive the call.
class CsvValue {
 public:
  CsvValue(std::string_view text) : kind_(kText), text_(text) {}
  CsvValue(const std::string& text) : kind_(kText), text_(text) {}
  CsvValue(const char* text) : kind_(kText), text_(text) {}
  CsvValue(bool value) : kind_(kBool), unsigned_(value) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) CsvValue(T value) : kind_(kUnsigned), unsigned_(value) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, char>) CsvValue(T value) : kind_(kSigned), signed_(value) {}

  /// Appends the value's text to `out`; a text quoted as a CSV field when `csv_field`.
  void AppendTo(std::string& out, bool csv_field = false) const;

 private:
  enum Kind { kText, kUnsigned, kSigned, kBool };
  Kind kind_;
  std::string_view text_;
  uint64_t unsigned_ = 0;
  int64_t signed_ = 0;
};

/// Prints the values as one line: separated by tabs into the table writer in
/// table format, else by commas straight to the file, where a text holding a
/// comma, a double quote or a line break is quoted as a CSV field.
void PrintCsv(const Output& out, std::initializer_list<CsvValue> values);
/// PrintCsv through a caller's line buffer, which it overwrites (for long reports).
void PrintCsv(const Output& out, std::initializer_list<CsvValue> values, std::string& line);

}  // namespace zr::report
