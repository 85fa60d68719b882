#pragma once

#include <string_view>

#include "report/format.h"
#include "report/row_printer.h"
#include "store/records.h"

namespace zr::report {

/// The load report's header line: CSV straight to the file when `csv`, tab
/// separated into the table writer in table format, nothing in control-panel
/// format. The Id column appears only without a user filter.
void PrintHeader(const Output& out, std::string_view user_filter, bool csv);

/// Prints load rows of one report in its format (CSV when `csv`; else the
/// control-panel element stream when `isp`; else table cells), one line each.
/// The Id column (the user's name with `display_username`) appears only
/// without a user filter.
class StatPrinter {
 public:
  StatPrinter(const Output& out, std::string_view user_filter, bool display_username, bool csv,
              bool isp);
  void PrintHeader() { rows_.PrintHeader(); }
  void Print(const store::LoadStats& row) { rows_.Print(row); }

 private:
  RowPrinter<store::kLoadStatsTable> rows_;
};

/// Prints one row as StatPrinter does.
void PrintStat(const Output& out, std::string_view user_filter, bool display_username, bool csv,
               bool isp, const store::LoadStats& row);

}  // namespace zr::report
