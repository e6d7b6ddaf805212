// SPDX-License-Identifier: MIT
// Runs the built tool as a whole process in a directory of a test's own.
#ifndef TRAVOLEN_TOOL_RUNNER_H
#define TRAVOLEN_TOOL_RUNNER_H

#include <map>
#include <string>
#include <vector>

namespace travolen::testing {

struct ToolResult {
  int status = -1;    // the exit status, or -1 when a signal ended it
  int signal = 0;     // the signal that ended it, if one did
  long peak_kib = 0;  // the most memory it held at once (its peak resident set)
  std::string out;
  std::string err;
};

// How the console is given to the tool.
enum class Console {
  pipes,       // stdout and stderr each a pipe, read when the tool has ended
  one_pipe,    // both into one pipe, in the order written
  closed_out,  // stdout a pipe whose reader has gone
  full_out,    // stdout the device that is always full
};

struct ToolOptions {
  long file_size_limit =
      -1;  // bytes any file may grow to, as a shell's ulimit -f sets it; -1 for none
  long memory_limit = -1;  // bytes of address space, as a shell's ulimit -v sets it; -1 for none
  long open_files_limit = -1;        // descriptors open at once, as ulimit -n sets it; -1 for none
  std::vector<std::string> wrapper;  // a command the tool runs under (strace, say)
  Console console = Console::pipes;
  // Files, by their paths from the run's directory, given as standard
  // input and as standard output in place of the pipe; "" for none.
  std::string input_from;
  std::string output_to;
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
// regular files and "<dir>", "<link>", "<fifo>" or "<device>" for the rest.
std::map<std::string, std::string> directory_content(const std::string &directory);

// Waits up to `seconds` for `path` to exist (not following a link).
bool wait_for_file(const std::string &path, double seconds = 20);

// A scene of `actors` actors, each with a chain of three entries over 60
// frames, and what it becomes at `total` frames (a multiple of 60).
std::string test_scene(int actors);
std::string test_scene_at(int actors, int total);

// The file's permission bits.
unsigned mode_of(const std::string &path);

// A new directory on another file system than `here` (a tmpfs at
// /dev/shm), or "" when there is none.
std::string other_file_system(const std::string &here);

// True when the tests run as root.
bool running_as_root();

// True when strace is there to hold a run or make its calls fail.
bool have_strace();

// A wrapper that runs the tool under strace (following its threads, its
// own output thrown away) with `inject` done to the calls named `calls`:
// strace's "inject=CALLS:INJECT", for instance "fsync:delay_enter=2000000"
// or "pread64:error=EIO:when=3".
std::vector<std::string> under_strace(const std::string &calls, const std::string &inject);

// True when the tool under test is the Windows build, run under Wine.
bool tool_is_windows();

// True when the tool under test is built with the sanitizers, whose
// runtime makes system calls and takes address space of its own.
bool tool_is_sanitized();

// What the tool prints before anything else.
extern const char *const kBanner;

// What the tool wrote to standard output after its banner; all of it when
// the banner is not there, so that a failed check shows what came instead.
std::string after_banner(const ToolResult &result);

}  // namespace travolen::testing

#endif
