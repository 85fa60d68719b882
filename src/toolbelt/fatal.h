#pragma once

#include <string_view>

#include "toolbelt/error.h"

namespace zr::toolbelt {

/// Process-wide switch: when set, FatalError aborts instead of exiting with 1,
/// and LoadIni logs every file it reads. Set by CheckDebug.
bool ToolbeltVerbose();
void SetToolbeltVerbose(bool on);

/// Unrecoverable failure: flushes standard output, writes the message and a
/// stack trace of the calling thread to standard error, ends the process with 2.
[[noreturn]] void Abort(std::string_view message);

/// Fatal stop: Abort when ToolbeltVerbose, else one log line on standard error
/// and exit status 1 (standard output flushed first).
[[noreturn]] void FatalError(std::string_view message);

/// FatalError with the error's text when there is one; nothing otherwise.
void CheckFatalError(const Error& error);

}  // namespace zr::toolbelt
