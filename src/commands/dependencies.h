// Everything a command touches outside its own logic. Passed by value into
// every command constructor so tests can replace each member.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "runtime/runtime_config.h"
#include "client/client.h"
#include "core/error.h"
#include "core/http.h"
#include "core/context.h"
#include "core/io.h"
#include "core/process_runner.h"

namespace ravo::commands {

struct Dependencies {
  std::shared_ptr<Reader> Stdin;
  std::ostream* Stdout = nullptr;
  std::ostream* Stderr = nullptr;
  std::ostream* Analytics = nullptr;                  // optional copy of every analytics envelope
  std::shared_ptr<HTTPClient> AnalyticsHTTPClient;    // absent disables analytics delivery
  std::string Version;
  std::function<Result<std::string>()> Hostname;
  std::function<Status(const std::string& url)> OpenBrowser;
  std::function<client::Client(const std::string& baseURL)> NewClient;
  std::function<client::Client(const std::string& baseURL)> NewMediaClient;
  // Child programs (the browser opener, the OpenCode server).
  std::shared_ptr<ProcessRunner> Processes;
  // Waits `duration` or until the context ends; returns whether it waited
  // the whole time.
  std::function<bool(const Context& ctx, std::chrono::nanoseconds duration)> Sleep;
  std::function<std::chrono::system_clock::time_point()> Now;
  // The ACP bridge `ravo agent run` hands its resolved configuration to.
  std::function<Status(const Context& ctx, const agent::RuntimeConfig& config, agent::OpenCodeRuntimeOptions options)>
      RunAgentBridge;
};

inline constexpr const char* kVersion = "0.1.11";

// The production values.
Dependencies DefaultDependencies();

// Opens `url` in the user's browser through the system URL opener, started
// through `processes` and not waited for.
Status defaultOpenBrowser(ProcessRunner& processes, const std::string& url);

}  // namespace ravo::commands
