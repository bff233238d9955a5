// Model catalogs for people and pickers: the Ridu gateway's list (runtime
// key, within a workspace's entitlements) and the platform API's older list
// (control key). The agent runtime's own catalog, with budgets and
// modalities, is opencode/model_catalog.h and shares nothing with these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace ravo::client {

struct ModelMetadata {
  std::string Cost;
  std::string Capability;
};

// One catalog entry; the JSON keys and their order are part of the output.
struct Model {
  std::string ID;
  std::string Name;  // omitted when empty
  std::string Object;
  int64_t Created = 0;  // always written
  std::string OwnedBy;
  std::optional<ModelMetadata> Metadata;
  std::optional<bool> Enabled;
  std::optional<bool> Default;
};

struct ModelListResponse {
  std::string Object;
  // Absent when the answer had no `data` (or null), which is refused.
  std::optional<std::vector<Model>> Data;
};

Result<ModelListResponse> DecodeModelListResponse(const Json& value);
Json EncodeModel(const Model& model);

// The first rule a list breaks, in the order they are checked: its `object`,
// the presence of `data`, then each entry's id, object and owner.
enum class modelListRule { kListObject, kData, kID, kModelObject, kOwnedBy };
struct modelListViolation {
  modelListRule rule;
  size_t index = 0;  // of the entry, for the entry rules
};
std::optional<modelListViolation> findModelListViolation(const std::string& object,
                                                         const std::vector<Model>* data);

// The checks of an answer, each message starting with `label` (the request path).
Status validateModelListResponse(const ModelListResponse& response, const std::string& label);

// The request path for the Ridu catalog: "/models" when the Ridu URL's path
// already ends in /v1, else "/v1/models"; `all` and `include_internal`, when
// set, as the query in that order.
std::string riduModelsPath(const std::string& riduURL, bool all, bool includeInternal);

// GET riduModelsPath against the client's base URL, the Ridu URL, with the
// runtime key.
Result<ModelListResponse> ListRiduModels(const Context& ctx, const Client& c, const std::string& runtimeKey,
                                         bool all, bool includeInternal);

// GET /api/v1/models against the platform API with the control key.
Result<ModelListResponse> ListModels(const Context& ctx, const Client& c, const std::string& controlKey);

}  // namespace ravo::client
