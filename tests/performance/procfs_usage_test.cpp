/*
 * Checks how the texts of /proc become a usage record, first from made-up stat, status and io
 * texts with known sums, then against the running test process.
 */
#include "performance/procfs_usage.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kelmora::performance {
namespace {

TEST(ProcfsUsage, ReadsCpuMemoryAndDiskFromTheTexts) {
  // A command name holding blanks and parentheses does not shift the fields.
  const std::string stat = "42 (a b) c) S 1 42 42 0 -1 4194304 10 0 0 0 250 130 0 0 20 0 1 0 98765 1000 10";
  const std::string status = "Name:\tx\nVmHWM:\t    900 kB\nVmRSS:\t    800 kB\nRssAnon:\t 300 kB\nVmSwap:\t 10 kB\n";
  const std::string io = "rchar: 1\nread_bytes: 4096\nwrite_bytes: 8192\n";
  // At 100 ticks a second, 250 user ticks are 2.5 s, or 2,500,000,000 ns.
  const auto usage = resource_usage_from_texts(stat, status, io, 100);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->user_time_nanos, 2'500'000'000u);
  EXPECT_EQ(usage->system_time_nanos, 1'300'000'000u);
  EXPECT_EQ(usage->resident_bytes, 800u * 1024);
  // The footprint adds swapped pages to anonymous ones: 300 kB + 10 kB.
  EXPECT_EQ(usage->footprint_bytes, 310u * 1024);
  EXPECT_EQ(usage->lifetime_max_footprint_bytes, 900u * 1024);
  EXPECT_EQ(usage->disk_read_bytes, 4096u);
  EXPECT_EQ(usage->disk_written_bytes, 8192u);
  // An io text without the byte counters voids the whole result.
  EXPECT_FALSE(resource_usage_from_texts(stat, status, "rchar: 1\n", 100));
}

TEST(ProcfsUsage, ReadsALiveProcessAndNotAMissingOne) {
  EXPECT_TRUE(procfs_resource_usage(::getpid()));
  EXPECT_TRUE(procfs_start_time(::getpid()));
  EXPECT_FALSE(procfs_resource_usage(0));
  EXPECT_FALSE(procfs_resource_usage(2147483647));
}

}  // namespace
}  // namespace kelmora::performance
