// SPDX-License-Identifier: MIT
// The command line: both forms, the frame count, empty names, and the
// in-place form a name given twice makes.
#include "run/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace travolen {
namespace {

struct Case {
  std::vector<const char *> args;
  ArgumentsStatus status;
  const char *in_name, *out_name;
  frame_t new_total;
};

TEST(ParseArguments, TakesBothForms) {
  const Case cases[] = {
      {{}, ArgumentsStatus::usage, "", "", 0},
      {{"stage"}, ArgumentsStatus::usage, "", "", 0},
      {{"stage", "out"}, ArgumentsStatus::usage, "", "", 0},
      {{"stage", "out", "180"}, ArgumentsStatus::usage, "", "", 0},
      {{"stage", "-180"}, ArgumentsStatus::ok, "stage", "stage", 180},
      {{"stage", "-180", "out"}, ArgumentsStatus::usage, "", "", 0},
      {{"stage", "-180", "-5"}, ArgumentsStatus::usage, "", "", 0},
      {{"stage", "out", "-180", "x"}, ArgumentsStatus::usage, "", "", 0},
      {{"stage", "out", "-180", "--dry-run"}, ArgumentsStatus::usage, "", "", 0},
      {{"stage", "stage", "-90"}, ArgumentsStatus::ok, "stage", "stage", 90},
      {{"stage", "-2"}, ArgumentsStatus::ok, "stage", "stage", 2},
      {{"stage", "-32767"}, ArgumentsStatus::ok, "stage", "stage", 32767},
      {{"stage", "-+12"}, ArgumentsStatus::ok, "stage", "stage", 12},
      {{"stage", "-12abc"}, ArgumentsStatus::ok, "stage", "stage", 12},
      {{"stage", "-32768"}, ArgumentsStatus::too_many_frames, "", "", 0},
      {{"stage", "-70000"}, ArgumentsStatus::too_many_frames, "", "", 0},
      {{"stage", "-65538"}, ArgumentsStatus::too_many_frames, "", "", 0},
      {{"stage", "out", "-1000000"}, ArgumentsStatus::too_many_frames, "", "", 0},
      {{"stage", "-99999999999999999999"}, ArgumentsStatus::too_many_frames, "", "", 0},
      {{"stage", "--70000"}, ArgumentsStatus::too_few_frames, "", "", 0},
      {{"--help"}, ArgumentsStatus::help, "", "", 0},
      {{"--version"}, ArgumentsStatus::version, "", "", 0},
      {{"--help", "-5"}, ArgumentsStatus::usage, "", "", 0},
      {{"--", "--help", "-5"}, ArgumentsStatus::ok, "--help", "--help", 5},  // a file of that name
      {{"--verbose"}, ArgumentsStatus::usage, "", "", 0},
      {{"stage", "-1"}, ArgumentsStatus::too_few_frames, "", "", 0},
      {{"stage", "-0"}, ArgumentsStatus::too_few_frames, "", "", 0},
      {{"stage", "-x"}, ArgumentsStatus::too_few_frames, "", "", 0},
      {{"stage", "--5"}, ArgumentsStatus::too_few_frames, "", "", 0},
      {{"stage", "-"}, ArgumentsStatus::usage, "", "", 0},  // to standard output, but no count
      {{"stage", "out", "-1"}, ArgumentsStatus::too_few_frames, "", "", 0},
  };
  for (const Case &c : cases) {
    Arguments parsed;
    const auto status = parse_arguments(static_cast<int>(c.args.size()), c.args.data(), parsed);
    EXPECT_EQ(status, c.status) << c.args.size() << " arguments";
    if (status != ArgumentsStatus::ok) continue;
    EXPECT_EQ(parsed.in_name, c.in_name);
    EXPECT_EQ(parsed.out_name, c.out_name);
    EXPECT_EQ(parsed.frames.total, c.new_total);
  }
}

TEST(ParseArguments, AnEmptyNameIsAUsageError) {
  // Each would otherwise reach the system as a name the user never gave;
  // an empty --into directory would read as --each and convert in place.
  const std::vector<std::vector<const char *>> cases = {
      {"", "-24"},
      {"", "out", "-24"},
      {"stage", "", "-24"},
      {"", "", "-24"},
      {"--table", "", "-24"},
      {"--into", "", "-24", "stage"},
      {"--into", "out", "-24", "", "stage"},
      {"--into", "out", "-24", "stage", ""},
      {"--each", "-24", "stage", ""},
      {"--each", "-24", "--", ""},
  };
  for (const std::vector<const char *> &args : cases) {
    Arguments parsed;
    const ArgumentsStatus status =
        parse_arguments(static_cast<int>(args.size()), args.data(), parsed);
    // Many files give their own usage.
    EXPECT_TRUE(status == ArgumentsStatus::usage || status == ArgumentsStatus::many_usage)
        << args[0] << " " << args[1] << " " << args[2];
  }
}

TEST(ParseArguments, SameNameTwiceIsInPlace) {
  const char *args[] = {"a", "a", "-9"};
  Arguments parsed;
  ASSERT_EQ(parse_arguments(3, args, parsed), ArgumentsStatus::ok);
  EXPECT_TRUE(in_place(parsed));
}

}  // namespace
}  // namespace travolen
