/*
 * Downloads and deletes single media assets and lists the available models. Each runner opens a
 * mediaRuntime, which brings the client, the control key and the local store, makes its request
 * and writes either JSON or text to standard output. Errors from the platform pass through
 * friendlyMediaError first. The constructors at the end tie the runners to the parser and add the
 * stock search command, which is built elsewhere.
 */
#include "commands/media.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "commands/media_runtime.h"
#include "commands/media_stock.h"
#include "core/text.h"
#include "media/media_errors.h"

namespace ravo::commands {
namespace {

constexpr const char* kJSONHelp = "output machine-readable JSON";

// Both asset runners call this before opening the runtime, so a blank id fails without touching
// the profile or the network.
Result<std::string> requiredAssetID(const std::string& raw) {
  std::string id = Trim(raw);
  if (id.empty()) return Fail("asset_id is required");
  return id;
}

// The same value with the members of every object in byte order of their
// keys, as a map is written.
Json sortedKeys(const Json& value) {
  // Arrays keep their order, as it may carry meaning; only the objects inside them are sorted.
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(sortedKeys(item));
    return out;
  }
  if (!value.is_object()) return value;
  // Keys are collected and sorted, then inserted in that order, with nested values treated the
  // same way: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
  std::vector<std::string> keys;
  keys.reserve(value.size());
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const std::string& key : keys) out[key] = sortedKeys(value.at(key));
  return out;
}

Status runMediaAssetGet(const Context& ctx, const Dependencies& deps, const std::string& rawID,
                        const media::mediaOutputOptions& output) {
  RAVO_ASSIGN_OR_RETURN(std::string id, requiredAssetID(rawID));
  RAVO_ASSIGN_OR_RETURN(mediaRuntime rt, newMediaRuntime(deps));
  auto asset = client::GetMediaAsset(ctx, rt.client, rt.profile.ControlKey, id);
  if (!asset) return Unexpected(media::friendlyMediaError(asset.error()));
  // The download happens in both output modes. JSON output then describes the asset, while text
  // output gives the path downloadAsset returned.
  auto path = media::downloadAsset(ctx, rt.client, mediaDownloadEnvironment(deps), output, *asset);
  if (!path) return Unexpected(media::reportMediaDownloadFailure(*deps.Stdout, path.error(), output.asJSON));
  if (output.asJSON) return writeOutputLine(*deps.Stdout, EncodeJSON(client::EncodeMediaAsset(*asset)));
  return writeOutputLine(*deps.Stdout, EscapeControls(*path));
}

// The platform is asked first and the local store is changed only after it agrees, so a refused
// deletion leaves local state as it was.
Status runMediaAssetDelete(const Context& ctx, const Dependencies& deps, const std::string& rawID, bool asJSON) {
  RAVO_ASSIGN_OR_RETURN(std::string id, requiredAssetID(rawID));
  RAVO_ASSIGN_OR_RETURN(mediaRuntime rt, newMediaRuntime(deps));
  if (auto deleted = client::DeleteMediaAsset(ctx, rt.client, rt.profile.ControlKey, id); !deleted)
    return Unexpected(media::friendlyMediaError(deleted.error()));
  // The asset is gone on the platform already: a local state that cannot be
  // updated now is re-validated before any reuse, so it only warns.
  if (auto forgotten = rt.store.InvalidateAsset(ctx, id); !forgotten)
    *deps.Stderr << fmt::format("warning: could not remove local media state for {}: {}\n", EscapeControls(id),
                                forgotten.error().Message())
                 << std::flush;
  // Reached even when the local update failed. The warning went to standard error, so standard
  // output still holds nothing but the result.
  if (asJSON) {
    Json out = Json::object();
    out["asset_id"] = id;
    out["deleted"] = true;
    return writeOutputLine(*deps.Stdout, EncodeJSON(out));
  }
  return writeOutputLine(*deps.Stdout, "Deleted " + EscapeControls(id));
}

Status runMediaModels(const Context& ctx, const Dependencies& deps, bool asJSON) {
  RAVO_ASSIGN_OR_RETURN(mediaRuntime rt, newMediaRuntime(deps));
  auto listed = client::ListMediaModels(ctx, rt.client, rt.profile.ControlKey);
  if (!listed) return Unexpected(media::friendlyMediaError(listed.error()));
  if (asJSON) return writeOutputLine(*deps.Stdout, EncodeJSON(client::EncodeMediaModelsResponse(*listed)));
  return writeMediaModelsText(*deps.Stdout, *listed);
}

// Each subcommand has its own shared storage, kept alive by its run lambda, so the parser can fill
// it after this function returns.
std::unique_ptr<Command> newMediaAssetCommand(const Dependencies& deps) {
  auto group = NewCommand("asset", "Get and delete media assets");

  auto get = NewCommand("get", "Download a media asset");
  auto getID = std::make_shared<std::string>();
  auto output = std::make_shared<media::mediaOutputOptions>();
  CLI::Option* getArg = get->app->add_option("asset_id", *getID, "media asset id");
  ExpectExactArgs(*get->app, {getArg});
  addMediaOutputFlags(*get->app, *output);
  get->run = [deps, getID, output](const Context& ctx) { return runMediaAssetGet(ctx, deps, *getID, *output); };

  auto del = NewCommand("delete", "Delete a media asset");
  auto deleteID = std::make_shared<std::string>();
  auto deleteJSON = std::make_shared<bool>(false);
  CLI::Option* deleteArg = del->app->add_option("asset_id", *deleteID, "media asset id");
  ExpectExactArgs(*del->app, {deleteArg});
  del->app->add_flag("--json", *deleteJSON, kJSONHelp);
  del->run = [deps, deleteID, deleteJSON](const Context& ctx) {
    return runMediaAssetDelete(ctx, deps, *deleteID, *deleteJSON);
  };

  group->AddCommand(std::move(del));
  group->AddCommand(std::move(get));
  return group;
}

}  // namespace

Status writeMediaModelsText(std::ostream& out, const client::MediaModelsResponse& response) {
  // Returning here also guarantees that the text built below has at least one row.
  if (response.Models.empty()) return writeOutputLine(out, "No media models available.");
  // The whole list is built first so a failed write cannot leave half of it.
  std::string text;
  // One row per model: name, kind and capabilities, separated by tabs. Escaping keeps a line break
  // inside a value from starting a false row, and sorted keys make equal capabilities print alike.
  for (const client::MediaModel& model : response.Models)
    text += EscapeControls(model.Model) + "\t" + EscapeControls(model.Kind) + "\t" +
            EscapeControls(EncodeJSON(sortedKeys(model.Capabilities))) + "\n";
  // Drops the last row's line break, because writeOutputLine is handed its text without one. The
  // string cannot be empty at this point.
  text.pop_back();
  return writeOutputLine(out, text);
}

std::unique_ptr<Command> newMediaCommand(const Dependencies& deps) {
  auto group = NewCommand("media", "Manage media assets and models");

  auto models = NewCommand("models", "List available media models and capabilities");
  auto modelsJSON = std::make_shared<bool>(false);
  ExpectExactArgs(*models->app, {});
  models->app->add_flag("--json", *modelsJSON, kJSONHelp);
  // The flag is dereferenced inside the lambda, not when it is created, because it gets its value
  // only during parsing.
  models->run = [deps, modelsJSON](const Context& ctx) { return runMediaModels(ctx, deps, *modelsJSON); };

  group->AddCommand(newMediaAssetCommand(deps));
  group->AddCommand(std::move(models));
  group->AddCommand(newMediaStockSearchCommand(deps));
  return group;
}

}  // namespace ravo::commands
