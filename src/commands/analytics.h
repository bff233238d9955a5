// Product analytics of command starts and results, help and version
// displays, and sign-in outcomes. Delivered on background threads; every
// failure is silent and never changes a command's outcome.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "commands/command.h"
#include "commands/dependencies.h"
#include "core/error.h"
#include "core/json.h"

namespace ravo::commands {

enum class AnalyticsDelivery { kBestEffort, kCritical };

using TimePoint = std::chrono::system_clock::time_point;

// Reports the root's help and version displays, and the start and result of
// every handler in the tree except the shell's own commands.
void wrapAnalytics(Command& root, const Dependencies& deps);

// Report under the command's own `analyticsName`; nothing when it has none.
void reportCLICommandStart(const Dependencies& deps, const Command& cmd, TimePoint started);
void reportCLICommandResult(const Dependencies& deps, const Command& cmd, TimePoint started,
                            const std::optional<Error>& err);
void reportCLICommandStartByName(const Dependencies& deps, const std::string& name, TimePoint started);
void reportCLICommandResultByName(const Dependencies& deps, const std::string& name, TimePoint started,
                                  const std::optional<Error>& err);
void reportCLIOAuthResult(const Dependencies& deps, TimePoint started, const std::string& result,
                          const std::string& errorCode, const std::string& stage, const std::optional<Error>& err);

std::string analyticsEnv();
void emitAnalytics(const Dependencies& deps, const Json& event, AnalyticsDelivery delivery);

// Waits until no critical delivery is in flight, at most 500 ms.
void FlushCLIAnalytics();

}  // namespace ravo::commands
