// SPDX-License-Identifier: MIT
// A tool test that runs in a scratch directory of its own.
#ifndef TRAVOLEN_SCRATCH_TEST_H
#define TRAVOLEN_SCRATCH_TEST_H

#include <gtest/gtest.h>

#include <string>

#include "tool_runner.h"

namespace travolen::testing {

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_scratch_directory(); }
  void TearDown() override {
    if (!dir.empty()) remove_tree(dir);
  }
  std::string path(const std::string &name) const { return dir + "/" + name; }
  std::string dir;
};

// For what only POSIX systems have (owners, modes, signals, devices): the
// Windows build skips it.
class PosixScratchTest : public ScratchTest {
 protected:
  void SetUp() override {
    if (tool_is_windows()) GTEST_SKIP() << "POSIX owners, modes, signals and devices";
    ScratchTest::SetUp();
  }
};

}  // namespace travolen::testing

#endif
