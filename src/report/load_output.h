#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report/format.h"
#include "store/records.h"

namespace zr::report {

/// The load report's header line: CSV straight to the file when `csv`, tab
/// separated into the table writer in table format, nothing in control-panel
/// format. The Id column appears only without a user filter.
void PrintHeader(const Output& out, std::string_view user_filter, bool csv);

/// Appends the value elements of `row` ("<CPU>..</CPU>...<NPROCF>..</NPROCF>").
void AppendIsp(std::string& line, const store::LoadStats& row);
/// Writes the value elements of `row` straight to the file.
void PrintIsp(const Output& out, const store::LoadStats& row);

/// Prints rows of one report in its format (CSV when `csv`; else the
/// control-panel element stream when `isp`; else table cells), one line each.
/// Remembers the last time text and user names so that long reports format fast.
class StatPrinter {
 public:
  StatPrinter(const Output& out, std::string user_filter, bool display_username, bool csv,
              bool isp);
  void Print(const store::LoadStats& row);

 private:
  const std::string& timeText(int64_t micros);
  const std::string& idText(uint32_t uid);

  Output out_;
  std::string user_filter_;
  bool display_username_;
  bool isp_format_;
  std::string line_;
  int64_t last_second_ = INT64_MIN;
  std::string last_time_;
  uint32_t last_uid_ = 0;
  bool have_uid_ = false;
  std::string last_id_;
};

/// Prints one row as StatPrinter does.
void PrintStat(const Output& out, std::string_view user_filter, bool display_username, bool csv,
               bool isp, const store::LoadStats& row);

}  // namespace zr::report
