/*
 * Fetches a model list, decodes it and refuses it when a required value is missing, for two
 * endpoints that share one answer shape. Both listing calls go through GetModelList, which decodes
 * inside the client's callback and validates once the request has succeeded. Decoding checks only
 * JSON types, so a missing id passes that stage as an empty string and is caught by
 * findModelListViolation. Encoding works on single entries and leaves out optional members that
 * hold nothing.
 */
#include "client/models.h"

#include "core/text.h"
#include "core/url.h"

namespace ravo::client {
namespace {

Result<ModelMetadata> DecodeModelMetadata(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "ModelMetadata"));
  ModelMetadata metadata;
  RAVO_TRY(r.String("cost", metadata.Cost));
  RAVO_TRY(r.String("capability", metadata.Capability));
  return metadata;
}

Result<Model> DecodeModel(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "Model"));
  Model model;
  RAVO_TRY(r.String("id", model.ID));
  RAVO_TRY(r.String("name", model.Name));
  RAVO_TRY(r.String("object", model.Object));
  RAVO_TRY(r.Int64("created", model.Created));
  RAVO_TRY(r.String("owned_by", model.OwnedBy));
  // An empty metadata object still sets the field, and EncodeModel then writes it back as {}; an
  // absent or null one leaves it unset and no key is written.
  if (const Json* metadata = r.Member("metadata")) {
    RAVO_ASSIGN_OR_RETURN(model.Metadata, DecodeModelMetadata(*metadata));
  }
  RAVO_TRY(r.OptionalBool("enabled", model.Enabled));
  RAVO_TRY(r.OptionalBool("default", model.Default));
  return model;
}

// One GET of a model list, decoded and checked with the path as label.
Result<ModelListResponse> GetModelList(const Context& ctx, const Client& c, const std::string& path,
                                       const std::string& bearer) {
  ModelListResponse response;
  // The decoder writes into the local response by reference, so it must not be kept beyond this
  // call.
  JsonDecoder decode = [&](const Json& j) -> Status {
    RAVO_ASSIGN_OR_RETURN(response, DecodeModelListResponse(j));
    return {};
  };
  RAVO_TRY(c.DoJSONWithAuth(ctx, "GET", path, nullptr, &decode, bearer));
  // The label is the whole path with its query, so a message can read "/v1/models?all=true
  // response missing data".
  RAVO_TRY(validateModelListResponse(response, path));
  return response;
}

}  // namespace

Result<ModelListResponse> DecodeModelListResponse(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "ModelListResponse"));
  ModelListResponse response;
  RAVO_TRY(r.String("object", response.Object));
  if (const Json* data = r.Member("data")) {
    if (!data->is_array())
      return Failf("json: cannot unmarshal {} into field ModelListResponse.data of type array", JsonTypeName(*data));
    // Filled aside and moved in whole, so Data is set only once each entry has decoded. An empty
    // array sets an empty list, which passes validation, while a missing one does not.
    std::vector<Model> models;
    models.reserve(data->size());
    for (const Json& entry : *data) {
      RAVO_ASSIGN_OR_RETURN(Model model, DecodeModel(entry));
      models.push_back(std::move(model));
    }
    response.Data = std::move(models);
  }
  return response;
}

Json EncodeModel(const Model& model) {
  Json j = Json::object();
  j["id"] = model.ID;
  if (!model.Name.empty()) j["name"] = model.Name;
  j["object"] = model.Object;
  j["created"] = model.Created;
  j["owned_by"] = model.OwnedBy;
  if (model.Metadata) {
    Json metadata = Json::object();
    if (!model.Metadata->Cost.empty()) metadata["cost"] = model.Metadata->Cost;
    if (!model.Metadata->Capability.empty()) metadata["capability"] = model.Metadata->Capability;
    j["metadata"] = std::move(metadata);
  }
  // Tests whether the flag is set, not its value: an explicit false is written as false.
  if (model.Enabled) j["enabled"] = *model.Enabled;
  if (model.Default) j["default"] = *model.Default;
  return j;
}

std::optional<modelListViolation> findModelListViolation(const std::string& object,
                                                         const std::vector<Model>* data) {
  if (object != "list") return modelListViolation{modelListRule::kListObject};
  if (!data) return modelListViolation{modelListRule::kData};
  // One entry is checked in full before the next: with a wrong object in entry 0 and a blank id in
  // entry 1, the result is kModelObject at index 0. An empty list breaks no rule.
  for (size_t i = 0; i < data->size(); ++i) {
    const Model& model = (*data)[i];
    if (IsBlank(model.ID)) return modelListViolation{modelListRule::kID, i};
    if (model.Object != "model") return modelListViolation{modelListRule::kModelObject, i};
    if (IsBlank(model.OwnedBy)) return modelListViolation{modelListRule::kOwnedBy, i};
  }
  return std::nullopt;
}

Status validateModelListResponse(const ModelListResponse& response, const std::string& label) {
  // A null pointer is how absent Data reaches the shared check.
  auto violation = findModelListViolation(response.Object, response.Data ? &*response.Data : nullptr);
  if (!violation) return {};
  switch (violation->rule) {
    case modelListRule::kListObject: return Failf("{} response object must be list", label);
    case modelListRule::kData: return Failf("{} response missing data", label);
    case modelListRule::kID: return Failf("{} response data[{}].id is required", label, violation->index);
    case modelListRule::kModelObject: return Failf("{} response data[{}].object must be model", label, violation->index);
    case modelListRule::kOwnedBy: return Failf("{} response data[{}].owned_by is required", label, violation->index);
  }
  return {};
}

std::string riduModelsPath(const std::string& riduURL, bool all, bool includeInternal) {
  std::string query;
  if (all) query = "all=true";
  // With both flags the query becomes "all=true&include_internal=true"; the question mark is added
  // last, and only if a flag was set.
  if (includeInternal) query += std::string(query.empty() ? "" : "&") + "include_internal=true";
  if (!query.empty()) query = "?" + query;
  // The gateway may be configured with or without its /v1 prefix.
  if (auto url = Url::Parse(riduURL)) {
    // The path is compared unescaped and without trailing slashes, so "/gateway/v1/" counts as
    // ending in /v1, while "/xv1" does not because the slash is part of the suffix. If unescaping
    // fails, the path is compared as it stands.
    auto path = PathUnescape(url->path);
    if (TrimRight(path ? *path : url->path, '/').ends_with("/v1")) return "/models" + query;
  }
  // A URL that does not parse ends here too.
  return "/v1/models" + query;
}

Result<ModelListResponse> ListRiduModels(const Context& ctx, const Client& c, const std::string& runtimeKey,
                                         bool all, bool includeInternal) {
  return GetModelList(ctx, c, riduModelsPath(c.BaseURL(), all, includeInternal), runtimeKey);
}

Result<ModelListResponse> ListModels(const Context& ctx, const Client& c, const std::string& controlKey) {
  return GetModelList(ctx, c, "/api/v1/models", controlKey);
}

}  // namespace ravo::client
