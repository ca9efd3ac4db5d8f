/*
 * Finds out from Linux how many processors, physical cores and file descriptors this process may
 * use. The processor count starts from the CPU affinity and is lowered by the tightest quota among
 * the process's control groups. Reading files is kept apart from parsing, so the parsers work on
 * plain text. A missing or unreadable quota counts as no limit. Nothing is cached: a later call
 * sees changed limits, and raise_descriptor_limit changes one itself.
 */
#include "runtime/host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "text/text.hpp"

namespace corvane::runtime {
namespace {

constexpr std::string_view cgroup_root = "/sys/fs/cgroup";
// No use for more: the kernel's own default hard limit is 2^20.
constexpr rlim_t most_descriptors = rlim_t{1} << 20;

std::string_view first_line(std::string_view text) {
  return text::trim(text.substr(0, text.find('\n')), " \t\r");
}

// The first line of `text`, taken off it.
std::string_view take_line(std::string_view& text) {
  const auto eol = text.find('\n');
  const auto line = text.substr(0, eol);
  text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
  return line;
}

// Takes digits only, to the very end. "max" in cgroup v2 and "-1" in v1, which both mean
// unlimited, therefore come out as no value.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Rounds up, so part of a processor counts as a whole one: quota 150000 over period 100000 gives
// 249999 / 100000 = 2. A zero quota still gives 1.
std::optional<std::size_t> processors_of(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) return std::nullopt;
  return std::max<std::size_t>(1, static_cast<std::size_t>((quota + period - 1) / period));
}

// Reads until the stream ends instead of asking for the size, since files under /proc report a
// size of zero.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// `base` joined with `path` and each folder above it, down to `base` itself.
std::vector<std::string> folders_up(std::string_view base, std::string_view path) {
  std::vector<std::string> folders;
  std::string at(text::trim(path, " \t\r"));
  while (!at.empty() && at.back() == '/') at.pop_back();
  // "/a/b" gives base/a/b, base/a and base; "/" is empty by now and gives base alone. The path
  // must begin with a slash, as the kernel writes it, because each step cuts at one.
  for (;;) {
    folders.push_back(std::string(base) + at);
    if (at.empty()) return folders;
    at.erase(at.rfind('/'));
  }
}

// Compares whole names, so "cpu,cpuacct" matches and "cpuset" does not.
bool names_cpu(std::string_view controllers) {
  for (;;) {
    const auto comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) return false;
    controllers.remove_prefix(comma + 1);
  }
}

std::optional<std::size_t> tighter(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// A quota on a parent group binds its children too, so each level is read and the smallest kept: 4
// in the own folder and 2 in its parent give 2. Levels without the file, such as the v2 root, are
// passed over.
std::optional<std::size_t> cpu_quota() {
  const auto cgroups = read_file("/proc/self/cgroup");
  if (!cgroups) return std::nullopt;
  const auto groups = control_groups(*cgroups);
  std::optional<std::size_t> quota;
  for (const auto& folder : groups.v2) {
    if (auto cpu_max = read_file(folder + "/cpu.max")) quota = tighter(quota, cgroup_cpu_limit(*cpu_max));
  }
  for (const auto& folder : groups.v1) {
    auto limit = read_file(folder + "/cpu.cfs_quota_us");
    auto period = read_file(folder + "/cpu.cfs_period_us");
    if (limit && period) quota = tighter(quota, cgroup_v1_cpu_limit(*limit, *period));
  }
  return quota;
}

// The call fails when the kernel's mask is larger than cpu_set_t; the fallback may report 0 for
// unknown, hence the floor of 1.
std::size_t affinity_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// Core ids repeat from socket to socket and hyperthreads share one, so the pair of both ids is
// what gets counted. Two sockets of 4 cores with 2 threads each list 16 processors but 8 pairs.
// The physical id has to come before the core id within a block.
std::size_t count_physical_cores(std::string_view cpuinfo) {
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id;
  while (!cpuinfo.empty()) {
    const auto line = take_line(cpuinfo);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (first_line(line).empty()) physical_id.clear();  // a blank line ends one processor's block
      continue;
    }
    const auto name = first_line(line.substr(0, colon));
    const auto value = first_line(line.substr(colon + 1));
    if (name == "physical id") physical_id = std::string(value);
    if (name == "core id") cores.emplace(physical_id, std::string(value));
  }
  return cores.size();
}

// Zero means unknown: the file can't be read or lists no core ids.
std::size_t physical_cores() {
  const auto cpuinfo = read_file("/proc/cpuinfo");
  return cpuinfo ? count_physical_cores(*cpuinfo) : 0;
}

// "200000 100000" gives 2, and "max 100000" gives no limit.
std::optional<std::size_t> cgroup_cpu_limit(std::string_view cpu_max) {
  cpu_max = first_line(cpu_max);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = parse_u64(cpu_max.substr(0, space));
  const auto period = parse_u64(text::trim(cpu_max.substr(space + 1)));
  if (!quota || !period) return std::nullopt;
  return processors_of(*quota, *period);
}

std::optional<std::size_t> cgroup_v1_cpu_limit(std::string_view quota, std::string_view period) {
  const auto quota_us = parse_u64(first_line(quota));
  const auto period_us = parse_u64(first_line(period));
  if (!quota_us || !period_us) return std::nullopt;
  return processors_of(*quota_us, *period_us);
}

ControlGroups control_groups(std::string_view proc_self_cgroup) {
  ControlGroups groups;
  while (!proc_self_cgroup.empty()) {
    const auto line = take_line(proc_self_cgroup);
    // "<hierarchy>:<controllers>:<path>"; the path may hold colons itself.
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto hierarchy = line.substr(0, first);
    const auto controllers = line.substr(first + 1, second - first - 1);
    const auto path = line.substr(second + 1);
    // Version 2 has the single line "0::<path>". On a hybrid system both lists may be filled, and
    // cpu_quota reads both.
    if (hierarchy == "0" && controllers.empty()) {
      groups.v2 = folders_up(cgroup_root, path);
    } else if (names_cpu(controllers)) {
      // The controller list doubles as the name of the mount folder, as in
      // /sys/fs/cgroup/cpu,cpuacct.
      groups.v1 = folders_up(std::string(cgroup_root) + "/" + std::string(controllers), path);
    }
  }
  return groups;
}

// A quota can only lower the count: affinity 8 gives 2 with quota 2, and stays 8 with quota 16.
std::size_t available_processors(std::size_t affinity, std::optional<std::size_t> quota) {
  return std::max<std::size_t>(1, quota ? std::min(affinity, *quota) : affinity);
}

std::size_t available_processors() {
  return available_processors(affinity_processors(), cpu_quota());
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return descriptor_limit();
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    // A process may raise its soft limit up to the hard one without privileges. Soft 1024 under
    // hard 4096 becomes 4096, and an unlimited hard limit gives 2^20. The inner max keeps a soft
    // limit already above 2^20 from being lowered.
    raised.rlim_cur = std::min(limit.rlim_max, std::max(limit.rlim_cur, most_descriptors));
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(std::min(limit.rlim_cur, most_descriptors));
}

std::size_t descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return static_cast<std::size_t>(std::min(limit.rlim_cur, most_descriptors));
}

std::size_t open_descriptors() {
  if (DIR* folder = opendir("/proc/self/fd")) {
    std::size_t count = 0;
    while (const dirent* entry = readdir(folder)) {
      // Skips "." and "..", which are no descriptors.
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(folder);
    return count - 1;  // the folder's own
  }
  // Without /proc, each number is probed: F_GETFD fails on one that is not open. The cap bounds
  // the number of system calls, so descriptors from 65536 up are not counted.
  std::size_t count = 0;
  const int limit = static_cast<int>(std::min<std::size_t>(descriptor_limit(), 65536));
  for (int fd = 0; fd < limit; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) ++count;
  }
  return count;
}

}  // namespace corvane::runtime
