#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "toolbelt/error.h"

namespace zr::toolbelt {

struct SubprocessResult {
  std::string output;  // everything written to standard output, also on failure
  Error error;         // start failure, "exit status N" or "signal: <name>"
};

/// Runs `program` directly (no shell) with `args`, the process environment and
/// working directory. Standard input is `input` (or /dev/null when empty),
/// standard output captured whole, standard error to /dev/null. Waits for it.
SubprocessResult Subprocess(const std::string& program, const std::vector<std::string>& args,
                            std::string_view input = {});

/// Subprocess; on error fatal "Error running <program> <args joined> : <err>
/// output: <output>".
std::string CheckSubprocess(const std::string& program, const std::vector<std::string>& args,
                            std::string_view input = {});

}  // namespace zr::toolbelt
