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

const char *const kBanner =
    "\nTravolen utility for Imagine using Imaging Staging Language.\nVersion 1.0, Jan 1995\n\n";

namespace {

[[noreturn]] void exec_tool(const std::string &directory, const std::vector<std::string> &args,
                            const ToolOptions &options, const std::string &out,
                            const std::string &err) {
  if (chdir(directory.c_str()) != 0) _exit(127);
  const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out_fd < 0 || err_fd < 0) _exit(127);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  if (options.file_size_limit >= 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                       static_cast<rlim_t>(options.file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  std::vector<std::string> words;
  if (const char *runner = std::getenv("TRAVOLEN_RUNNER"); runner != nullptr && *runner != 0) {
    words.emplace_back(runner);
  }
  words.emplace_back(TRAVOLEN_BINARY);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

std::string capture_base() {
  const char *base = std::getenv("TMPDIR");
  static int counter = 0;
  return std::string(base != nullptr ? base : "/tmp") + "/travolen-capture-" +
         std::to_string(getpid()) + "-" + std::to_string(counter++);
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
  RunningTool tool;
  const std::string base = capture_base();
  tool.out_path = base + ".out";
  tool.err_path = base + ".err";
  tool.pid = fork();
  if (tool.pid < 0) throw std::runtime_error("fork failed");
  if (tool.pid == 0) exec_tool(directory, args, options, tool.out_path, tool.err_path);
  return tool;
}

ToolResult finish_tool(const RunningTool &tool) {
  int wait_status = 0;
  waitpid(tool.pid, &wait_status, 0);
  ToolResult result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.out = read_file(tool.out_path);
  result.err = read_file(tool.err_path);
  unlink(tool.out_path.c_str());
  unlink(tool.err_path.c_str());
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
