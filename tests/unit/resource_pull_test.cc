/*
 * Checks the JSON report that a profiler builds from recorded phases, and the environment switch
 * that turns profiling on. Times are fixed and passed in, so the expected text can be exact to the
 * microsecond.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "commands/resource_pull.h"
#include "support/test_env.h"

namespace ravo::commands {
namespace {

using namespace std::chrono_literals;
using ravo::testing::ScopedEnv;

TEST(ResourcePullProfiler, AggregatesPhasesInOrderOfFirstOccurrence) {
  auto start = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + 5h + 6min + 7s + 120ms;
  resourcePullProfiler profiler(start, "skill", "r1", "latest");
  profiler.record("resolve_ref", 1500us + 999ns);  // cut to whole microseconds
  profiler.record("download_blob", 2ms);
  profiler.record("resolve_ref", 3ms);
  // resolve_ref sums 1.5 and 3 ms to 4.5, and the end lies 1000.25 ms after the start. Fractions
  // lose their trailing zeros, so .120250 prints as .12025.
  EXPECT_EQ(profiler.report(start + 1s + 250us, false),
            R"({"event":"resource_pull_profile","finishedAt":"2025-03-04T05:06:08.12025Z","kind":"skill",)"
            R"("phases":[{"count":2,"maxMs":3,"name":"resolve_ref","totalMs":4.5},)"
            R"({"count":1,"maxMs":2,"name":"download_blob","totalMs":2}],"ref":"latest","resourceId":"r1",)"
            R"("schemaVersion":1,"startedAt":"2025-03-04T05:06:07.12Z","success":false,"totalMs":1000.25})");
  resourcePullProfiler empty(start, "", "r1", "main");
  EXPECT_THAT(empty.report(start, true), ::testing::HasSubstr(R"("phases":[],"ref":"main")"));
}

TEST(ResourcePullProfiler, EnabledBySwitchWords) {
  ScopedEnv env;
  // Case and surrounding blanks do not matter; a word outside the accepted set, such as enabled
  // below, counts as off.
  for (const char* on : {"1", "on", " TRUE ", "Yes"}) {
    env.Set("RAVO_RESOURCE_PULL_PROFILE", on);
    EXPECT_TRUE(resourcePullProfileEnabled()) << on;
  }
  for (const char* off : {"", "0", "off", "enabled"}) {
    env.Set("RAVO_RESOURCE_PULL_PROFILE", off);
    EXPECT_FALSE(resourcePullProfileEnabled()) << off;
  }
}

}  // namespace
}  // namespace ravo::commands
