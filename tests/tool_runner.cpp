// SPDX-License-Identifier: MIT
#include "tool_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace travolen::testing {

// Runs the tool as a child process for the tests and gives them the files, scenes and directory
// listings they check it with. A run goes from run_tool through start_tool, which makes the pipes
// and forks, to exec_tool in the child, which sets up descriptors, signals, limits and environment
// before the exec. finish_tool then reaps the child and empties the pipes into a ToolResult. Every
// started run needs one finish_tool call, as that is where the process is waited for and the read
// ends are closed. On a Wine build, run_tool repeats a run that Wine itself failed to start.
bool have_strace() {
  return access("/usr/bin/strace", X_OK) == 0;
}

// strace's own report goes to /dev/null so that it does not mix with the tool's stderr, which the
// tests read. The same call list feeds both trace and inject, so every call to be tampered with is
// also traced.
std::vector<std::string> under_strace(const std::string &calls, const std::string &inject) {
  return {"strace",
          "-f",
          "-qq",
          "-o",
          "/dev/null",
          "-e",
          "trace=" + calls,
          "-e",
          "inject=" + calls + ":" + inject};
}

// Fixed by a macro when the tests are compiled, not probed from the binary, so the tests and the
// tool must be built with matching settings.
bool tool_is_sanitized() {
#if defined(TRAVOLEN_TOOL_SANITIZED)
  return true;
#else
  return false;
#endif
}

bool tool_is_windows() {
#if defined(TRAVOLEN_RUNNER)
  return true;
#else
  return false;
#endif
}

// Compared byte for byte, both to strip the banner and to tell that the tool really ran under
// Wine, so it must change together with the tool's text.
const char *const kBanner =
    "\nTravolen utility for Imagine using Imaging Staging Language.\nVersion 1.0, Jan 1995\n\n";

namespace {

// Runs in the forked child and never returns. Failures leave by _exit(127), the shell's status for
// a command that could not be run, because a plain exit would flush stdio buffers copied from the
// test process and run its exit handlers.
[[noreturn]] void exec_tool(const std::string &directory, const std::vector<std::string> &args,
                            const ToolOptions &options, int out_fd, int err_fd) {
  if (chdir(directory.c_str()) != 0) _exit(127);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  if (options.console == Console::full_out) {
    const int full = open("/dev/full", O_WRONLY);
    if (full < 0) _exit(127);
    dup2(full, 1);
  }
  // Opened after the chdir, so relative paths count from the run's directory.
  if (!options.input_from.empty()) {
    const int input = open(options.input_from.c_str(), O_RDONLY);
    if (input < 0) _exit(127);
    dup2(input, 0);
  }
  // Comes after the console choice, so a named output file replaces either the pipe or /dev/full
  // as stdout.
  if (!options.output_to.empty()) {
    const int output = open(options.output_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (output < 0) _exit(127);
    dup2(output, 1);
  }
  // The tool starts as it would from a shell: no signal ignored or blocked.
  for (int signal : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
  // The signal mask survives an exec, as ignored signals do, so whatever the test process had
  // blocked would otherwise reach the tool.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.file_size_limit >= 0) {
#if defined(TRAVOLEN_RUNNER)
    // A Windows program knows no SIGXFSZ; under Wine the limit stands in
    // for a full disk, where a write fails.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // Soft and hard limit are set alike, so the tool cannot raise its own. 0 is a real limit here;
    // only a negative option means none.
    const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                       static_cast<rlim_t>(options.file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (options.memory_limit >= 0) {
    const rlimit limit{static_cast<rlim_t>(options.memory_limit),
                       static_cast<rlim_t>(options.memory_limit)};
    setrlimit(RLIMIT_AS, &limit);
  }
  if (options.open_files_limit >= 0) {
    const rlimit limit{static_cast<rlim_t>(options.open_files_limit),
                       static_cast<rlim_t>(options.open_files_limit)};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<std::string> words;
#if defined(TRAVOLEN_RUNNER)
  // The Windows build runs under Wine, quietly, with UTF-8 names.
  words.emplace_back(TRAVOLEN_RUNNER);
  setenv("WINEPREFIX", TRAVOLEN_WINE_PREFIX, 1);
  setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
  setenv("WINEDEBUG", "-all", 1);
  setenv("LANG", "C.UTF-8", 1);
#endif
  // A sanitizer build's leak check cannot run under a tracer such as strace.
  if (!options.wrapper.empty()) setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
  // The wrapper precedes the binary, so it becomes the program executed and takes the rest as its
  // command: {"strace", "-f"} with args {"a", "b"} gives strace -f, the binary, a, b.
  words.insert(words.end(), options.wrapper.begin(), options.wrapper.end());
  words.emplace_back(TRAVOLEN_BINARY);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers lead into the strings of words, which must not change or grow from here until
  // the exec.
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// Everything that is left to read from `fd`; the tool says little, so its
// console text fits in a pipe and is read once it has ended.
std::string drain(int fd) {
  // Takes ownership of the descriptor and closes it. A negative one, as closed_out leaves for
  // stdout, yields empty text.
  std::string text;
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  return text;
}

}  // namespace

std::string make_scratch_directory() {
  const char *base = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X's in place, so the string must be writable and afterwards holds
  // the real name.
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/travolen-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// lstat keeps links from being followed: a link to a directory is unlinked and its target left
// alone. Errors are ignored, so a path that is already gone is fine.
void remove_tree(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    // A test may have taken away the directory's permissions; without them its entries could not
    // be listed or removed.
    chmod(path.c_str(), 0700);
    if (DIR *dir = opendir(path.c_str())) {
      while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

RunningTool start_tool(const std::string &directory, const std::vector<std::string> &args,
                       const ToolOptions &options) {
  // Pipes, not files, so that a file-size limit meant for the tool's own
  // files does not cut its console text.
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  // Closed before the fork, so neither process holds a read end and the tool's very first write to
  // stdout finds no reader.
  if (options.console == Console::closed_out) {  // no reader, from the start
    close(out[0]);
    out[0] = -1;
  }
  RunningTool tool;
  tool.pid = fork();
  if (tool.pid < 0) throw std::runtime_error("fork failed");
  if (tool.pid == 0) {
    if (out[0] >= 0) close(out[0]);
    close(err[0]);
    exec_tool(directory, args, options, out[1],
              options.console == Console::one_pipe ? out[1] : err[1]);
  }
  // The parent must give up its write ends, or drain would never see the end of the text and would
  // block in read.
  close(out[1]);
  close(err[1]);
  tool.out_fd = out[0];
  tool.err_fd = err[0];
  return tool;
}

// Call it once per run: it reaps the pid and closes both descriptors, while the const RunningTool
// keeps their old numbers.
ToolResult finish_tool(const RunningTool &tool) {
  int wait_status = 0;
  struct rusage usage {};
  // wait4 rather than waitpid, as it also reports this child's resource usage, from which the peak
  // memory comes.
  wait4(tool.pid, &wait_status, 0, &usage);
  ToolResult result;
  result.peak_kib = usage.ru_maxrss;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  result.out = drain(tool.out_fd);
  result.err = drain(tool.err_fd);
  return result;
}

std::string after_banner(const ToolResult &result) {
  const std::string banner(kBanner);
  // Output shorter than the banner compares unequal and is returned whole.
  return result.out.compare(0, banner.size(), banner) == 0 ? result.out.substr(banner.size())
                                                           : result.out;
}

namespace {

// True when Wine itself failed before the tool's first line (its client
// lost the server, say): the tool never ran, so nothing of it is tested.
bool wine_failed_to_start(const ToolResult &result) {
#if defined(TRAVOLEN_RUNNER)
  // Both signs are needed: the banner missing from stdout and a Wine error in either stream. A
  // tool that printed its banner and failed later is not run again.
  const std::string console = result.out + result.err;
  return result.out.find(kBanner) == std::string::npos &&
         (console.find("wine client error") != std::string::npos ||
          console.find("wineserver") != std::string::npos);
#else
  (void)result;
  return false;
#endif
}

// Starts a lasting wineserver and Wine's services, free of any limit set
// for a run, unless they run already; waits until they serve.
void start_wine_server() {
#if defined(TRAVOLEN_RUNNER)
  // Forked from the test process, whose own limits are untouched since exec_tool sets them only in
  // its child.
  const pid_t pid = fork();
  if (pid == 0) {
    const int none = open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) dup2(none, fd);
    execlp("bash", "bash", TRAVOLEN_WINE_SERVER, "ensure", TRAVOLEN_BINARY, TRAVOLEN_WINE_PREFIX,
           static_cast<char *>(nullptr));
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
#endif
}

}  // namespace

ToolResult run_tool(const std::string &directory, const std::vector<std::string> &args,
                    const ToolOptions &options) {
  ToolResult result = finish_tool(start_tool(directory, args, options));
  // At most three runs in all. Outside the Wine build the check is always false, so the first
  // result stands.
  for (int retry = 0; retry < 2 && wine_failed_to_start(result); ++retry) {
    std::fprintf(stderr, "Wine did not start the tool (%s); starting it again.\n",
                 result.err.c_str());
    start_wine_server();
    result = finish_tool(start_tool(directory, args, options));
  }
  return result;
}

bool wait_for_file(const std::string &path, double seconds) {
  struct stat info;
  // Counts sleeps of 5 ms, not clock time, so the default 20 seconds means about 4000 looks and
  // may last somewhat longer. Existence says nothing about whether the file is fully written.
  for (double waited = 0; waited < seconds; waited += 0.005) {
    if (lstat(path.c_str(), &info) == 0) return true;
    usleep(5000);
  }
  return false;
}

std::string test_scene(int actors) {
  std::string text = "STAGE\r\nMAXFRAMES 60\r\n";
  for (int i = 0; i < actors; ++i) {
    text += "ACTOR \"a" + std::to_string(i) +
            "\"\r\n  FRAMES 1 20\r\n  FRAMES 21 40\r\n"
            "  FRAMES 41 60\r\n  POSITION 1.0 2.0 3.0\r\n";
  }
  return text;
}

std::string test_scene_at(int actors, int total) {
  // For a total of 120 the chain becomes 1-40, 41-80 and 81-120, matching 1-20, 21-40 and 41-60 in
  // test_scene. The spaces before line ends and the missing indents belong to the expected text,
  // which tests compare exactly.
  const std::string third = std::to_string(total / 3), two_thirds = std::to_string(2 * total / 3);
  const std::string after_third = std::to_string(total / 3 + 1);
  const std::string after_two_thirds = std::to_string(2 * total / 3 + 1);
  std::string text = "STAGE \r\nMAXFRAMES " + std::to_string(total) + " \r\n";
  for (int i = 0; i < actors; ++i) {
    text += "ACTOR \"a" + std::to_string(i) + "\" \r\nFRAMES 1 " + third + " \r\nFRAMES " +
            after_third + " " + two_thirds + " \r\nFRAMES " + after_two_thirds + " " +
            std::to_string(total) + " \r\nPOSITION 1.0 2.0 3.0 \r\n";
  }
  return text;
}

unsigned mode_of(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return 0;
  // Drops the file type but keeps the setuid, setgid and sticky bits. A path that cannot be
  // examined also gives 0, the same as a file with no permissions.
  return info.st_mode & 07777;
}

std::string other_file_system(const std::string &here) {
  struct stat scratch, shm;
  if (stat(here.c_str(), &scratch) != 0 || stat("/dev/shm", &shm) != 0) return "";
  // Equal device numbers mean one file system, where a rename between the two directories would
  // simply work.
  if (scratch.st_dev == shm.st_dev || access("/dev/shm", W_OK) != 0) return "";
  std::string pattern = "/dev/shm/travolen-test-XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

bool running_as_root() {
  return geteuid() == 0;
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  if (!file) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as "", just like an empty one.
std::string read_file(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

std::map<std::string, std::string> directory_content(const std::string &directory) {
  std::map<std::string, std::string> entries;
  DIR *dir = opendir(directory.c_str());
  if (dir == nullptr) return entries;
  while (dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = directory + "/" + name;
    struct stat info;
    lstat(path.c_str(), &info);
    // Sorted out by type before any reading, since opening a FIFO without a writer would block the
    // test.
    if (S_ISLNK(info.st_mode)) {
      entries[name] = "<link>";
    } else if (S_ISFIFO(info.st_mode)) {
      entries[name] = "<fifo>";
    } else if (S_ISCHR(info.st_mode)) {
      entries[name] = "<device>";
    } else if (S_ISDIR(info.st_mode)) {
      entries[name] = "<dir>";
    } else {
      entries[name] = read_file(path);
    }
  }
  closedir(dir);
  return entries;
}

}  // namespace travolen::testing
