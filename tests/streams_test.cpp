// SPDX-License-Identifier: MIT
// Standard input and standard output as the input and the output: the
// stream holds the converted file alone, every message goes to standard
// error, nothing is replaced, and a failed write is a failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch_test.h"

namespace travolen::testing {
namespace {

using Files = std::map<std::string, std::string>;

const std::string kScene =
    "STAGE\r\nMAXFRAMES 60\r\nACTOR ball\r\n  FRAMES 1 30\r\n  FRAMES 31 60\r\n";
const std::string kConverted =
    "STAGE \r\nMAXFRAMES 180 \r\nACTOR ball \r\nFRAMES 1 90 \r\nFRAMES 91 180 \r\n";
const std::string kUsage =
    "Usage:     travolen <filename> [outputfile] -<number of frames>\n"
    "Input filename should be staging file in ASCII format.\n"
    "Ex: travolen stage stage.1 -180\n";
const std::string kStreamFailed = "Error writing standard output.\n";
const std::string kBannerText = kBanner;

using Streams = ScratchTest;

TEST_F(Streams, TheStreamHoldsTheFileAndTheMessagesGoToStandardError) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string input;  // given as standard input, from a file
    std::string out;    // standard output, all of it
    std::string err;
    int status;
    Files after;  // besides "scene" and "input", as they were
  };
  const std::string cut =
      "STAGE\r\nH 60\r\nFRAMES 1 30\r\n\x1a"
      "ACTOR b\r\n";
  const Case cases[] = {
      {"a file to standard output", {"scene", "-", "-180"}, "", kConverted, kBanner, 0, {}},
      {"standard input to a file",
       {"-", "out", "-180"},
       kScene,
       kBanner,
       "",
       0,
       {{"out", kConverted}}},
      {"standard input to standard output", {"-", "-", "-180"}, kScene, kConverted, kBanner, 0, {}},
      {"a scale on the streams", {"--scale", "3", "-", "-"}, kScene, kConverted, kBanner, 0, {}},
      {"standard input cannot be converted in place",
       {"-", "-180"},
       kScene,
       kBannerText + kUsage,
       "",
       1,
       {}},
      {"nor with a scale", {"-", "--scale", "2"}, kScene, kBannerText + kUsage, "", 1, {}},
      {"a backup of standard output is a usage error",
       {"--backup", "scene", "-", "-180"},
       "",
       "",
       kBannerText + kUsage,
       1,
       {}},
      {"not a staging file",
       {"-", "-", "-180"},
       "NOT STAGE\r\n",
       "",
       kBannerText + "Input file is not Imagine Staging Language file.\n",
       1,
       {}},
      {"a zero total writes nothing",
       {"-", "-", "-180"},
       "STAGE\r\nH 0\r\n",
       "",
       kBannerText + "Floating point error: Divide by 0.\nAbnormal program termination\n",
       3,
       {}},
      {"text after a Ctrl-Z is left out, and said",
       {"-", "-", "-120"},
       cut,
       "STAGE \r\nH 120 \r\nFRAMES 1 60 \r\n",
       kBannerText + "Text follows the Ctrl-Z on line 4: 9 bytes after it were not converted.\n",
       0,
       {}},
  };
  for (const Case &c : cases) {
    remove_tree(dir);
    dir = make_scratch_directory();
    write_file(path("scene"), kScene);
    write_file(path("input"), c.input);
    ToolOptions options;
    options.input_from = path("input");
    const ToolResult result = run_tool(dir, c.args, options);
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
    Files after = c.after;
    after["scene"] = kScene;
    after["input"] = c.input;
    EXPECT_EQ(directory_content(dir), after) << c.name;  // no temporary file either
  }
}

TEST_F(Streams, AWriteThatFailsIsAFailure) {
  // Standard output full, or a pipe whose reader has gone: the run says so
  // and ends with 1, and the input is as it was.
  for (const Console console : {Console::full_out, Console::closed_out}) {
    write_file(path("scene"), kScene);
    ToolOptions options;
    options.console = console;
    const ToolResult result = run_tool(dir, {"scene", "-", "-180"}, options);
    EXPECT_EQ(result.err, kBannerText + kStreamFailed);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(directory_content(dir), (Files{{"scene", kScene}}));
  }
}

TEST_F(Streams, APipeIsReadAsItComesAndALargeFileWrittenWhole) {
  if (tool_is_windows()) GTEST_SKIP() << "a POSIX shell's pipe";
  // Many times the largest read, from a pipe, and out into a file.
  const std::string scene = test_scene(60000);
  write_file(path("scene"), scene);
  ToolOptions options;
  options.wrapper = {"sh", "-c", "cat scene | \"$0\" \"$@\""};
  options.output_to = path("converted");
  const ToolResult result = run_tool(dir, {"-", "-", "-120"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(path("converted")), test_scene_at(60000, 120));
  EXPECT_EQ(result.err, kBanner);
}

TEST_F(Streams, StandardOutputAppendedToTheInputIsRefused) {
  if (tool_is_windows()) GTEST_SKIP() << "a POSIX shell's redirection";
  // Else the input would grow as fast as it is read; and nothing, the
  // banner neither, goes into it.
  const std::vector<std::string> forms[] = {
      {"scene", "-", "-180"},
      {"-", "-", "-180"},
      {"--table", "scene", "-180"},
      {"--json", "scene", "-180"},
      {"--summary", "-180", "a", "scene"},
  };
  for (const std::vector<std::string> &args : forms) {
    write_file(path("scene"), kScene);
    write_file(path("a"), kScene);
    ToolOptions options;
    options.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" >>scene <scene"};
    const ToolResult result = run_tool(dir, args, options);
    EXPECT_EQ(result.err, kBannerText + "Standard output is the input file.\n") << args[0];
    EXPECT_EQ(result.status, 1) << args[0];
    EXPECT_EQ(directory_content(dir), (Files{{"a", kScene}, {"scene", kScene}})) << args[0];
  }
}

TEST_F(Streams, AnInputThatIsTheOutputKeepsTheTextAfterItsCtrlZ) {
  // By another name, or as standard input, the input is the output: a
  // conversion would lose what follows the Ctrl-Z, as in place.
  const std::string cut =
      "STAGE\r\nH 60\r\nFRAMES 1 30\r\n\x1a"
      "ACTOR b\r\n";
  std::vector<std::vector<std::string>> forms = {{"scene", "./scene", "-120"}};
  // Wine's standard input of a file cannot be told from another file.
  if (!tool_is_windows()) forms.push_back({"-", "scene", "-120"});
  for (const std::vector<std::string> &args : forms) {
    write_file(path("scene"), cut);
    ToolOptions options;
    options.input_from = path("scene");
    const ToolResult result = run_tool(dir, args, options);
    EXPECT_EQ(after_banner(result),
              "Text follows the Ctrl-Z on line 4; the file was not converted.\n")
        << args[0];
    EXPECT_EQ(result.status, 1) << args[0];
    EXPECT_EQ(directory_content(dir), (Files{{"scene", cut}})) << args[0];
  }
}

TEST_F(Streams, AClosedStandardStreamIsNoFileTheRunOpens) {
  if (tool_is_windows()) GTEST_SKIP() << "a POSIX shell's closed descriptors";
  write_file(path("scene"), kScene);
  ToolOptions options;
  options.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" <&-"};
  ToolResult result = run_tool(dir, {"-", "out", "-180"}, options);
  EXPECT_EQ(after_banner(result), "Cannot open input file -\n");
  EXPECT_EQ(result.status, 1);
  options.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" >&-"};
  result = run_tool(dir, {"scene", "-", "-180"}, options);
  EXPECT_EQ(result.err, kBannerText + kStreamFailed);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(directory_content(dir), (Files{{"scene", kScene}}));
}

}  // namespace
}  // namespace travolen::testing
