#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "report/escape.h"
#include "report/format.h"
#include "store/records.h"

namespace zr::report {

/// Prints the header and the rows of the stored table `kTable` (one of the
/// column tables of store/records.h) in a report's format, walking its
/// columns: CSV when `csv`; else the control-panel element stream when `isp`;
/// else table cells. The id column appears only when `with_id`. Remembers the
/// last time text and id text, so that long reports format fast. The table is
/// a template argument so that the walk over its columns compiles to straight
/// code. Not thread-safe.
template <const auto& kTable>
class RowPrinter {
 public:
  /// `id_text` gives the id cell of an id (a user's or group's name, or the
  /// decimal id).
  RowPrinter(const Output& out, bool with_id, std::function<std::string(uint32_t)> id_text,
             bool csv, bool isp)
      : out_(out),
        with_id_(with_id),
        id_text_(std::move(id_text)),
        csv_(csv),
        isp_format_(isp && !csv) {
    // The fixed text before each shown column's value ("</CPU><CPUL>") and
    // after the last one, so that a row takes one append per column.
    std::string before = "<elem>";
    size_t i = 0;
    store::ForEachColumn(kTable, [&](const auto& column) {
      const size_t at = i++;
      if (column.shown == store::Shown::kId && !with_id_) return;
      tags_before_[at] = before + "<" + std::string(column.element) + ">";
      before = "</" + std::string(column.element) + ">";
    });
    tags_after_ = before + "</elem>\n";
  }

  /// The header line: CSV straight to the file when `csv`, tab separated into
  /// the table writer in table format, nothing in control-panel format.
  void PrintHeader() {
    if (!csv_ && !out_.IsTable()) return;
    line_.clear();
    store::ForEachColumn(kTable, [&](const auto& column) {
      if (column.shown == store::Shown::kId && !with_id_) return;
      if (!line_.empty()) line_ += csv_ ? ',' : '\t';
      line_.append(column.header);
    });
    line_ += '\n';
    if (csv_) {
      std::fwrite(line_.data(), 1, line_.size(), out_.file);
    } else {
      out_.table->Write(line_);
    }
  }

  /// One row as one line.
  template <class Row>
  void Print(const Row& row) {
    if (isp_format_) {
      printElements(row);
    } else {
      printCells(row);
    }
  }

 private:
  // "<elem>", one element per column, "</elem>", straight to the file.
  template <class Row>
  void printElements(const Row& row) {
    line_.clear();
    size_t i = 0;
    store::ForEachColumn(kTable, [&](const auto& column) {
      const size_t at = i++;
      if (column.shown == store::Shown::kId && !with_id_) return;
      line_.append(tags_before_[at]);
      const auto value = row.*column.member;
      if (column.shown == store::Shown::kId) {
        AppendXmlEscaped(line_, idText(static_cast<uint32_t>(value)));
      } else {
        appendPlain(column, value);
      }
    });
    line_.append(tags_after_);
    std::fwrite(line_.data(), 1, line_.size(), out_.file);
  }

  // The cells of PrintCsv: separated by tabs into the table writer in table
  // format, else by commas straight to the file, the id quoted as a CSV field.
  template <class Row>
  void printCells(const Row& row) {
    const bool table = out_.IsTable();
    line_.clear();
    bool first = true;
    store::ForEachColumn(kTable, [&](const auto& column) {
      if (column.shown == store::Shown::kId && !with_id_) return;
      if (!first) line_ += table ? '\t' : ',';
      first = false;
      const auto value = row.*column.member;
      switch (column.shown) {
        case store::Shown::kId:
          CsvValue(idText(static_cast<uint32_t>(value))).AppendTo(line_, !table);
          return;
        case store::Shown::kCpu:
          return AppendCpu(line_, out_, static_cast<uint32_t>(value));
        case store::Shown::kKib:
          return AppendMem(line_, out_, static_cast<uint32_t>(value));
        default:
          return appendPlain(column, value);
      }
    });
    line_ += '\n';
    out_.Write(line_);
  }

  // A value without unit: the time text, "true"/"false", or the decimal.
  template <class Column, class T>
  void appendPlain(const Column& column, T value) {
    if constexpr (std::is_same_v<T, bool>) {
      line_.append(value ? "true" : "false");
    } else if constexpr (std::is_signed_v<T>) {
      if (column.shown == store::Shown::kTime) {
        line_.append(timeText(value));
      } else {
        AppendNumber(line_, int64_t{value});
      }
    } else {
      AppendNumber(line_, uint64_t{value});
    }
  }

  const std::string& timeText(int64_t micros) {
    // Rows of one minute share their time, so one conversion serves many rows.
    int64_t second = micros / 1'000'000;
    if (micros % 1'000'000 < 0) --second;
    if (second != last_second_) {
      last_second_ = second;
      last_time_ = FormatTime(micros);
    }
    return last_time_;
  }

  const std::string& idText(uint32_t id) {
    if (!have_id_ || id != last_id_) {
      have_id_ = true;
      last_id_ = id;
      last_id_text_ = id_text_(id);
    }
    return last_id_text_;
  }

  static constexpr size_t kColumnCount = std::remove_cvref_t<decltype(kTable)>::kColumnCount;

  Output out_;
  bool with_id_;
  std::function<std::string(uint32_t)> id_text_;
  bool csv_;
  bool isp_format_;
  std::string line_;
  int64_t last_second_ = INT64_MIN;
  std::string last_time_;
  uint32_t last_id_ = 0;
  bool have_id_ = false;
  std::string last_id_text_;
  std::array<std::string, kColumnCount> tags_before_;  // "</CPU><CPUL>"
  std::string tags_after_;                             // "</NPROCF></elem>" and a line feed
};

}  // namespace zr::report
