// SPDX-License-Identifier: MIT
// The command line: both forms, the frame count, empty names, and the
// in-place form a name given twice makes.
#include "run/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace travolen {
namespace {

// Argument lists are run through parse_arguments, and total_for is called directly with ratios and
// old totals. The larger tests are tables: a loop gives each row its own Arguments, compares the
// status first, and looks at the parsed fields when that status is ok. Rows expected to fail
// therefore say nothing about what the parser leaves in Arguments. A change to the command line's
// grammar shows up as a row whose status or fields no longer match, so new forms belong in these
// tables.
struct Case {
  // The arguments without a program name, so the first entry is already a name or an option.
  std::vector<const char *> args;
  ArgumentsStatus status;
  const char *in_name, *out_name;
  // The number behind the dash, so "-180" is expected as 180.
  frame_t new_total;
};

TEST(ParseArguments, TakesBothForms) {
  // The rows pin where a count may stand and how it is read. It comes last, its leading digits are
  // enough ("-12abc" is 12), and a second sign belongs to the number, so "--5" is minus five and
  // too few. The accepted range is 2 to 32767. "-65538" guards against wrapping: cut to 16 bits it
  // would be 2, a count that is accepted two rows' worth of digits away as "-2".
  // "-99999999999999999999" does not even fit 64 bits and must still be reported as too many.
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
    // The first row passes a count of 0, for which data() of the empty vector may be null, so the
    // parser has to look at the count before it reads an argument.
    const auto status = parse_arguments(static_cast<int>(c.args.size()), c.args.data(), parsed);
    EXPECT_EQ(status, c.status) << c.args.size() << " arguments";
    // The empty names and the 0 in a refused row are fillers and are not compared.
    if (status != ArgumentsStatus::ok) continue;
    EXPECT_EQ(parsed.in_name, c.in_name);
    EXPECT_EQ(parsed.out_name, c.out_name);
    EXPECT_EQ(parsed.frames.total, c.new_total);
  }
}

// The empty string is tried as input, as output, as both, as the --into directory, and at the
// start and end of a list of files, also after "--", where arguments are taken as names.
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
    // Just the status is held, and either usage status will do, because the rows mix the one-file
    // and many-file forms.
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
  // ASSERT ends the test on a refusal, so in_place is not asked about arguments that did not
  // parse.
  ASSERT_EQ(parse_arguments(3, args, parsed), ArgumentsStatus::ok);
  EXPECT_TRUE(in_place(parsed));
}

// One table holds accepted lines with the fields they must give, a second holds refused lines with
// their status. Together they fix which options go together: --verbose is accepted with --into but
// refused for a single file, and --table is refused with either --backup or --into.
TEST(ParseArguments, TakesTheOptionsBeforeTheNames) {
  struct Options {
    std::vector<const char *> args;
    ArgumentsStatus status;
    // Both are empty when the line names many files: "--table a -5" is one file converted in place
    // by name, while "--table -5 a b", with the count first, is a list of files.
    const char *in_name, *out_name;
    // The ratio is expected unreduced, so 24/30 stays 24 and 30. Decimals become whole numbers:
    // 0.8 is 8/10, and 1.5/2.25 is 1500/2250, which is 15 * 100 over 10 * 225.
    std::uint64_t numerator, denominator;  // of --scale; 0 and 0 for a count
    // --check alone implies the summary, but an explicit --table beside it keeps the rows; --json
    // alone implies rows.
    TableForm table;
    // many_tables is true for a table or check over a list of files. The --into row also takes a
    // list, yet expects false, since it asks for no table.
    bool check, json, many_tables;
    // A plain --backup must give ".bak", and "--backup=~" must give "~".
    const char *backup;  // the suffix, or null for none
  };
  const Options cases[] = {
      {{"a", "--scale", "24/30"},
       ArgumentsStatus::ok,
       "a",
       "a",
       24,
       30,
       TableForm::none,
       false,
       false,
       false,
       nullptr},
      {{"--scale=2", "a", "b"},
       ArgumentsStatus::ok,
       "a",
       "b",
       2,
       1,
       TableForm::none,
       false,
       false,
       false,
       nullptr},
      {{"a", "b", "--scale", "0.8"},
       ArgumentsStatus::ok,
       "a",
       "b",
       8,
       10,
       TableForm::none,
       false,
       false,
       false,
       nullptr},
      {{"a", "--scale", "24000/1001"},
       ArgumentsStatus::ok,
       "a",
       "a",
       24000,
       1001,
       TableForm::none,
       false,
       false,
       false,
       nullptr},
      {{"a", "--scale", "1.5/2.25"},
       ArgumentsStatus::ok,
       "a",
       "a",
       1500,
       2250,
       TableForm::none,
       false,
       false,
       false,
       nullptr},
      {{"--backup", "a", "-5"},
       ArgumentsStatus::ok,
       "a",
       "a",
       0,
       0,
       TableForm::none,
       false,
       false,
       false,
       ".bak"},
      {{"--backup=~", "a", "b", "-5"},
       ArgumentsStatus::ok,
       "a",
       "b",
       0,
       0,
       TableForm::none,
       false,
       false,
       false,
       "~"},
      {{"-", "-", "-5"},
       ArgumentsStatus::ok,
       "-",
       "-",
       0,
       0,
       TableForm::none,
       false,
       false,
       false,
       nullptr},
      {{"--table", "a", "-5"},
       ArgumentsStatus::ok,
       "a",
       "a",
       0,
       0,
       TableForm::rows,
       false,
       false,
       false,
       nullptr},
      {{"--table", "-5", "a", "b"},
       ArgumentsStatus::ok,
       "",
       "",
       0,
       0,
       TableForm::rows,
       false,
       false,
       true,
       nullptr},
      {{"--summary", "--scale", "2", "a"},
       ArgumentsStatus::ok,
       "",
       "",
       2,
       1,
       TableForm::summary,
       false,
       false,
       true,
       nullptr},
      {{"--check", "-5", "a"},
       ArgumentsStatus::ok,
       "",
       "",
       0,
       0,
       TableForm::summary,
       true,
       false,
       true,
       nullptr},
      {{"--check", "--table", "-5", "a"},
       ArgumentsStatus::ok,
       "",
       "",
       0,
       0,
       TableForm::rows,
       true,
       false,
       true,
       nullptr},
      {{"--json", "a", "-5"},
       ArgumentsStatus::ok,
       "a",
       "a",
       0,
       0,
       TableForm::rows,
       false,
       true,
       false,
       nullptr},
      {{"--verbose", "--into", "o", "--scale", "2", "a"},
       ArgumentsStatus::ok,
       "",
       "",
       2,
       1,
       TableForm::none,
       false,
       false,
       false,
       nullptr},
  };
  for (const Options &c : cases) {
    Arguments parsed;
    const auto status = parse_arguments(static_cast<int>(c.args.size()), c.args.data(), parsed);
    // Built before the checks so that a failure shows the whole command line and not just a row
    // number.
    std::string shown;
    for (const char *arg : c.args) shown += std::string(arg) + " ";
    EXPECT_EQ(status, c.status) << shown;
    if (status != ArgumentsStatus::ok) continue;
    EXPECT_EQ(parsed.in_name, c.in_name) << shown;
    EXPECT_EQ(parsed.out_name, c.out_name) << shown;
    // Rows with a count expect 0 and 0 here; the count itself is not compared in this test.
    EXPECT_EQ(parsed.frames.numerator, c.numerator) << shown;
    EXPECT_EQ(parsed.frames.denominator, c.denominator) << shown;
    EXPECT_EQ(parsed.table, c.table) << shown;
    EXPECT_EQ(parsed.check, c.check) << shown;
    EXPECT_EQ(parsed.json, c.json) << shown;
    EXPECT_EQ(parsed.tables_of_many, c.many_tables) << shown;
    EXPECT_EQ(parsed.backup, c.backup != nullptr) << shown;
    // Without this guard a row that expects no backup would compare the suffix with a null
    // pointer.
    if (c.backup != nullptr) {
      EXPECT_EQ(parsed.backup_suffix, c.backup) << shown;
    }
  }
  // The status tells which usage applies: lines with --into or --each give many_usage, unless they
  // mix in --table. Refused numbers include seven digits, four decimals, a point with nothing
  // after it, and a sign. A lone "-" is refused although "-" given twice is accepted above, and a
  // backup suffix may be neither empty nor "/x".
  const std::pair<std::vector<const char *>, ArgumentsStatus> refused[] = {
      {{"a", "--scale", "1234567"}, ArgumentsStatus::usage},
      {{"a", "--scale", "1.2345"}, ArgumentsStatus::usage},
      {{"a", "--scale", "2."}, ArgumentsStatus::usage},
      {{"a", "--scale", "-2"}, ArgumentsStatus::usage},
      {{"a", "--scale"}, ArgumentsStatus::usage},
      {{"--backup=", "a", "-5"}, ArgumentsStatus::usage},
      {{"--backup=/x", "a", "-5"}, ArgumentsStatus::usage},
      {{"--backup", "a", "-", "-5"}, ArgumentsStatus::usage},
      {{"-", "-5"}, ArgumentsStatus::usage},
      {{"--table", "--backup", "a", "-5"}, ArgumentsStatus::usage},
      {{"--table", "--into", "o", "-5", "a"}, ArgumentsStatus::usage},
      {{"--verbose", "a", "-5"}, ArgumentsStatus::usage},
      {{"--into", "o", "a", "-5"}, ArgumentsStatus::many_usage},
      {{"--each", "a"}, ArgumentsStatus::many_usage},
      {{"--into", "o", "--scale", "x", "a"}, ArgumentsStatus::many_usage},
      {{"--into", "o", "--each", "-5", "a"}, ArgumentsStatus::many_usage},
  };
  for (const auto &[args, status] : refused) {
    Arguments parsed;
    std::string shown;
    for (const char *arg : args) shown += std::string(arg) + " ";
    EXPECT_EQ(parse_arguments(static_cast<int>(args.size()), args.data(), parsed), status) << shown;
  }
}

// Halves round up: 45 * 1/2 is 22.5 and gives 23, and 3 * 1/2 is 1.5 and gives 2. The range is
// that of a plain count, applied to the scaled result: 3 * 1/3 is 1, too few, and 16384 * 2 is
// 32768, one too many. The last row's product, about 3.3e13, does not fit 32 bits, so a narrow
// multiplication could wrap into range.
TEST(TotalFor, ScalesEachFilesOwnTotalToTheNearestFrame) {
  struct Scaled {
    frame_t old_total;
    std::uint64_t numerator, denominator;
    ConvertStatus status;
    frame_t new_total;
  };
  const Scaled cases[] = {
      {30, 24, 30, ConvertStatus::ok, 24},
      {45, 1, 2, ConvertStatus::ok, 23},
      {44, 1, 2, ConvertStatus::ok, 22},
      {3, 1, 2, ConvertStatus::ok, 2},
      {3, 1, 3, ConvertStatus::too_few_frames, 0},
      {16384, 2, 1, ConvertStatus::too_many_frames, 0},
      {16383, 2, 1, ConvertStatus::ok, 32766},
      {-5, 2, 1, ConvertStatus::too_few_frames, 0},
      {32767, 999999000, 1, ConvertStatus::too_many_frames, 0},
  };
  for (const Scaled &c : cases) {
    frame_t total = 0;
    EXPECT_EQ(total_for(FrameRequest::scaled(c.numerator, c.denominator), c.old_total, total),
              c.status)
        << c.old_total << " * " << c.numerator << "/" << c.denominator;
    // A failed row's new_total of 0 is a filler, so the output is compared on success alone.
    if (c.status == ConvertStatus::ok) {
      EXPECT_EQ(total, c.new_total) << c.old_total;
    }
  }
}

}  // namespace
}  // namespace travolen
