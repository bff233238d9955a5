// The configuration resolvers of the evaluation and compaction-QA runs: the
// ordinary runtime configuration plus explicit model controls, or plus the
// forced-compaction test mode, which only a test or loopback gateway may get.
#pragma once

#include <string_view>

#include "runtime/runtime_config.h"
#include "core/error.h"

namespace ravo::opencode {

// Adds RAVO_MODEL_PROVIDER_ID and RAVO_MODEL_REASONING_EFFORT, each an
// identifier when set.
Result<agent::RuntimeConfig> ResolveEvaluationRuntimeConfig();
// Sets CompactionQA; refuses any gateway but a test or loopback one.
Result<agent::RuntimeConfig> ResolveCompactionQARuntimeConfig();
// Whether `rawURL` is a gateway compaction QA may run against.
bool compactionQAEndpoint(std::string_view rawURL);

}  // namespace ravo::opencode
