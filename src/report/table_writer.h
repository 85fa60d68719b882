#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zr::report {

/// Column aligner of the table format. Text is written as lines of cells, each
/// cell but the last of a line ended by a tab, each line by a line feed. Flush
/// lays out all lines written since the last flush: every column as wide as its
/// widest cell (counted in UTF-8 characters), cells left-aligned and filled with
/// blanks, "|" before every cell of a line but the first, the last cell of a line
/// unpadded and belonging to no column. Nothing reaches the output before Flush.
/// Not thread-safe.
class TableWriter {
 public:
  explicit TableWriter(std::FILE* out) : out_(out) {}
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  /// Buffers `text`; a line may arrive in several pieces.
  void Write(std::string_view text);
  /// Lays out and writes everything buffered so far, then forgets it; an
  /// unterminated last line is laid out with the others and written without a
  /// line feed.
  void Flush();

  /// Pure: the layout of `text` as Flush writes it.
  static std::string Layout(std::string_view text);

 private:
  std::FILE* out_;
  std::string pending_;
};

}  // namespace zr::report
