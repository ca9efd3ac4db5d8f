#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the process may take of its host: the processors it may run on and its descriptors.
namespace corvane::runtime {

// The number of physical cores that a /proc/cpuinfo text lists (distinct physical id and core
// id); 0 when it lists none.
std::size_t count_physical_cores(std::string_view cpuinfo);
// The same for this machine; 0 when /proc/cpuinfo lists none or cannot be read.
std::size_t physical_cores();

// Processors allowed by a cgroup v2 "cpu.max" text ("<quota> <period>", or "max <period>" for
// no limit), rounded up; none when it sets no limit or does not read.
std::optional<std::size_t> cgroup_cpu_limit(std::string_view cpu_max);
// The same from cgroup v1's "cpu.cfs_quota_us" and "cpu.cfs_period_us" texts (a quota of -1:
// no limit).
std::optional<std::size_t> cgroup_v1_cpu_limit(std::string_view quota, std::string_view period);

// The control groups whose CPU limits bind the process, as /proc/self/cgroup names them: its
// own folder and every folder above it, innermost first, below the v2 hierarchy ("v2") and
// below the v1 cpu controller's ("v1"). A v1 folder that is not mounted where it is named (a
// container sees its own group as the root) falls back on the folders above it.
struct ControlGroups {
  std::vector<std::string> v2;
  std::vector<std::string> v1;
};
ControlGroups control_groups(std::string_view proc_self_cgroup);

// The processors of an affinity of `affinity` CPUs under a quota of `quota` processors: the
// smaller of the two, at least one.
std::size_t available_processors(std::size_t affinity, std::optional<std::size_t> quota);
// The processors this process may use: its CPU affinity, bounded by its control group's CPU
// quota when one is set.
std::size_t available_processors();

// Raises the soft descriptor limit to the hard one; the limit in force afterwards.
std::size_t raise_descriptor_limit();
// The descriptor limit in force.
std::size_t descriptor_limit();
// The descriptors the process holds open now.
std::size_t open_descriptors();

}  // namespace corvane::runtime
