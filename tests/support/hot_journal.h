#pragma once

#include <string>

namespace zr::test {

/// Leaves the database at `path` as a writer that died in the middle of a
/// transaction leaves it: a child process starts a large insert into
/// load_stats (the table must exist) that spills pages into the file, then
/// ends without commit or rollback. Afterwards `path`-journal is hot. Throws
/// std::runtime_error when the child fails or no journal is left.
void LeaveHotJournal(const std::string& path);

}  // namespace zr::test
