// SPDX-License-Identifier: MIT
// How many processors a run may use on POSIX systems: its affinity mask,
// held to a CPU quota of its control group (cgroup v2 or v1) or of a group
// above it. Only the conversion in parts asks.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform.h"

#if defined(TRAVOLEN_CONVERTS_IN_PARTS)

namespace travolen {

namespace {

// Reads one or two numbers from the start of the file at `path`; false
// when there are fewer. A word such as "max" is no number.
bool read_numbers(const std::string &path, long long &first, long long *second) {
  std::FILE *file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  const int wanted = second != nullptr ? 2 : 1;
  const int got = second != nullptr ? std::fscanf(file, "%lld %lld", &first, second)
                                    : std::fscanf(file, "%lld", &first);
  std::fclose(file);
  return got == wanted;
}

// The processors a CPU quota of `quota` per `period` allows, rounded up;
// 0 for no quota.
unsigned processors_of_quota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::max(1LL, (quota + period - 1) / period));
}

// The quota set on the control group directory `dir`: cgroup v2's cpu.max
// ("max" or quota and period), or v1's cfs quota (-1 for none) and period.
unsigned quota_at(const std::string &dir, bool v2) {
  long long quota = 0, period = 0;
  if (v2) {
    return read_numbers(dir + "/cpu.max", quota, &period) ? processors_of_quota(quota, period) : 0;
  }
  if (!read_numbers(dir + "/cpu.cfs_quota_us", quota, nullptr) ||
      !read_numbers(dir + "/cpu.cfs_period_us", period, nullptr)) {
    return 0;
  }
  return processors_of_quota(quota, period);
}

// True when `list`, controllers separated by commas, names `name`.
bool names_controller(std::string_view list, std::string_view name) {
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (list.substr(at, comma - at) == name) return true;
    at = comma + 1;
  }
  return false;
}

// The fewest processors a CPU quota of the process's control group, or of
// a group above it, allows; 0 where none is set or none can be read. As a
// container or a systemd slice sets it, where every processor is visible.
unsigned processors_of_cgroup() {
  std::FILE *groups = std::fopen("/proc/self/cgroup", "re");
  if (groups == nullptr) return 0;
  unsigned fewest = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, groups) != nullptr) {
    // "hierarchy:controllers:path"; v2's hierarchy has no controllers.
    std::string_view entry(line);
    if (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
    const std::size_t first = entry.find(':');
    const std::size_t second = entry.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = entry.substr(first + 1, second - first - 1);
    const bool v2 = controllers.empty();
    if (!v2 && !names_controller(controllers, "cpu")) continue;
    struct stat unified;
    std::string root = "/sys/fs/cgroup";
    if (!v2) {
      root += "/cpu";
    } else if (stat("/sys/fs/cgroup/cgroup.controllers", &unified) != 0) {
      root += "/unified";  // v1 and v2 side by side
    }
    // The group's own limit, and those of the groups above it.
    for (std::string dir = root + std::string(entry.substr(second + 1)); dir.size() >= root.size();
         dir.resize(dir.rfind('/'))) {
      const unsigned allowed = quota_at(dir, v2);
      if (allowed != 0 && (fewest == 0 || allowed < fewest)) fewest = allowed;
      if (dir.size() == root.size()) break;
    }
  }
  std::fclose(groups);
  return fewest;
}

}  // namespace

unsigned processors_available() {
  unsigned count = 0;
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
#endif
  if (count == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  const unsigned quota = processors_of_cgroup();
  return quota != 0 ? std::min(count, quota) : count;
}

}  // namespace travolen

#endif
