/*
 * Thin entry points that build a load-row printer around RowPrinter for the load stats table and
 * print a header or a single row through it.
 */
#include "report/load_output.h"

namespace zr::report {

void PrintHeader(const Output& out, std::string_view user_filter, bool csv) {
  // Names never appear in the header, so display_username is false and ISP output is off.
  StatPrinter(out, user_filter, false, csv, false).PrintHeader();
}

// A non-empty user filter drops the Id column. The lambda turns each uid into its name or its
// decimal id.
StatPrinter::StatPrinter(const Output& out, std::string_view user_filter, bool display_username,
                         bool csv, bool isp)
    : rows_(
          out, user_filter.empty(),
          [display_username](uint32_t uid) { return GetUsername(uid, display_username); }, csv,
          isp) {}

void PrintStat(const Output& out, std::string_view user_filter, bool display_username, bool csv,
               bool isp, const store::LoadStats& row) {
  StatPrinter(out, user_filter, display_username, csv, isp).Print(row);
}

}  // namespace zr::report
