/*
 * Turns three sources of model ids into one checked print path: the gateway's catalog, a built-in
 * table and the platform API's list. Each run function obtains a vector of client::Model and ends
 * in writeModelList, which validates the entries before anything is printed. The gateway's list
 * first goes through canonicalRemoteModelList, which rewrites owners and sorts, while the built-in
 * list keeps its table order and the legacy list is printed as received. The two factories at the
 * end bind the parsed options to these run functions.
 */
#include "commands/model.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "client/api_error.h"
#include "commands/control.h"
#include "core/json.h"
#include "core/text.h"

namespace ravo::commands {
namespace {

// Written over the owner of gateway entries and into built-in ones, so `model list` and `model
// preset` show the same owner column whatever the gateway reported.
constexpr const char* kHostFacingOwner = "Mirelo ZUV";
constexpr const char* kFormatHelp = "output format: text or json";

constexpr const char* kModelLongHelp =
    "Discover ZUV models. Use `ravo model list` for the authoritative remote catalog and `ravo model preset` for the "
    "bundled Mirelo ZUV picker seed.";
constexpr const char* kModelListLongHelp =
    "List authoritative remote ZUV public models from Ridu using host-facing model names.\n"
    "\n"
    "Team plan entitlements are evaluated for the selected workspace. Pass --workspace-id or set RAVO_WORKSPACE_ID "
    "so Ridu receives x-ravo-workspace-id; without a workspace scope, billing falls back to the personal default "
    "workspace.\n"
    "\n"
    "ravo models is deprecated and remains only as a legacy text-only compatibility command without a runtime "
    "warning.";
constexpr const char* kModelPresetLongHelp =
    "List the bundled Mirelo ZUV preset catalog for picker prefill. Preset output is not an authoritative execution "
    "catalog and is never used as a fallback for remote model discovery.";
constexpr const char* kModelsLongHelp =
    "List authoritative remote ZUV public models using the deprecated legacy text output contract. This command is "
    "kept only for compatibility and emits no runtime deprecation warning. Use `ravo model list` for host-facing "
    "model names and machine-readable output.";

// The order here is the order printed: presetModels copies it and nothing on the preset path
// sorts. An empty id would make the whole command fail validation.
constexpr const char* kPresetModelIDs[] = {
    "gpt-5.5",
    "gpt-5.4-mini",
    "claude-opus-4.8",
    "claude-sonnet-4.6",
    "gemini-3.1-pro-preview",
    "gemini-3-flash-preview",
    "deepseek-v4-flash",
    "deepseek-v4-pro",
    "glm-5.1",
    "kimi-k2.6",
    "minimax-m2.7",
};

// Option targets for `model list`. The initial values are the real defaults, because the option
// setup gives the parser just a default text to display.
struct modelListFlags {
  std::string format = "text";
  bool all = false;
  bool includeInternal = false;
  std::string workspaceID;
};

// Call this after a flush. Until then a failed write may still sit in the stream's buffer and the
// stream would test as good.
Status checkWritten(const std::ostream& out) {
  if (!out) return Fail("write standard output failed");
  return {};
}

// A suspended account is told so in the words the desktop app shows
// everywhere; anything else names the step.
Error describeListFailure(const Error& err, std::string_view step) {
  if (client::IsSuspendedAccountError(err)) return client::AccountSuspendedError();
  return Error::Wrap(step, err);
}

Status runModelList(const Context& ctx, const Dependencies& deps, const modelListFlags& flags) {
  // The format is settled before the profile is read or a request is sent, so a mistyped --format
  // fails without either.
  RAVO_ASSIGN_OR_RETURN(std::string format, normalizeModelOutputFormat(flags.format));
  std::string workspaceID = resolveWorkspaceID(flags.workspaceID);
  RAVO_ASSIGN_OR_RETURN(runtimeProfile profile, loadRuntimeProfile());
  client::Client ridu = clientWithOptionalWorkspace(profile.RiduURL, workspaceID, deps);
  auto listed = client::ListRiduModels(ctx, ridu, profile.RuntimeKey, flags.all, flags.includeInternal);
  if (!listed) return Unexpected(describeListFailure(listed.error(), "list Ridu models"));
  RAVO_ASSIGN_OR_RETURN(auto models, canonicalRemoteModelList(*listed->Data));
  return writeModelList(*deps.Stdout, models, kModelSourceRemote, format);
}

// Takes no Context because nothing here reaches the network or loads a profile; the command works
// while signed out.
Status runModelPreset(const Dependencies& deps, const std::string& rawFormat) {
  RAVO_ASSIGN_OR_RETURN(std::string format, normalizeModelOutputFormat(rawFormat));
  std::vector<client::Model> models = presetModels();
  // writeModelList would catch the same violation, but checking here first adds the prefix that
  // points at the built-in table instead of a server reply.
  if (auto s = validateModelList(models); !s) return Wrapped("preset models invalid", s.error());
  return writeModelList(*deps.Stdout, models, kModelSourcePreset, format);
}

// Uses the control profile's URL and key, not the runtime pair that runModelList uses. The reply
// skips canonicalRemoteModelList, so owners and order stay as the server sent them, and the format
// is fixed to text.
Status runModels(const Context& ctx, const Dependencies& deps) {
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  auto listed = client::ListModels(ctx, deps.NewClient(profile.APIURL), profile.ControlKey);
  if (!listed) return Unexpected(describeListFailure(listed.error(), "list models"));
  return writeModelList(*deps.Stdout, *listed->Data, kModelSourceRemote, "text");
}

}  // namespace

// For example, " json " gives "json" and a string of blanks gives "text", while "JSON" is refused
// because case is not folded. The error quotes the trimmed value.
Result<std::string> normalizeModelOutputFormat(const std::string& raw) {
  std::string format = Trim(raw);
  if (format.empty()) return std::string("text");
  if (format != "text" && format != "json") return Failf("unsupported format {}; expected text or json", Quote(format));
  return format;
}

Status validateModelList(const std::vector<client::Model>& models) {
  // A list in hand is always a "list" with data; only its entries can fail.
  auto violation = client::findModelListViolation("list", &models);
  if (!violation) return {};
  // One violation is reported per call, with the entry's index where the rule concerns a single
  // entry, so a list with several bad entries yields one message.
  switch (violation->rule) {
    case client::modelListRule::kListObject: return Fail("model list object must be list");
    case client::modelListRule::kData: return Fail("model list data is required");
    case client::modelListRule::kID: return Failf("model list data[{}].id is required", violation->index);
    case client::modelListRule::kModelObject: return Failf("model list data[{}].object must be model", violation->index);
    case client::modelListRule::kOwnedBy: return Failf("model list data[{}].owned_by is required", violation->index);
  }
  return {};
}

Result<std::vector<client::Model>> canonicalRemoteModelList(const std::vector<client::Model>& models) {
  // Checking comes before the copy, so the sort below works on entries that passed the id check,
  // and one bad entry rejects the whole list.
  RAVO_TRY(validateModelList(models));
  std::vector<client::Model> out;
  out.reserve(models.size());
  for (const client::Model& model : models) {
    client::Model copy = model;
    copy.Name.clear();
    copy.OwnedBy = kHostFacingOwner;
    out.push_back(std::move(copy));
  }
  // Ids compare by bytes, so "m-10" sorts before "m-9". Entries (b, 5), (a, 9), (a, 3) come out as
  // (a, 3), (a, 9), (b, 5). When id and created both match, the stable sort keeps the gateway's
  // order, which makes the output repeatable for the same reply.
  std::stable_sort(out.begin(), out.end(), [](const client::Model& a, const client::Model& b) {
    if (a.ID != b.ID) return a.ID < b.ID;
    return a.Created < b.Created;
  });
  return out;
}

// Sets the three fields that validateModelList can complain about, id, object and owner; the other
// fields keep their defaults.
std::vector<client::Model> presetModels() {
  std::vector<client::Model> models;
  for (const char* id : kPresetModelIDs) {
    client::Model model;
    model.ID = id;
    model.Object = "model";
    model.OwnedBy = kHostFacingOwner;
    models.push_back(std::move(model));
  }
  return models;
}

Status writeModelList(std::ostream& out, const std::vector<client::Model>& models, const std::string& source,
                      const std::string& format) {
  // Runs for every caller, including those that have already validated, so nothing has reached the
  // stream when a list is rejected.
  RAVO_TRY(validateModelList(models));
  if (format == "json") {
    // Starting from an explicit array makes an empty list print "data":[] rather than null. The
    // friendly message for no models belongs to the text form alone, so JSON readers get the same
    // shape either way.
    Json data = Json::array();
    for (const client::Model& model : models) data.push_back(client::EncodeModel(model));
    Json output = Json::object();
    output["object"] = "list";
    output["source"] = source;
    output["data"] = std::move(data);
    out << EncodeJSON(output) << "\n" << std::flush;
    return checkWritten(out);
  }
  if (models.empty()) {
    out << "No models available.\n" << std::flush;
    return checkWritten(out);
  }
  // The whole list is built first so a failed write cannot leave half of it.
  std::string text;
  // The tab and the newline are the format's separators. Escaping control characters in both
  // values keeps an odd id or owner from adding a column or a row.
  for (const client::Model& model : models)
    text += EscapeControls(model.ID) + "\t" + EscapeControls(model.OwnedBy) + "\n";
  out << text << std::flush;
  return checkWritten(out);
}

std::unique_ptr<Command> newModelCommand(const Dependencies& deps) {
  auto group = NewCommand("model", "Discover ZUV models");
  group->longHelp = kModelLongHelp;

  auto list = NewCommand("list", "List remote ZUV public models");
  list->longHelp = kModelListLongHelp;
  // The legacy `models` command carries this same analytics name, so the name alone does not tell
  // the two apart.
  list->analyticsName = "models_list";
  // The parser keeps references to these fields and writes them when the command line is parsed,
  // after this function has returned. Shared ownership with the run lambda keeps them alive until
  // then.
  auto flags = std::make_shared<modelListFlags>();
  CLI::App& listApp = *list->app;
  listApp.add_option("--format", flags->format, kFormatHelp)->default_str("text");
  listApp.add_flag("--all", flags->all, "include all models returned by Ridu");
  listApp.add_flag("--include-internal", flags->includeInternal, "include internal models returned by Ridu");
  listApp.add_option("--workspace-id", flags->workspaceID,
                     "workspace id for team entitlement scope (defaults to RAVO_WORKSPACE_ID)");
  list->run = [deps, flags](const Context& ctx) { return runModelList(ctx, deps, *flags); };

  auto preset = NewCommand("preset", "List bundled Mirelo ZUV model presets");
  preset->longHelp = kModelPresetLongHelp;
  auto format = std::make_shared<std::string>("text");
  CLI::App& presetApp = *preset->app;
  presetApp.add_option("--format", *format, kFormatHelp)->default_str("text");
  // Positional arguments are accepted and ignored (after "--" too, whatever
  // they look like); an unknown flag is still refused, as everywhere else.
  auto ignored = std::make_shared<std::vector<std::string>>();
  // The empty group name hides this catch-all from the help text.
  presetApp.add_option("args", *ignored)->group("");
  // `ignored` is captured although the lambda never reads it: the parser writes into that vector,
  // so it has to live as long as the command does.
  preset->run = [deps, format, ignored](const Context&) { return runModelPreset(deps, *format); };

  // The subcommands, in the order help and completion list them.
  group->AddCommand(std::move(list));
  group->AddCommand(std::move(preset));
  return group;
}

// Declares no options of its own, so there is no format or workspace choice to pass on to
// runModels.
std::unique_ptr<Command> newModelsCommand(const Dependencies& deps) {
  auto cmd = NewCommand("models", "List remote ZUV public models (deprecated legacy; use `ravo model list`)");
  cmd->longHelp = kModelsLongHelp;
  cmd->analyticsName = "models_list";
  cmd->run = [deps](const Context& ctx) { return runModels(ctx, deps); };
  return cmd;
}

}  // namespace ravo::commands
