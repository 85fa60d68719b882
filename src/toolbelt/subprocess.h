#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolbelt/error.h"

namespace zr::toolbelt {

struct SubprocessResult {
  std::string output;  // everything written to standard output, also on failure
  Error error;         // start failure, "exit status N", "signal: <name>" or the time limit text
};

/// How long a program may run; nullopt: as long as it takes.
using TimeLimit = std::optional<std::chrono::nanoseconds>;

/// The error text of a program killed at its time limit, e.g.
/// "killed after the time limit of 1m0s".
std::string TimeLimitText(std::chrono::nanoseconds limit);

/// Runs `program` directly (no shell) with `args`, the process environment and
/// working directory, in a process group of its own. Standard input is `input`
/// (or /dev/null when empty), standard output captured whole, standard error
/// to /dev/null. Waits for it; when `time_limit` passes first, the whole group
/// is killed (SIGKILL) and the error is TimeLimitText(limit), the output what
/// was read until then.
SubprocessResult Subprocess(const std::string& program, const std::vector<std::string>& args,
                            std::string_view input = {}, TimeLimit time_limit = std::nullopt);

/// Subprocess; on error fatal "Error running <program> <args joined> : <err>
/// output: <output>".
std::string CheckSubprocess(const std::string& program, const std::vector<std::string>& args,
                            std::string_view input = {}, TimeLimit time_limit = std::nullopt);

}  // namespace zr::toolbelt
