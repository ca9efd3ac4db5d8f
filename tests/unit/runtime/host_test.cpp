/*
 * Checks how the number of usable processors is derived from text in the formats of /proc and
 * cgroup files and from the thread's CPU affinity, and how that number sizes the worker pool and
 * its turns. The parsers are fed literal strings, so their results do not depend on the machine.
 * The last two tests use the real process: one narrows its affinity for a while, the other counts
 * its open descriptors around the life of a pool.
 */
#include "runtime/host.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/workers.hpp"

namespace corvane::runtime {
namespace {

TEST(PhysicalCores, CountsDistinctCoresOfEverySocket) {
  // Four processors share two pairs of physical id and core id, 0/0 and 0/1, so the count is 2.
  const std::string two_cores_four_threads =
      "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
      "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n\n";
  EXPECT_EQ(count_physical_cores(two_cores_four_threads), 2u);
  // Core 0 of socket 0 and core 0 of socket 1 are different cores; text without these fields
  // counts as 0.
  EXPECT_EQ(count_physical_cores("physical id : 0\ncore id : 0\n\nphysical id : 1\ncore id : 0\n\n"), 2u);
  EXPECT_EQ(count_physical_cores("processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\n"), 0u);
}

TEST(CgroupQuota, ReadsProcessorsRoundedUp) {
  // Quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, and 50000 / 100000 gives 1,
  // never 0. "max", a zero period or a negative quota means no limit is known.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases{
      {"150000 100000\n", 2},         {"50000 100000", 1},
      {"100000 100000", 1},           {"400000 100000", 4},
      {"max 100000\n", std::nullopt}, {"", std::nullopt},
      {"100000 0", std::nullopt},     {"-1 100000", std::nullopt}};
  for (const auto& [cpu_max, processors] : cases) EXPECT_EQ(cgroup_cpu_limit(cpu_max), processors) << cpu_max;

  EXPECT_EQ(cgroup_v1_cpu_limit("250000\n", "100000\n"), 3u);
  EXPECT_EQ(cgroup_v1_cpu_limit("-1\n", "100000\n"), std::nullopt);
}

TEST(CgroupQuota, LooksAtTheProcessGroupAndEveryGroupAboveIt) {
  // The list starts at the group itself and climbs to the mount root, so a limit set on a parent
  // can be found too.
  const auto v2 = control_groups("0::/system.slice/corvane.service\n");
  EXPECT_EQ(v2.v2, (std::vector<std::string>{"/sys/fs/cgroup/system.slice/corvane.service",
                                             "/sys/fs/cgroup/system.slice", "/sys/fs/cgroup"}));
  EXPECT_TRUE(v2.v1.empty());

  // In a container with a namespace of its own, the group is the root.
  EXPECT_EQ(control_groups("0::/\n").v2, std::vector<std::string>{"/sys/fs/cgroup"});

  // The path comes from the line that names the cpu controller; "cpuset" only begins with the same
  // letters and must not match.
  const auto v1 = control_groups("12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n3:cpuset:/docker/abc\n");
  EXPECT_TRUE(v1.v2.empty());
  EXPECT_EQ(v1.v1,
            (std::vector<std::string>{"/sys/fs/cgroup/cpu,cpuacct/docker/abc",
                                      "/sys/fs/cgroup/cpu,cpuacct/docker", "/sys/fs/cgroup/cpu,cpuacct"}));
}

TEST(AvailableProcessors, TakesTheSmallerOfAffinityAndQuota) {
  EXPECT_EQ(available_processors(16, std::nullopt), 16u);
  EXPECT_EQ(available_processors(16, 2), 2u);
  EXPECT_EQ(available_processors(1, 4), 1u);
  // Even an affinity count of zero yields one processor.
  EXPECT_EQ(available_processors(0, std::nullopt), 1u);
}

// Restricts the calling thread to the first `count` CPUs it may run on, while it lives.
class PinnedThread {
 public:
  // Picks the lowest CPUs from the saved mask, not CPUs 0 and up, since the process may be barred
  // from those: from {2, 5, 7} a count of 2 takes 2 and 5.
  explicit PinnedThread(std::size_t count) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < static_cast<int>(count); ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &pinned);
        ++taken;
      }
    }
    sched_setaffinity(0, sizeof pinned, &pinned);
  }
  // Pid 0 means the calling thread, so the object must be destroyed on the thread that made it.
  ~PinnedThread() { sched_setaffinity(0, sizeof saved_, &saved_); }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

 private:
  cpu_set_t saved_;
};

// Pinned to one CPU or two, the process gets two workers and one turn of long work: one worker
// always stays for everything else.
TEST(AvailableProcessors, FollowTheAffinityIntoTheWorkersAndTurns) {
  const std::size_t unpinned = available_processors();
  for (const std::size_t cpus : {1u, 2u, 3u}) {
    // A machine or quota with fewer CPUs cannot show this case, so it is skipped.
    if (cpus > unpinned) continue;
    SCOPED_TRACE(std::to_string(cpus) + " CPUs");
    PinnedThread pinned(cpus);
    ASSERT_EQ(available_processors(), cpus);
    WorkerPool pool(worker_count(available_processors()));
    // One or two CPUs give 2 workers and 1 turn; three give 3 workers and 2 turns.
    EXPECT_EQ(pool.size(), std::max<std::size_t>(cpus, 2));
    EXPECT_EQ(pool.turns().capacity(), std::max<std::size_t>(cpus, 2) - 1);
  }
}

TEST(Descriptors, CountsWhatIsOpenUnderTheLimit) {
  const std::size_t before = open_descriptors();
  // Expects at least the three standard streams to be open.
  EXPECT_GE(before, 3u);
  EXPECT_LE(before, descriptor_limit());
  {
    WorkerPool pool(2);
    // Each loop's reactor is made with the pool: an epoll, an eventfd and a timer descriptor.
    EXPECT_EQ(open_descriptors(), before + 6);
  }
  // The pool's destructor has run at the end of the block, so its six descriptors must be closed
  // again.
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace corvane::runtime
