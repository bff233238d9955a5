// A process runner that starts nothing: it records what it was asked to
// start and answers with a scripted failure, or success for detached starts.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "core/process_runner.h"

namespace ravo::testing {

class RecordingProcessRunner : public ProcessRunner {
 public:
  Result<std::unique_ptr<Process>> Start(const ProcessLaunch& launch) override {
    std::lock_guard lock(mu_);
    started_.push_back(launch);
    return Unexpected(failure_.value_or(Error("no child processes in this test")));
  }

  Status StartDetached(const ProcessLaunch& launch) override {
    std::lock_guard lock(mu_);
    detached_.push_back(launch);
    if (failure_) return Unexpected(*failure_);
    return {};
  }

  // Every later start fails with `error`.
  void FailWith(Error error) {
    std::lock_guard lock(mu_);
    failure_ = std::move(error);
  }

  std::vector<ProcessLaunch> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<ProcessLaunch> Detached() {
    std::lock_guard lock(mu_);
    return detached_;
  }

 private:
  std::mutex mu_;
  std::vector<ProcessLaunch> started_, detached_;
  std::optional<Error> failure_;
};

}  // namespace ravo::testing
