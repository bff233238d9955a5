// `ravo media stock-search`: a stock-photo request (JSON from a file or
// standard input) passed through to the media API byte for byte, so callers
// need no stock-provider keys of their own. The request's `budget_ms` bounds
// the whole search.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "commands/command.h"
#include "commands/dependencies.h"
#include "core/error.h"

namespace ravo::commands {

inline constexpr size_t kMaxStockRequestBytes = 65536;
inline constexpr int64_t kDefaultStockBudgetMS = 180000;
// Beyond its budget a search gets this long for the answer to arrive.
inline constexpr std::chrono::seconds kStockAnswerAllowance{5};

// The request's budget: `budget_ms` (0 or absent means the default), from
// 1 to 180000 ms. `request` has been checked as JSON already.
Result<std::chrono::milliseconds> stockSearchBudget(std::string_view request);

std::unique_ptr<Command> newMediaStockSearchCommand(const Dependencies& deps);

}  // namespace ravo::commands
