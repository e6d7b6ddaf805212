// Runs the built tool as a whole process in a directory of a test's own.
#ifndef TRAVOLEN_TOOL_RUNNER_H
#define TRAVOLEN_TOOL_RUNNER_H

#include <map>
#include <string>
#include <vector>

namespace travolen::testing {

struct ToolResult {
  int status = -1;  // the exit status, or -1 when a signal ended it
  std::string out;
  std::string err;
};

struct ToolOptions {
  long file_size_limit = -1;  // bytes any file may grow to; -1 for none
};

// A fresh, empty directory under the system's temporary directory; it and
// its content are removed by remove_tree.
std::string make_scratch_directory();
void remove_tree(const std::string &path);

// Runs travolen with `args` in `directory`; waits for it.
ToolResult run_tool(const std::string &directory, const std::vector<std::string> &args,
                    const ToolOptions &options = {});

// Starts travolen without waiting; finish_tool waits for it.
struct RunningTool {
  int pid = -1;
  int out_fd = -1, err_fd = -1;
};
RunningTool start_tool(const std::string &directory, const std::vector<std::string> &args,
                       const ToolOptions &options = {});
ToolResult finish_tool(const RunningTool &tool);

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);

// Every entry of `directory` (not recursing), by name, with the content of
// regular files and "<dir>" or "<link>" for the rest.
std::map<std::string, std::string> directory_content(const std::string &directory);

// True when the tool under test is the Windows build, run under Wine.
bool tool_is_windows();

// What the tool prints before anything else.
extern const char *const kBanner;

}  // namespace travolen::testing

#endif
