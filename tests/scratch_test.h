// SPDX-License-Identifier: MIT
// A tool test that runs in a scratch directory of its own.
#ifndef TRAVOLEN_SCRATCH_TEST_H
#define TRAVOLEN_SCRATCH_TEST_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tool_runner.h"

namespace travolen::testing {

// True under CI (the environment's CI=true), where every tool the tests
// use is installed.
inline bool running_in_ci() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Skips a test that needs a tool the machine lacks, saying which and why;
// under CI the lack fails the test instead, so that a run that passes
// there is one in which every test ran.
#define TRAVOLEN_NEEDS_TOOL(present, why)                                              \
  do {                                                                                 \
    if (!(present)) {                                                                  \
      if (::travolen::testing::running_in_ci()) FAIL() << why << ", missing under CI"; \
      GTEST_SKIP() << why;                                                             \
    }                                                                                  \
  } while (false)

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

// Another user than the one running the tests, for root to give files to
// and to act as (nobody, on Debian).
inline constexpr uid_t kOther = 65534;
inline constexpr gid_t kOtherGroup = 65534;

// A user attribute that a replaced file keeps.
inline constexpr const char *kNote = "user.travolen.note";

// The access ACL, as the system stores it among a file's attributes.
inline constexpr const char *kAcl = "system.posix_acl_access";

// True when setfacl is there to give files ACLs.
inline bool have_setfacl() {
  return std::system("command -v setfacl >/dev/null") == 0;
}

// For tests of modes: new files get 0644, whatever the umask of whoever
// runs the tests.
class MaskedScratchTest : public PosixScratchTest {
 protected:
  void SetUp() override {
    PosixScratchTest::SetUp();
    if (dir.empty()) return;  // skipped
    old_mask = umask(022);
  }
  void TearDown() override {
    if (dir.empty()) return;
    umask(old_mask);
    PosixScratchTest::TearDown();
  }
  mode_t old_mask = 0;
};

}  // namespace travolen::testing

#endif
