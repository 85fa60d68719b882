#pragma once

#include <string>

namespace zr::test {

/// A text that changes when anything about a directory or the files directly
/// in it changes except access times: the names, types, modes, owners, sizes,
/// change and modification times (nanoseconds) and a digest of the bytes of
/// every regular file. Compare two of them to show that a run left the directory as it was.
/// Without `change_times` the change times are left out. Throws
/// std::runtime_error when the directory cannot be read.
std::string SnapshotDir(const std::string& dir, bool change_times = true);

}  // namespace zr::test
