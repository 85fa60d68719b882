#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace zr::daemon {

/// Pure: the file-creation mask for the database directory as `dir_status`
/// describes it (nullopt: missing). 0027 when it is a directory with the
/// set-group-id bit and a group other than root, so the database and its
/// journal are 0640 to that group; 0077 otherwise, so they are 0600.
mode_t UmaskForDatabaseDir(const std::optional<struct stat>& dir_status);

/// Sets the process's file-creation mask for the database directory `dir`
/// (links followed) and returns it.
mode_t SetDatabaseUmask(const std::string& dir);

/// Takes from an existing file's mode the bits that `umask` forbids, through
/// a descriptor opened without following links: a database created by an
/// earlier start under a looser mask is closed to other users. Nothing when
/// the file is missing or is a symbolic link. Fatal ("Error: <path> chmod
/// failed ...") when the mode cannot be changed.
void TightenFileMode(const std::string& path, mode_t umask);

}  // namespace zr::daemon
