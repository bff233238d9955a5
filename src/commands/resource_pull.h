// `ravo resource pull <kind> <resourceId> <dir>`: resolve a ref to its
// version and materialise that version's tree into a directory, with an
// optional timing profile (RAVO_RESOURCE_PULL_PROFILE) on standard error.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "commands/command.h"
#include "commands/dependencies.h"
#include "core/context.h"
#include "core/error.h"

namespace ravo::commands {

struct resourcePullParams {
  std::string kind;
  std::string resourceID;
  std::string dir;
  std::string ref = "latest";
  bool asJSON = false;
};

// Phase timings of one pull. Observations arrive from transfer workers, so
// every aggregate is updated under the mutex.
class resourcePullProfiler {
 public:
  resourcePullProfiler(std::chrono::system_clock::time_point startedAt, std::string kind, std::string resource,
                       std::string ref);
  void record(const std::string& name, std::chrono::nanoseconds duration);
  // The one-line JSON report ("resource_pull_profile"), without a newline.
  std::string report(std::chrono::system_clock::time_point finishedAt, bool success) const;

 private:
  struct resourcePullPhaseAggregate {
    std::string name;
    int64_t count = 0;
    std::chrono::nanoseconds total{0};
    std::chrono::nanoseconds max{0};
    int sequence = 0;
  };
  std::chrono::system_clock::time_point startedAt_;
  std::string kind_, resource_, ref_;
  mutable std::mutex mu_;
  std::map<std::string, resourcePullPhaseAggregate> phases_;
  int sequence_ = 0;
};

// Times one step of a command into the profiler, when there is one.
template <class Fn>
auto timedPhase(resourcePullProfiler* profiler, const char* name, Fn&& fn) {
  auto start = Clock::now();
  auto result = fn();
  if (profiler) profiler->record(name, Clock::now() - start);
  return result;
}

// RAVO_RESOURCE_PULL_PROFILE, trimmed and lowercased, is 1, on, yes or true.
bool resourcePullProfileEnabled();

Status runResourcePull(const Context& ctx, const Dependencies& deps, const resourcePullParams& params);

std::unique_ptr<Command> newResourcePullCommand(const Dependencies& deps);

}  // namespace ravo::commands
