/*
 * Turns report values into text and sends finished lines either to a table writer or straight to a
 * file. Output decides the destination, and its IsTable flag also decides the separator, the unit
 * suffixes and whether CSV quoting applies. The Append helpers build a caller's line in place, the
 * Format helpers wrap them into new strings, and PrintCsv joins CsvValues into one line.
 */
#include "report/format.h"

#include <charconv>
#include <ctime>

#include "report/escape.h"
#include "toolbelt/accounts.h"

namespace zr::report {

void Output::Write(std::string_view text) const {
  if (table != nullptr) {
    table->Write(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), file);
  }
}

std::string FormatTime(int64_t micros) {
  // Floor division: a time before the epoch still belongs to the second it lies in.
  int64_t seconds = micros / 1'000'000;
  // Floor division: -1 µs gives 0 with remainder -1, so seconds becomes -1, the last second before
  // the epoch.
  if (micros % 1'000'000 < 0) --seconds;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // When the time cannot be converted, the raw second count is printed instead.
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char buffer[64];
  const int n =
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buffer, static_cast<size_t>(n));
}

std::string FormatCpu(const Output& out, uint32_t value) {
  std::string text;
  AppendCpu(text, out, value);
  return text;
}

std::string FormatMem(const Output& out, uint32_t kib) {
  std::string text;
  AppendMem(text, out, kib);
  return text;
}

void AppendNumber(std::string& line, uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  line.append(buffer, result.ptr);
}

void AppendNumber(std::string& line, int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  line.append(buffer, result.ptr);
}

void AppendCpu(std::string& line, const Output& out, uint32_t value) {
  AppendNumber(line, uint64_t{value});
  if (out.IsTable()) line += '%';
}

void AppendMem(std::string& line, const Output& out, uint32_t kib) {
  if (!out.IsTable()) return AppendNumber(line, uint64_t{kib});
  // 16383 prints "16383Kb", 16384 prints "16Mb", 16777215 prints "16383Mb" and 16777216 prints
  // "16Gb"; each division truncates.
  if (kib < 16384) {
    AppendNumber(line, uint64_t{kib});
    line += "Kb";
  } else if (kib < 16777216) {
    AppendNumber(line, uint64_t{kib / 1024});
    line += "Mb";
  } else {
    AppendNumber(line, uint64_t{kib / 1048576});
    line += "Gb";
  }
}

std::string GetUsername(uint32_t uid, bool display_username) {
  std::string id = std::to_string(uid);
  if (!display_username) return id;
  // A quiet lookup; an unknown uid falls back to the decimal id.
  if (auto account = toolbelt::Getpwuid(id, /*quiet=*/true)) return account->name;
  return id;
}

void CsvValue::AppendTo(std::string& out, bool csv_field) const {
  switch (kind_) {
    case kText:
      if (csv_field) {
        AppendCsvField(out, text_);
      } else {
        out.append(text_);
      }
      return;
    case kBool:
      // A truth value is stored in unsigned_ by its constructor.
      out.append(unsigned_ != 0 ? "true" : "false");
      return;
    case kUnsigned:
      AppendNumber(out, unsigned_);
      return;
    case kSigned:
      AppendNumber(out, signed_);
      return;
  }
}

void PrintCsv(const Output& out, std::initializer_list<CsvValue> values) {
  std::string line;
  PrintCsv(out, values, line);
}

void PrintCsv(const Output& out, std::initializer_list<CsvValue> values, std::string& line) {
  // CSV quoting applies only to comma-separated output; table cells are split on tabs and written
  // bare.
  const bool csv = !out.IsTable();
  const char separator = csv ? ',' : '\t';
  // Clearing instead of reallocating lets a reused buffer keep its capacity across many rows.
  line.clear();
  bool first = true;
  for (const CsvValue& value : values) {
    if (!first) line += separator;
    first = false;
    value.AppendTo(line, csv);
  }
  line += '\n';
  out.Write(line);
}

}  // namespace zr::report
