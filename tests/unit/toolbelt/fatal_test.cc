/*
 * Checks the process-ending helpers in child processes. FatalError exits 1 with a timestamped line
 * on standard error, or exits 2 with a stack trace when verbose. Abort exits 2 with a trace. In
 * both cases standard output pending before the call must still reach its file.
 */
#include "toolbelt/fatal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

#include "support/temp_dir.h"

namespace zr::toolbelt {
namespace {

using test::ReadFileText;
using test::TempDir;

// Writes unflushed text to standard output (redirected to `path`), then stops.
void printThen(const std::string& path, void (*stop)()) {
  // Flushing before freopen keeps output buffered earlier in the child out of the file, so the
  // file holds only what this function prints.
  std::fflush(stdout);
  if (std::freopen(path.c_str(), "w", stdout) == nullptr) std::_Exit(99);
  std::printf("printed ");
  std::cout << "before";
  // Both writes are left unflushed, so the file reads "printed before" only if stop flushes
  // standard output for both printf and cout before exiting.
  stop();
}

TEST(FatalDeathTest, FatalErrorLogsAndExitsOneAfterFlushingStdout) {
  TempDir dir;
  std::string out = dir.Path("out");
  SetToolbeltVerbose(false);
  EXPECT_EXIT(printThen(out, [] { FatalError("Error: boom"); }), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error: boom\n$");
  EXPECT_EQ(ReadFileText(out), "printed before");
}

TEST(FatalDeathTest, FatalErrorAbortsWhenVerbose) {
  SetToolbeltVerbose(true);
  EXPECT_EXIT(FatalError("Error: boom"), ::testing::ExitedWithCode(2),
              "^Error: boom\n\nstack trace of the failing thread:\n.*FatalError");
  // Reset so that later tests in this process run non-verbose again.
  SetToolbeltVerbose(false);
}

TEST(FatalDeathTest, AbortWritesMessageAndTraceAndExitsTwo) {
  TempDir dir;
  std::string out = dir.Path("out");
  EXPECT_EXIT(printThen(out, [] { Abort("Incorrect plugin name: X"); }),
              ::testing::ExitedWithCode(2),
              "^Incorrect plugin name: X\n\nstack trace of the failing thread:\n.*Abort");
  EXPECT_EQ(ReadFileText(out), "printed before");
}

TEST(FatalDeathTest, CheckFatalError) {
  SetToolbeltVerbose(false);
  CheckFatalError(std::nullopt);  // returns
  EXPECT_EXIT(CheckFatalError(Error("bad thing")), ::testing::ExitedWithCode(1), " bad thing\n$");
}

}  // namespace
}  // namespace zr::toolbelt
