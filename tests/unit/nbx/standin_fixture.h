#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "nbx/limits_library.h"
#include "nbx_standin.h"

namespace zr::nbx {

// Points the stand-in library at a fixture file of the test's own and
// restarts its reading count; at the end its counters prove that every handle
// and array was released.
class StandinFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nbx_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/fixture";
    ASSERT_EQ(setenv("NBX_FIXTURE", path_.c_str(), 1), 0);
    nbx_standin_reset_readings();
  }
  void TearDown() override {
    unsetenv("NBX_FIXTURE");
    std::filesystem::remove_all(dir_);
    EXPECT_EQ(nbx_standin_live_handles(), 0);
    EXPECT_EQ(nbx_standin_live_arrays(), 0);
  }
  void Write(const std::string& text) { std::ofstream(path_) << text; }

  RealLimitsLibrary lib_;
  std::string dir_;
  std::string path_;
};

}  // namespace zr::nbx
