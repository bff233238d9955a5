/*
 * Builds the collaboration command group and provides the input, cancellation and failure helpers
 * it declares for the collab commands. The member and presence handlers follow one path: trim and
 * check the flags, load the control profile, send one request through the workspace-scoped client,
 * and print the answer as JSON. Their request failures come back as wrapped errors, whereas
 * reportCollabFailure can also print a JSON envelope. Options are bound to flag structs that the
 * run closures share, so parsing has to finish before a closure runs.
 */
#include "commands/collab.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include "client/api_error.h"
#include "client/collab.h"
#include "client/raw_record.h"
#include "commands/collab_comment.h"
#include "commands/control.h"
#include "core/files.h"
#include "core/io.h"
#include "core/json_compact.h"
#include "core/text.h"

namespace ravo::commands {

// Only emptiness is checked: " p1 " becomes "p1", and whether such a project exists is left to the
// server.
Result<std::string> collabProjectID(const std::string& raw) {
  std::string id = Trim(raw);
  if (id.empty()) return Fail("projectId is required");
  return id;
}

// Both sources have the same size limit. Standard input is gathered in chunks of up to 64 KiB
// until a read returns zero bytes; a failed read returns its error and drops what was gathered.
Result<std::string> readCollabInput(const Context& ctx, const Dependencies& deps, const std::string& path) {
  if (path == "-") {
    std::string data;
    char buf[65536];
    for (;;) {
      RAVO_ASSIGN_OR_RETURN(size_t n, deps.Stdin->Read(ctx, buf, sizeof buf));
      if (n == 0) return data;
      // Compares the chunk with the room left, before appending, so `data` never exceeds the limit
      // and the subtraction cannot wrap. With 67108000 of 67108864 bytes held, a chunk of 864 fits
      // and one of 865 is refused.
      if (n > kMaxCollabInputBytes - data.size())
        return Failf("standard input is larger than {} bytes", kMaxCollabInputBytes);
      data.append(buf, n);
    }
  }
  RAVO_ASSIGN_OR_RETURN(Fd fd, OpenForInspection(path));
  struct stat st;
  // Checks the open descriptor and not the path, so the file examined is the one that gets read
  // even if the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return Unexpected(SysError("stat", path, errno));
  // Directories, devices and named pipes are refused; piped data has to come in through "-".
  if (!S_ISREG(st.st_mode)) return Unexpected(NotRegularFileError(path, st.st_mode));
  return ReadAtMost(fd.get(), path, kMaxCollabInputBytes);
}

// An interrupt counts whatever the error is. Otherwise both halves are needed: a canceled error
// under a live context is an ordinary failure, and so is an unrelated error after the context has
// ended.
bool collabStopped(const Context& ctx, const Error& err) {
  return Interrupted() || (ctx.Done() && err.Is(ErrorCode::kCanceled));
}

std::string collabFailureEnvelope(const std::string& text, const Error& err) {
  client::JsonTextObject out;
  out.String("error", text);
  if (const client::APIError* apiError = err.As<client::APIError>()) {
    // An empty code and a zero status mean "not known", so the key is left out and the reader
    // never sees "" or 0 as if it were a real value.
    if (!apiError->Code.empty()) out.String("errorCode", apiError->Code);
    if (apiError->StatusCode != 0) out.Int("status", apiError->StatusCode);
  }
  return out.Done();
}

// All JSON printed here, success and failure alike, goes out through this function.
Status writeCollabLine(std::ostream& out, std::string_view line) { return writeOutputLine(out, line); }

// Printing the envelope does not replace the error: one is returned on every path, so the command
// still fails.
Error reportCollabFailure(const Context& ctx, const Dependencies& deps, std::string_view action, const Error& err,
                          bool asJSON) {
  Error commandError = Error::Wrap(action, err);
  if (!asJSON || collabStopped(ctx, err)) return commandError;
  // Built from the wrapped error so that the text names the action; the API error is still found
  // through the chain.
  std::string envelope = collabFailureEnvelope(client::FormatAPIErrorDiagnostic(commandError), commandError);
  // When the envelope cannot be written either, the message carries both failures, and the
  // command's error stays wrapped as the cause so that it can still be looked up.
  if (auto written = writeCollabLine(*deps.Stdout, envelope); !written)
    return Error::WrapText(fmt::format("{} (write JSON error: {})", commandError.Message(), written.error().Message()),
                           commandError);
  return commandError;
}

namespace {

// A request failure as the member and presence commands report it.
Status failed(std::string_view step, const Error& err) { return Unexpected(Error::Wrap(step, err)); }

// Joins records that are already encoded and escapes nothing itself, so each element must be
// complete JSON. No members gives "[]".
std::string encodeMembers(const std::vector<client::CollabMember>& members) {
  std::string list = "[";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) list += ',';
    list += client::EncodeCollabMember(members[i]);
  }
  return list + "]";
}

struct memberRegisterFlags {
  std::string displayName, role, avatarURL;
};

Status runMemberRegister(const Context& ctx, const Dependencies& deps, const memberRegisterFlags& flags) {
  // Filled by position: display name, role, avatar URL must keep the order of the input's fields,
  // and as all three are strings a swap would be easy to miss. Trimming comes first, so a name of
  // only spaces is refused below.
  client::RegisterCollabMemberInput input{Trim(flags.displayName), Trim(flags.role), Trim(flags.avatarURL)};
  if (input.DisplayName.empty()) return Fail("--display-name is required");
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  // The role is the server's to accept or refuse.
  auto member = client::RegisterCollabMember(ctx, workspaceScopedClient(profile.APIURL, deps), profile.ControlKey,
                                             input);
  if (!member) return failed("register collab member", member.error());
  return writeCollabLine(*deps.Stdout,
                         client::JsonTextObject().Raw("member", client::EncodeCollabMember(*member)).Done());
}

Status runMemberList(const Context& ctx, const Dependencies& deps) {
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  auto members = client::ListCollabMembers(ctx, workspaceScopedClient(profile.APIURL, deps), profile.ControlKey);
  if (!members) return failed("list collab members", members.error());
  // Raw inserts the array as JSON; adding it as a string would quote it.
  return writeCollabLine(*deps.Stdout, client::JsonTextObject().Raw("members", encodeMembers(*members)).Done());
}

// Shared by the three presence commands. Fields whose options a command does not register stay
// empty.
struct presenceFlags {
  std::string projectID, clientID, filePath, activityJSON, displayName, avatarURL;
};

// Flags are checked before the profile is loaded, so a missing project id or malformed activity
// fails without a request.
Status runPresenceHeartbeat(const Context& ctx, const Dependencies& deps, const presenceFlags& flags) {
  RAVO_ASSIGN_OR_RETURN(std::string projectID, collabProjectID(flags.projectID));
  client::CollabPresenceHeartbeatInput input;
  input.ClientID = Trim(flags.clientID);
  input.FilePath = Trim(flags.filePath);
  input.DisplayName = Trim(flags.displayName);
  input.AvatarURL = Trim(flags.avatarURL);
  if (!IsBlank(flags.activityJSON)) {
    auto activity = CompactJSON(flags.activityJSON);
    if (!activity) return Wrapped("parse --activity-json", activity.error());
    // A literal null means no activity, the same as omitting the flag. Comparing after compaction
    // lets " null " match as well.
    if (*activity != "null") input.Activity = std::move(*activity);
  }
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  auto viewers = client::HeartbeatCollabPresence(ctx, workspaceScopedClient(profile.APIURL, deps),
                                                 profile.ControlKey, projectID, input);
  if (!viewers) return failed("heartbeat collab presence", viewers.error());
  return writeCollabLine(*deps.Stdout,
                         client::JsonTextObject().Raw("viewers", client::EncodeCollabPresenceMembers(*viewers)).Done());
}

Status runPresenceList(const Context& ctx, const Dependencies& deps, const presenceFlags& flags) {
  RAVO_ASSIGN_OR_RETURN(std::string projectID, collabProjectID(flags.projectID));
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  auto viewers = client::ListCollabPresence(ctx, workspaceScopedClient(profile.APIURL, deps), profile.ControlKey,
                                            projectID);
  if (!viewers) return failed("list collab presence", viewers.error());
  return writeCollabLine(*deps.Stdout,
                         client::JsonTextObject().Raw("viewers", client::EncodeCollabPresenceMembers(*viewers)).Done());
}

Status runPresenceLeave(const Context& ctx, const Dependencies& deps, const presenceFlags& flags) {
  RAVO_ASSIGN_OR_RETURN(std::string projectID, collabProjectID(flags.projectID));
  // Not required here: without --client-id an empty string is passed on.
  std::string clientID = Trim(flags.clientID);
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  auto left = client::LeaveCollabPresence(ctx, workspaceScopedClient(profile.APIURL, deps), profile.ControlKey,
                                          projectID, clientID);
  if (!left) return failed("leave collab presence", left.error());
  // `ok` is passed on as the client returned it, and a false value does not by itself make the
  // command fail.
  return writeCollabLine(*deps.Stdout, client::JsonTextObject()
                                           .Bool("ok", left->OK)
                                           .Raw("viewers", client::EncodeCollabPresenceMembers(left->Viewers))
                                           .Done());
}

std::unique_ptr<Command> newCollabMemberCommand(const Dependencies& deps) {
  auto group = NewCommand("member", "Manage the collaboration member directory");

  auto reg = NewCommand("register", "Register the current Ravo member in the collab directory");
  // The options write into this struct after the function has returned, so the closure shares
  // ownership to keep it alive.
  auto flags = std::make_shared<memberRegisterFlags>();
  reg->app->add_option("--display-name", flags->displayName, "display name to publish");
  reg->app->add_option("--role", flags->role, "optional role override (owner/admin/member)");
  reg->app->add_option("--avatar-url", flags->avatarURL, "optional avatar URL");
  ExpectExactArgs(*reg->app, {});
  reg->run = [deps, flags](const Context& ctx) { return runMemberRegister(ctx, deps, *flags); };

  auto list = NewCommand("list", "List members in the current team workspace");
  ExpectExactArgs(*list->app, {});
  list->run = [deps](const Context& ctx) { return runMemberList(ctx, deps); };

  // The subcommands, in the order help and completion list them.
  group->AddCommand(std::move(list));
  group->AddCommand(std::move(reg));
  return group;
}

// One presence command over `projectId`; `run` is given its flags.
std::unique_ptr<Command> newPresenceCommand(const Dependencies& deps, const std::string& name,
                                            const std::string& summary, std::shared_ptr<presenceFlags> flags,
                                            Status (*run)(const Context&, const Dependencies&, const presenceFlags&)) {
  auto cmd = NewCommand(name, summary);
  // The positional is handed to ExpectExactArgs so that projectId is the one argument the command
  // expects.
  CLI::Option* project = cmd->app->add_option("projectId", flags->projectID, "team project id");
  ExpectExactArgs(*cmd->app, {project});
  cmd->run = [deps, flags, run](const Context& ctx) { return run(ctx, deps, *flags); };
  return cmd;
}

std::unique_ptr<Command> newCollabPresenceCommand(const Dependencies& deps) {
  auto group = NewCommand("presence", "Publish and read lightweight project presence");

  // This handle is kept so that the extra options below bind to the same struct that the heartbeat
  // closure reads. A second struct would parse without complaint and leave those values unused.
  auto beat = std::make_shared<presenceFlags>();
  auto heartbeat = newPresenceCommand(deps, "heartbeat", "Heartbeat the current member as live in a project", beat,
                                      runPresenceHeartbeat);
  CLI::App& app = *heartbeat->app;
  app.add_option("--client-id", beat->clientID, "stable local client id");
  app.add_option("--file-path", beat->filePath, "currently viewed file path");
  app.add_option("--activity-json", beat->activityJSON, "optional activity JSON");
  app.add_option("--display-name", beat->displayName, "optional display name registration");
  app.add_option("--avatar-url", beat->avatarURL, "optional avatar URL registration");

  // Takes no options of its own, so no handle to its flags is needed.
  auto list = newPresenceCommand(deps, "list", "List live viewers for a project", std::make_shared<presenceFlags>(),
                                 runPresenceList);

  auto gone = std::make_shared<presenceFlags>();
  auto leave = newPresenceCommand(deps, "leave", "Remove the current member's presence for a project", gone,
                                  runPresenceLeave);
  leave->app->add_option("--client-id", gone->clientID, "stable local client id");

  group->AddCommand(std::move(heartbeat));
  group->AddCommand(std::move(leave));
  group->AddCommand(std::move(list));
  return group;
}

}  // namespace

// The login hint in the long help matters because the member and presence handlers begin by
// loading the control profile and stop if that fails.
std::unique_ptr<Command> newCollabCommand(const Dependencies& deps) {
  auto group = NewCommand("collab", "Team project collaboration transport");
  group->longHelp =
      "Move Mirelo collaboration data through Ravo using the signed-in Ravo session. Run `ravo login` first.";
  group->AddCommand(newCollabCommentCommand(deps));
  group->AddCommand(newCollabMemberCommand(deps));
  group->AddCommand(newCollabPresenceCommand(deps));
  return group;
}

}  // namespace ravo::commands
