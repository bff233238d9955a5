// `ravo model list` (the Ridu gateway's catalog under host-facing names),
// `ravo model preset` (the bundled picker seed) and the legacy `ravo models`
// (the platform API's list in its fixed text form).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/models.h"
#include "commands/command.h"
#include "commands/dependencies.h"
#include "core/error.h"

namespace ravo::commands {

inline constexpr const char* kModelSourceRemote = "remote";
inline constexpr const char* kModelSourcePreset = "preset";

// Trimmed; empty means "text"; only "text" and "json" pass (compared exactly).
Result<std::string> normalizeModelOutputFormat(const std::string& raw);

// The checks every printed list passes first.
Status validateModelList(const std::vector<client::Model>& models);

// The remote list as hosts see it: checked, `name` dropped, every owner
// "Mirelo ZUV", sorted by id (bytes) and equal ids by `created`.
Result<std::vector<client::Model>> canonicalRemoteModelList(const std::vector<client::Model>& models);

// The bundled preset list, in picker order.
std::vector<client::Model> presetModels();

// Checks `models`, then prints them: one JSON line {"object","source","data"}
// for "json", else "id<TAB>owned_by" lines (or "No models available.").
Status writeModelList(std::ostream& out, const std::vector<client::Model>& models, const std::string& source,
                      const std::string& format);

// The `model` group with `list` and `preset`.
std::unique_ptr<Command> newModelCommand(const Dependencies& deps);
// The legacy `models`.
std::unique_ptr<Command> newModelsCommand(const Dependencies& deps);

}  // namespace ravo::commands
