// Standard output of the ACP bridge as a list of lines, for tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/acp_stdio.h"

namespace ravo::testing {

// Standard output as a list of lines; can be made to fail.
class RecordingSink : public agent::LineSink {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (fail_) return Fail("broken pipe");
    EXPECT_TRUE(line.ends_with("\n"));
    lines_.emplace_back(line.substr(0, line.size() - 1));
    changed_.notify_all();
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The line at `index` once it has been written.
  std::string WaitLine(size_t index) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() > index; })) return "<no line>";
    return lines_[index];
  }
  void FailWrites() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool fail_ = false;
};

}  // namespace ravo::testing
