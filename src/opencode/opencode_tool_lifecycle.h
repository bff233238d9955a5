// The lifecycle metadata OpenCode attaches to a tool call (how its process
// was started, killed and settled), cut down to a fixed vocabulary: only
// known phases, error types, codes and signals, bounded integers and a
// bounded number of events pass, so nothing a tool printed can ride along.
#pragma once

#include <cstddef>

#include "core/json.h"

namespace ravo::opencode {

// Execution events kept per tool call; older ones are counted as dropped.
inline constexpr size_t kOpenCodeLifecycleMaxEvents = 64;
// Entries of an error chain kept.
inline constexpr size_t kOpenCodeLifecycleMaxErrorChain = 4;

// The sanitised {"execution", "toolTerminal"} of a tool state's `metadata`,
// or an empty object when neither survives. Bad fields are dropped, never
// reported.
Json parseOpenCodeToolLifecycle(const Json* metadata);

}  // namespace ravo::opencode
