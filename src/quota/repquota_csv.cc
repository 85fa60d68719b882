/*
 * Parses the CSV of the quota report tool into one QuotaLine per id at or above a minimum id. The
 * first line must equal the header for the kind exactly; each later non-empty line is split on
 * commas, its first column holds one leading byte and the decimal id, and the next ten columns
 * hold two statuses and eight numbers. Lines whose id is below the minimum are skipped before the
 * rest of the line is checked. Any bad line discards every row read so far and returns an error
 * message that begins with the fixed cannot-parse text.
 */
#include "quota/repquota_csv.h"

#include <string>

#include "toolbelt/number.h"

namespace zr::quota {
namespace {

constexpr std::string_view kCannotParse = "Error: cannot parse output of /usr/sbin/repquota";
constexpr size_t kColumns = 11;

// Gives messages such as: parsing "12x": invalid syntax.
std::string syntaxError(std::string_view text) {
  return "parsing \"" + std::string(text) + "\": invalid syntax";
}

std::string rangeError(std::string_view text) {
  return "parsing \"" + std::string(text) + "\": value out of range";
}

// Whole-text decimal reading: unsigned numbers take no sign at all, signed
// ones one optional '+' or '-'. Returns the error text, or empty.
template <class T>
std::string parseDecimal(std::string_view text, T& value) {
  switch (toolbelt::ParseInteger(text, value)) {
    case toolbelt::IntegerError::kNone:
      return {};
    case toolbelt::IntegerError::kRange:
      return rangeError(text);
    case toolbelt::IntegerError::kSyntax:
      break;
  }
  // kSyntax falls out of the switch into the syntax error.
  return syntaxError(text);
}

// Keeps empty fields: "a,,b" gives three parts and "" gives one empty part, so lines.front() and
// cols[0] below always exist.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  for (;;) {
    const size_t pos = text.find(sep, begin);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(begin));
      return parts;
    }
    parts.push_back(text.substr(begin, pos - begin));
    begin = pos + 1;
  }
}

std::string failure(std::string_view detail) {
  return std::string(kCannotParse) + " " + std::string(detail);
}

std::string lineFailure(size_t line_no, std::string_view what, std::string_view line) {
  return failure("line " + std::to_string(line_no) + " " + std::string(what) + ": \"" +
                 std::string(line) + "\"");
}

}  // namespace

std::string_view RepquotaHeader(QuotaKind kind) {
  return kind == QuotaKind::kUser
             ? "User,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,"
               "FileUsed,FileSoftLimit,FileHardLimit,FileGrace"
             : "Group,BlockStatus,FileStatus,BlockUsed,BlockSoftLimit,BlockHardLimit,BlockGrace,"
               "FileUsed,FileSoftLimit,FileHardLimit,FileGrace";
}

RepquotaParse ParseRepquotaCsv(std::string_view text, QuotaKind kind, uint32_t min_id) {
  RepquotaParse result;
  const std::vector<std::string_view> lines = split(text, '\n');
  // The comparison is exact, so any difference, including a trailing '\r', fails with the bare
  // message.
  if (lines.front() != RepquotaHeader(kind)) {
    result.error = std::string(kCannotParse);
    return result;
  }
  // Clears the rows so a failed parse never returns a partial list, then moves the result out.
  auto fail = [&result](std::string message) {
    result.rows.clear();
    result.error = std::move(message);
    return std::move(result);
  };
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Skips blank lines, including the empty part after a trailing newline.
    if (line.empty()) continue;
    const std::vector<std::string_view> cols = split(line, ',');
    // The id follows exactly one leading byte ('#' for numeric output).
    if (cols[0].empty()) return fail(lineFailure(i + 1, "has an empty first column", line));
    QuotaLine row;
    // substr(1) drops the leading byte: "#1000" gives id 1000, while "#" alone leaves an empty
    // text to parse. This failure message carries no line number.
    if (std::string err = parseDecimal(cols[0].substr(1), row.id); !err.empty()) {
      return fail(failure(err));
    }
    if (row.id < min_id) continue;  // a skipped line is not checked further
    // Columns past the eleventh are ignored.
    if (cols.size() < kColumns) {
      return fail(
          lineFailure(i + 1, "has " + std::to_string(cols.size()) + " columns, 11 needed", line));
    }
    store::QuotaFields& f = row.fields;
    // Any status other than exactly "ok" reads as false.
    f.BlockStatus = cols[1] == "ok";
    f.FileStatus = cols[2] == "ok";
    // err stays empty until the first bad number; later columns are then not parsed, and only that
    // first error is reported.
    std::string err;
    if (err.empty()) err = parseDecimal(cols[3], f.BlockUsed);
    if (err.empty()) err = parseDecimal(cols[4], f.BlockSoftLimit);
    if (err.empty()) err = parseDecimal(cols[5], f.BlockHardLimit);
    if (err.empty()) err = parseDecimal(cols[6], f.BlockGrace);
    if (err.empty()) err = parseDecimal(cols[7], f.FileUsed);
    if (err.empty()) err = parseDecimal(cols[8], f.FileSoftLimit);
    if (err.empty()) err = parseDecimal(cols[9], f.FileHardLimit);
    if (err.empty()) err = parseDecimal(cols[10], f.FileGrace);
    if (!err.empty()) return fail(failure(err));
    result.rows.push_back(row);
  }
  return result;
}

}  // namespace zr::quota
