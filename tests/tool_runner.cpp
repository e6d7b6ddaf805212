#include "tool_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace travolen::testing {

bool tool_is_windows() {
#if defined(TRAVOLEN_RUNNER)
  return true;
#else
  return false;
#endif
}

const char *const kBanner =
    "\nTravolen utility for Imagine using Imaging Staging Language.\nVersion 1.0, Jan 1995\n\n";

namespace {

[[noreturn]] void exec_tool(const std::string &directory, const std::vector<std::string> &args,
                            const ToolOptions &options, int out_fd, int err_fd) {
  if (chdir(directory.c_str()) != 0) _exit(127);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  if (options.file_size_limit >= 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                       static_cast<rlim_t>(options.file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  std::vector<std::string> words;
#if defined(TRAVOLEN_RUNNER)
  // The Windows build runs under Wine, quietly, with UTF-8 names.
  words.emplace_back(TRAVOLEN_RUNNER);
  setenv("WINEDEBUG", "-all", 1);
  setenv("LANG", "C.UTF-8", 1);
#endif
  words.emplace_back(TRAVOLEN_BINARY);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// Everything that is left to read from `fd`; the tool says little, so its
// console text fits in a pipe and is read once it has ended.
std::string drain(int fd) {
  std::string text;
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
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/travolen-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void remove_tree(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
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
  RunningTool tool;
  tool.pid = fork();
  if (tool.pid < 0) throw std::runtime_error("fork failed");
  if (tool.pid == 0) {
    close(out[0]);
    close(err[0]);
    exec_tool(directory, args, options, out[1], err[1]);
  }
  close(out[1]);
  close(err[1]);
  tool.out_fd = out[0];
  tool.err_fd = err[0];
  return tool;
}

ToolResult finish_tool(const RunningTool &tool) {
  int wait_status = 0;
  waitpid(tool.pid, &wait_status, 0);
  ToolResult result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.out = drain(tool.out_fd);
  result.err = drain(tool.err_fd);
  return result;
}

ToolResult run_tool(const std::string &directory, const std::vector<std::string> &args,
                    const ToolOptions &options) {
  return finish_tool(start_tool(directory, args, options));
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  if (!file) throw std::runtime_error("cannot write " + path);
}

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
    if (S_ISLNK(info.st_mode)) {
      entries[name] = "<link>";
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
