// Dependencies for command tests: captured output, scripted input, instant
// sleeps, a recorded browser and a runner that starts nothing.
#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "commands/dependencies.h"
#include "support/recording_process_runner.h"

namespace ravo::testing {

// The callbacks in deps capture this object and deps keeps raw pointers to its three streams, so
// the object must outlive everything that uses deps. The mutex member already rules out copying
// and moving it.
struct TestDeps {
  std::ostringstream out, err, analytics;
  // Guards opened and sleeps, which the callbacks append to; the streams are outside it.
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::shared_ptr<RecordingProcessRunner> processes = std::make_shared<RecordingProcessRunner>();
  commands::Dependencies deps;

  explicit TestDeps(std::string stdinData = "") {
    deps.Stdin = std::make_shared<StringReader>(std::move(stdinData));
    deps.Stdout = &out;
    deps.Stderr = &err;
    deps.Analytics = &analytics;
    deps.Version = "0.1.11";
    deps.Hostname = []() -> Result<std::string> { return std::string("test-host"); };
    deps.OpenBrowser = [this](const std::string& url) -> Status {
      std::lock_guard lock(mu);
      opened.push_back(url);
      return {};
    };
    deps.NewClient = [](const std::string& baseURL) { return client::Client::New(baseURL); };
    deps.NewMediaClient = [](const std::string& baseURL) { return client::Client::NewMedia(baseURL); };
    deps.Processes = processes;
    deps.Sleep = [this](const Context&, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      sleeps.push_back(d);
      return true;
    };
    // The real clock: a recorded sleep does not move it forward, so code that sleeps towards a
    // deadline sees hardly any time pass.
    deps.Now = [] { return std::chrono::system_clock::now(); };
  }

  // Analytics envelopes written so far, one JSON document per line.
  std::vector<std::string> AnalyticsLines() const {
    // Splits a copy of the whole text, so each call returns the earlier lines again.
    std::vector<std::string> lines;
    std::istringstream in(analytics.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

}  // namespace ravo::testing
