/*
 * Checks the arguments of the comment subcommands, makes one client call per run and prints the
 * answer as a line of JSON on standard output. The run functions share an order: project id,
 * input, control profile, client call, output, so bad input fails before the profile is loaded or
 * the service is called. Push and push-batch print their own failure JSON and still return an
 * error, while pull passes failed client calls, and align all its failures, to
 * reportCollabFailure. The new*Command builders bind CLI11 options to shared flag structs, which
 * the parser fills before the run handler reads them.
 */
#include "commands/collab_comment.h"

#include <CLI/CLI.hpp>

#include <unordered_set>

#include "client/api_error.h"
#include "client/raw_record.h"
#include "commands/collab.h"
#include "commands/control.h"
#include "commands/output_line.h"
#include "core/json_compact.h"
#include "core/text.h"

namespace ravo::commands {
namespace {

// The limits and defaults named here are plain text; collabCommentPullFlags and
// collabCommentPageQuery hold the values that apply, so a change there has to be repeated here.
constexpr const char* kPullLongHelp =
    "Without paging flags this is the legacy unbounded pull ({comments, latestSeq}).\n"
    "Any of --mode, --snapshot, --limit, --page-token, --resume-token or --stream-epoch selects one bounded\n"
    "member page (limit 1..100, default 100): continue with --page-token while hasMore is true, then resume\n"
    "later rounds with --mode incremental --resume-token. A 409 CURSOR_STALE or SCOPE_CHANGED means rebuild\n"
    "from a snapshot.";

// Names the type of the value found, so an array or null passed where an object is needed gives a
// different message from broken JSON. Callers pass text that starts at the value itself, without
// leading blanks.
Error notAnObject(std::string_view raw) {
  return Error(fmt::format("json: cannot unmarshal {} into an object", RawJSONTypeName(raw)));
}

// ---- push

struct pushFlags {
  std::string projectID, commentJSON, commentFile, idempotencyKey, historicalAuthorMemberID;
};

// A failed push normally reports twice: a JSON envelope on standard output for programs, then the
// returned error, which makes the command fail.
Status runPush(const Context& ctx, const Dependencies& deps, const pushFlags& flags) {
  RAVO_ASSIGN_OR_RETURN(std::string projectID, collabProjectID(flags.projectID));
  RAVO_ASSIGN_OR_RETURN(std::string comment,
                        readJSONObject(ctx, deps, flags.commentJSON, flags.commentFile, "comment"));
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  // The idempotency key is trimmed, so a blank --idempotency-key reaches the client as an empty
  // string, the same as leaving the flag out.
  auto pushed = client::PushCollabComment(ctx, workspaceScopedClient(profile.APIURL, deps), profile.ControlKey,
                                          projectID, comment, Trim(flags.idempotencyKey),
                                          flags.historicalAuthorMemberID);
  if (!pushed) {
    const Error& err = pushed.error();
    // Errors that collabStopped picks out are returned as they are, with no envelope printed.
    if (collabStopped(ctx, err)) return Unexpected(err);
    // If the envelope cannot be written, the write error is returned in place of the push error.
    if (auto written = writeOutputLine(*deps.Stdout, collabFailureEnvelope(err.Message(), err)); !written)
      return Wrapped("write comment failure", written.error());
    return Wrapped("push collab comment", err);
  }
  return writeOutputLine(*deps.Stdout, client::EncodeCollabCommentPushResponse(*pushed));
}

// ---- push-batch

struct pushBatchFlags {
  // The initial mode is what applies when --mode is absent; the default_str given to the option
  // only affects the help text, so the two must agree.
  std::string projectID, commentFile, mode = "align";
  bool asJSON = false;  // the output is the same either way
};

// Turns one item's outcome into a JSON object. A success gives {"key":"a","ok":true}, plus
// authorKey when the response carries a non-empty one. A failure gives ok false and the message,
// with errorCode and status added only when the error holds an APIError, so a reader must not
// expect a status on other failures.
std::string encodeBatchResult(const client::CollabCommentPushBatchResult& result) {
  client::JsonTextObject out;
  out.String("key", result.Key);
  if (!result.Err) {
    out.Bool("ok", true);
    if (result.Response && !result.Response->AuthorKey.empty()) out.String("authorKey", result.Response->AuthorKey);
    return out.Done();
  }
  out.Bool("ok", false);
  if (!result.Err->Message().empty()) out.String("error", result.Err->Message());
  // As finds the APIError inside the general error and yields null when there is none.
  if (const client::APIError* apiError = result.Err->As<client::APIError>()) {
    if (!apiError->Code.empty()) out.String("errorCode", apiError->Code);
    out.Int("status", apiError->StatusCode);
  }
  return out.Done();
}

// Prints one result per item and then fails if any item failed, so callers get the full list even
// when the exit is an error. With three items of which one is refused, the line holds three
// results and the command ends with "1 comment pushes failed".
Status runPushBatch(const Context& ctx, const Dependencies& deps, const pushBatchFlags& flags) {
  RAVO_ASSIGN_OR_RETURN(std::string projectID, collabProjectID(flags.projectID));
  RAVO_ASSIGN_OR_RETURN(auto items, readCollabCommentPushBatchInput(ctx, deps, flags.commentFile));
  // Checked after the file has been read and parsed, so a fault in the input is reported ahead of
  // an unsupported mode.
  if (std::string mode = Trim(flags.mode); mode != "align")
    return Failf("unsupported --mode {}; expected align", Quote(mode));
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  auto pushed = client::PushCollabCommentBatch(ctx, workspaceScopedClient(profile.APIURL, deps), profile.ControlKey,
                                               projectID, items);
  std::vector<client::CollabCommentPushBatchResult> results;
  if (pushed) {
    results = std::move(*pushed);
  } else {
    // A stopped run returns here without a results line. Any other request failure is copied onto
    // each item below, so the output keeps its per-item shape and the failure count equals the
    // number of items.
    if (collabStopped(ctx, pushed.error())) return Unexpected(pushed.error());
    // The request itself failed: no item is known to be in.
    for (const auto& item : items) results.push_back({item.Key, std::nullopt, pushed.error()});
  }
  size_t failures = 0;
  std::string list = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) list += ',';
    list += encodeBatchResult(results[i]);
    if (results[i].Err) ++failures;
  }
  list += ']';
  // A write failure returns at once and takes precedence over the count of failed pushes.
  RAVO_TRY(writeOutputLine(*deps.Stdout, client::JsonTextObject().Raw("results", list).Done()));
  if (failures > 0) return Failf("{} comment pushes failed", failures);
  return {};
}

// ---- pull

Status runLegacyPull(const Context& ctx, const Dependencies& deps, const std::string& projectID,
                     const collabCommentPullFlags& flags) {
  // The flag is a signed integer, so the parser accepts -1 and the range has to be checked here.
  // Zero is the default and is allowed.
  if (flags.sinceSeq < 0) return Fail("--since-seq must be non-negative");
  RAVO_ASSIGN_OR_RETURN(auto kinds, parseLegacyAuthorKinds(flags.authorKinds));
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  auto pulled = client::PullCollabComments(ctx, workspaceScopedClient(profile.APIURL, deps), profile.ControlKey,
                                           projectID, flags.sinceSeq, kinds);
  if (!pulled) return Unexpected(reportCollabFailure(ctx, deps, "pull collab comments", pulled.error(), flags.asJSON));
  // The whole answer is checked before its first byte is printed; the
  // comments, as large as the answer, are written where they are rather
  // than copied into one line.
  std::ostream& out = *deps.Stdout;
  // The line goes out in three pieces, for example {"comments": then [...] then ,"latestSeq":7}.
  // The first two writes are not checked separately: a failed stream stays failed, so the check in
  // writeOutputLine after the last piece covers them as well. That call also adds the newline and
  // flushes.
  out << "{\"comments\":";
  out.write(pulled->Comments.data(), std::streamsize(pulled->Comments.size()));
  return writeOutputLine(out, ",\"latestSeq\":" + std::to_string(pulled->LatestSeq) + "}");
}

Status runPagedPull(const Context& ctx, const Dependencies& deps, const std::string& projectID,
                    const collabCommentPullFlags& flags) {
  // All paging rules are applied while the query is built. Errors from here are returned directly;
  // only a failed client call goes through reportCollabFailure, where asJSON is passed on.
  RAVO_ASSIGN_OR_RETURN(auto query, collabCommentPageQuery(flags));
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  auto page = client::PullCollabCommentPage(ctx, workspaceScopedClient(profile.APIURL, deps), profile.ControlKey,
                                            projectID, query);
  if (!page) return Unexpected(reportCollabFailure(ctx, deps, "pull collab comment page", page.error(), flags.asJSON));
  return writeOutputLine(*deps.Stdout, client::EncodeCollabCommentPageResponse(*page));
}

// Both forms share the project id check; after it, the presence of a paging flag alone picks the
// form.
Status runPull(const Context& ctx, const Dependencies& deps, const std::string& rawProjectID,
               const collabCommentPullFlags& flags) {
  RAVO_ASSIGN_OR_RETURN(std::string projectID, collabProjectID(rawProjectID));
  if (flags.Paged()) return runPagedPull(ctx, deps, projectID, flags);
  return runLegacyPull(ctx, deps, projectID, flags);
}

// ---- align

struct alignFlags {
  std::string projectID, commentFile;
  bool asJSON = false;  // always on
};

// Holds the work of align without any reporting, so that each early return, from a bad project id
// to a failed write, reaches the single report in runAlign. Print no failure here, or it would be
// reported twice.
Status alignSteps(const Context& ctx, const Dependencies& deps, const alignFlags& flags) {
  RAVO_ASSIGN_OR_RETURN(std::string projectID, collabProjectID(flags.projectID));
  std::string file = Trim(flags.commentFile);
  if (file.empty()) return Fail("--comment-file is required");
  auto text = readCollabInput(ctx, deps, file);
  if (!text) return Wrapped("read comment alignment JSON", text.error());
  RAVO_ASSIGN_OR_RETURN(auto input, parseCollabCommentAlignInput(*text));
  RAVO_ASSIGN_OR_RETURN(controlProfile profile, loadControlProfile());
  RAVO_ASSIGN_OR_RETURN(auto result, client::AlignCollabComments(ctx, workspaceScopedClient(profile.APIURL, deps),
                                                                 profile.ControlKey, projectID, input.comments,
                                                                 input.expectedLatestSeq));
  return writeOutputLine(*deps.Stdout, client::EncodeCommentAlignResult(result));
}

// Passes true whether or not --json was given, since align's output is JSON in either case.
Status runAlign(const Context& ctx, const Dependencies& deps, const alignFlags& flags) {
  if (auto done = alignSteps(ctx, deps, flags); !done)
    return Unexpected(reportCollabFailure(ctx, deps, "align collab comments", done.error(), true));
  return {};
}

std::unique_ptr<Command> newPushCommand(const Dependencies& deps) {
  auto cmd = NewCommand("push", "Append a comment event to a project stream");
  // CLI11 keeps references to these strings and writes to them during parsing, after this function
  // has returned. The run handler captures the shared pointer, which keeps the storage alive; a
  // local struct would leave the options pointing at dead memory.
  auto flags = std::make_shared<pushFlags>();
  CLI::App& app = *cmd->app;
  CLI::Option* project = app.add_option("projectId", flags->projectID, "team project id");
  app.add_option("--comment-json", flags->commentJSON, "comment JSON object");
  app.add_option("--comment-file", flags->commentFile, "path to comment JSON object, or - for stdin");
  app.add_option("--idempotency-key", flags->idempotencyKey, "stable key for retry-safe comment delivery");
  app.add_option("--historical-author-member-id", flags->historicalAuthorMemberID,
                 "verified original member for importing a historical comment (project owner only)");
  // Only the project id is positional. A missing or extra argument is refused while parsing, so
  // runPush sees exactly one.
  ExpectExactArgs(app, {project});
  cmd->run = [deps, flags](const Context& ctx) { return runPush(ctx, deps, *flags); };
  return cmd;
}

std::unique_ptr<Command> newPushBatchCommand(const Dependencies& deps) {
  auto cmd = NewCommand("push-batch", "Append several independently retryable comment events");
  // The 500 in this text is written out by hand; the limit enforced is kMaxCollabCommentBatch, so
  // change both together.
  cmd->longHelp =
      "Append up to 500 comment events in one HTTP request. Each item commits independently and is correlated by "
      "key; retries preserve each idempotency key.";
  auto flags = std::make_shared<pushBatchFlags>();
  CLI::App& app = *cmd->app;
  CLI::Option* project = app.add_option("projectId", flags->projectID, "team project id");
  app.add_option("--comment-file", flags->commentFile, "path to batch comment JSON, or - for stdin");
  app.add_option("--mode", flags->mode, "batch mode (align)")->default_str("align");
  app.add_flag("--json", flags->asJSON, "output machine-readable per-item results");
  ExpectExactArgs(app, {project});
  cmd->run = [deps, flags](const Context& ctx) { return runPushBatch(ctx, deps, *flags); };
  return cmd;
}

std::unique_ptr<Command> newPullCommand(const Dependencies& deps) {
  auto cmd = NewCommand("pull", "Pull comment events after a sequence cursor");
  cmd->longHelp = kPullLongHelp;
  auto flags = std::make_shared<collabCommentPullFlags>();
  // The project id has its own shared string because collabCommentPullFlags has no member for it.
  auto projectID = std::make_shared<std::string>();
  // Plain strings for the parser to fill: page token, resume token and stream epoch, in that
  // order. The run handler copies a slot into the matching optional only if its flag was used,
  // which keeps "not given" apart from "given but blank"; the latter is refused later.
  auto tokens = std::make_shared<std::array<std::string, 3>>();
  CLI::App& app = *cmd->app;
  CLI::Option* project = app.add_option("projectId", *projectID, "team project id");
  CLI::Option* since = app.add_option("--since-seq", flags->sinceSeq, "return comments with seq greater than this value")
                           ->default_str("0");
  app.add_option("--author-kinds", flags->authorKinds,
                 "comma-separated author kinds (member,user); paged pulls accept member only")
      ->default_str("member");
  CLI::Option* mode = app.add_option("--mode", flags->mode, "paged pull mode: snapshot or incremental");
  CLI::Option* snapshot = app.add_flag("--snapshot", flags->snapshot, "shorthand for --mode snapshot");
  CLI::Option* limit = app.add_option("--limit", flags->limit, "maximum comments per page (1-100)")->default_str("100");
  CLI::Option* pageToken = app.add_option("--page-token", (*tokens)[0],
                                          "continue the current round with the previous page's nextPageToken");
  CLI::Option* resumeToken = app.add_option("--resume-token", (*tokens)[1],
                                            "start an incremental round from a terminal page's resumeToken");
  CLI::Option* streamEpoch = app.add_option("--stream-epoch", (*tokens)[2],
                                            "streamEpoch that --since-seq was read from; a mismatch returns CURSOR_STALE");
  app.add_flag("--json", flags->asJSON, "report API failures as a machine-readable JSON envelope");
  ExpectExactArgs(app, {project});
  // Captures by value: the shared pointers keep the parsed values alive, and the option pointers
  // belong to the CLI11 app, so the handler may run only while that app exists.
  cmd->run = [=](const Context& ctx) {
    // Which flags were on the command line decides the form and the checks.
    collabCommentPullFlags given = *flags;
    // The count tells a typed default from an absent flag. With --limit 100 the value equals the
    // default, yet limitGiven becomes true and the pull is paged.
    given.sinceSeqGiven = since->count() > 0;
    given.modeGiven = mode->count() > 0;
    given.snapshotGiven = snapshot->count() > 0;
    given.limitGiven = limit->count() > 0;
    if (pageToken->count() > 0) given.pageToken = (*tokens)[0];
    if (resumeToken->count() > 0) given.resumeToken = (*tokens)[1];
    if (streamEpoch->count() > 0) given.streamEpoch = (*tokens)[2];
    return runPull(ctx, deps, *projectID, given);
  };
  return cmd;
}

std::unique_ptr<Command> newAlignCommand(const Dependencies& deps) {
  auto cmd = NewCommand("align", "Read-only comparison of the complete locally merged comment set");
  auto flags = std::make_shared<alignFlags>();
  CLI::App& app = *cmd->app;
  CLI::Option* project = app.add_option("projectId", flags->projectID, "team project id");
  app.add_option("--comment-file", flags->commentFile,
                 "complete actually merged local comment snapshot JSON, or - for stdin");
  app.add_flag("--json", flags->asJSON, "output machine-readable JSON (always enabled)");
  ExpectExactArgs(app, {project});
  cmd->run = [deps, flags](const Context& ctx) { return runAlign(ctx, deps, *flags); };
  // Argument errors are reported like every other failure of align.
  cmd->onParseError = [deps](const Error& err) {
    return reportCollabFailure(Context::Background(), deps, "align collab comments", err, true);
  };
  return cmd;
}

}  // namespace

Result<std::string> readJSONObject(const Context& ctx, const Dependencies& deps, const std::string& rawJSON,
                                   const std::string& file, const std::string& label) {
  // Both values are trimmed before the checks, so a blank flag counts as absent: --comment-json "
  // " together with a file is accepted and the file is used.
  std::string raw = Trim(rawJSON);
  std::string path = Trim(file);
  if (!raw.empty() && !path.empty())
    return Failf("--{}-json and --{}-file are mutually exclusive", label, label);
  if (raw.empty() && path.empty()) return Failf("--{}-json or --{}-file is required", label, label);
  if (!path.empty()) {
    auto text = readCollabInput(ctx, deps, path);
    if (!text) return Wrapped(fmt::format("read {} JSON", label), text.error());
    raw = std::move(*text);
  }
  // Text from the flag and from the file takes the same path from here. Compacting comes before
  // the object check because it removes leading blanks, so the first character shows the type: "
  // [1]" becomes "[1]" and is refused.
  auto compact = CompactJSON(raw);
  if (!compact) return Wrapped(fmt::format("parse {} JSON", label), compact.error());
  if (!compact->starts_with('{')) return Wrapped(fmt::format("parse {} JSON", label), notAnObject(*compact));
  return compact;
}

// Works in two passes. The first checks the JSON shape of all items, the second their values, so a
// wrongly typed comment in a late item is reported before a missing key in the first. One bad item
// refuses the whole batch, and nothing is sent.
Result<std::vector<client::CollabCommentPushBatchItem>> readCollabCommentPushBatchInput(const Context& ctx,
                                                                                       const Dependencies& deps,
                                                                                       const std::string& file) {
  std::string path = Trim(file);
  if (path.empty()) return Fail("--comment-file is required");
  auto text = readCollabInput(ctx, deps, path);
  if (!text) return Wrapped("read comment batch JSON", text.error());

  struct parsedItem {
    std::string key, idempotencyKey;
    // A view that is used after the reader that supplied it is gone, so text must stay alive and
    // unchanged until the second pass has copied the comment. Empty means the item has no such
    // member.
    std::optional<std::string_view> comment;
  };
  std::vector<parsedItem> parsed;
  // A lambda, so that the several early returns inside share one "parse comment batch JSON"
  // prefix.
  auto parse = [&]() -> Status {
    RAVO_ASSIGN_OR_RETURN(auto r, client::RawObjectReader::Parse(*text, "collabCommentPushBatchInput"));
    std::optional<std::vector<std::string_view>> elements;
    RAVO_TRY(r.Array("comments", elements));
    // An absent comments array is treated as an empty one and ends in the "at least one comment"
    // error below.
    for (std::string_view element : elements.value_or(std::vector<std::string_view>{})) {
      RAVO_ASSIGN_OR_RETURN(auto item, client::RawObjectReader::Parse(element, "CollabCommentPushBatchItem"));
      parsedItem p;
      RAVO_TRY(item.String("key", p.key));
      RAVO_TRY(item.String("idempotencyKey", p.idempotencyKey));
      p.comment = item.Member("comment");
      if (p.comment && !p.comment->starts_with('{'))
        return Unexpected(item.TypeError("comment", *p.comment, "object"));
      parsed.push_back(std::move(p));
    }
    return {};
  };
  if (auto s = parse(); !s) return Wrapped("parse comment batch JSON", s.error());

  if (parsed.empty()) return Fail("comment push batch requires at least one comment");
  // A batch of exactly 500 passes; 501 is refused. The size is checked before the second pass
  // copies any comment.
  if (parsed.size() > kMaxCollabCommentBatch)
    return Failf("comment push batch contains {} comments; maximum is {}", parsed.size(), kMaxCollabCommentBatch);
  std::vector<client::CollabCommentPushBatchItem> items;
  items.reserve(parsed.size());
  std::unordered_set<std::string> keys;
  for (size_t i = 0; i < parsed.size(); ++i) {
    client::CollabCommentPushBatchItem item;
    // Trimmed before the checks, so a key of blanks counts as missing, and "a" and " a " count as
    // duplicates.
    item.Key = Trim(parsed[i].key);
    item.IdempotencyKey = Trim(parsed[i].idempotencyKey);
    if (item.Key.empty()) return Failf("comments[{}].key is required", i);
    // Results are matched to items by key, so a repeated key would make two outcomes impossible to
    // tell apart. insert reports false in second when the key is already in the set.
    if (!keys.insert(item.Key).second) return Failf("comment push batch contains duplicate key {}", Quote(item.Key));
    if (!parsed[i].comment) return Failf("comments[{}].comment is required", i);
    if (item.IdempotencyKey.empty()) return Failf("comments[{}].idempotencyKey is required", i);
    // Copies the comment out of the input text in compact form, so the returned item no longer
    // depends on text.
    AppendCompactJSON(item.Comment, *parsed[i].comment);
    items.push_back(std::move(item));
  }
  return items;
}

// Tests whether flags were given, not their values. --since-seq is left out because both forms
// take it: --since-seq 5 alone is a legacy pull, while adding --limit 10 makes it a paged one that
// starts from 5.
bool collabCommentPullFlags::Paged() const {
  return modeGiven || snapshotGiven || limitGiven || pageToken || resumeToken || streamEpoch;
}

Result<std::vector<std::string>> parseLegacyAuthorKinds(const std::string& raw) {
  std::vector<std::string> kinds;
  // Blank input gives an empty list instead of an error; without this return the loop would see
  // one empty kind and refuse it.
  if (IsBlank(raw)) return kinds;
  size_t start = 0;
  for (;;) {
    size_t comma = raw.find(',', start);
    // Without a further comma the length is npos, which takes the rest of the string. For "member,
    // user" the first round takes 0 to 6 and the second starts at 7 and trims to "user". A
    // trailing comma, as in "member,", leaves an empty last kind, which is refused. Repeated kinds
    // are kept.
    std::string kind = Trim(std::string_view(raw).substr(start, comma == std::string::npos ? comma : comma - start));
    if (kind != "member" && kind != "user")
      return Failf("invalid --author-kinds value {}; expected member and/or user", Quote(kind));
    kinds.push_back(std::move(kind));
    if (comma == std::string::npos) return kinds;
    start = comma + 1;
  }
}

// Turns the flags into a query or the first error found; the order of the checks decides which
// message a user with several mistakes sees. Expects the *Given fields and optionals to be filled
// in already, as the pull handler does.
Result<client::CollabCommentPageQuery> collabCommentPageQuery(const collabCommentPullFlags& flags) {
  std::string mode = Trim(flags.mode);
  if (flags.snapshot) {
    if (!mode.empty() && mode != "snapshot") return Fail("--snapshot conflicts with --mode " + mode);
    mode = "snapshot";
  }
  // With no mode named, incremental is assumed: --limit 10 --since-seq 5 becomes an incremental
  // query from 5. A page token is the exception, since it continues a round that may be of either
  // mode, so the user must name it.
  if (mode.empty()) {
    if (flags.pageToken) return Fail("--page-token requires --mode");
    mode = "incremental";
  }
  if (mode != "snapshot" && mode != "incremental")
    return Failf("invalid --mode {}; expected snapshot or incremental", Quote(mode));
  if (flags.limit < 1 || flags.limit > 100) return Fail("--limit must be between 1 and 100");
  // The default is "member", so this only stops a user who asked for something else, "member,user"
  // included.
  if (Trim(flags.authorKinds) != "member") return Fail("paged pulls support --author-kinds member only");
  // Each value points to an optional: the first star tests whether the flag was given, the second
  // reads its text. A blank token is refused here because it would otherwise be sent as an empty
  // cursor.
  for (auto [name, value] : {std::pair{"--page-token", &flags.pageToken}, std::pair{"--resume-token", &flags.resumeToken},
                             std::pair{"--stream-epoch", &flags.streamEpoch}})
    if (*value && IsBlank(**value)) return Fail(std::string(name) + " must not be blank");
  // The three flags each name a starting point, so at most one may be given. Only a typed
  // --since-seq counts; its default of 0 does not clash with a token.
  if (int(bool(flags.pageToken)) + int(bool(flags.resumeToken)) + int(flags.sinceSeqGiven) > 1)
    return Fail("use only one of --page-token, --resume-token or --since-seq");

  client::CollabCommentPageQuery query;
  query.Mode = mode;
  query.Limit = flags.limit;
  query.AuthorKinds = {"member"};
  if (flags.pageToken) query.PageToken = Trim(*flags.pageToken);
  if (flags.resumeToken) query.ResumeToken = Trim(*flags.resumeToken);
  if (flags.streamEpoch) query.StreamEpoch = Trim(*flags.streamEpoch);
  if (mode == "incremental") {
    // Together with the single-cursor rule above, this also refuses an epoch beside a page or
    // resume token, so an epoch goes out only with an explicit sequence.
    if (flags.streamEpoch && !flags.sinceSeqGiven) return Fail("--stream-epoch requires --since-seq");
    // SinceSeq is set only when no token supplies the position. With no cursor flag at all it is
    // 0, the start of the stream.
    if (!flags.pageToken && !flags.resumeToken) {
      if (flags.sinceSeq < 0) return Fail("--since-seq must be non-negative");
      query.SinceSeq = flags.sinceSeq;
    }
  } else if (flags.resumeToken || flags.sinceSeqGiven || flags.streamEpoch) {
    return Fail("a snapshot starts without a cursor and continues with --page-token only");
  }
  return query;
}

// Takes an object with a comments array made up of objects and an expectedLatestSeq from 0 to
// kMaxSafeCollabSeq. Once the text has parsed as an object, a missing or badly typed member gives
// the one shared "required" message.
Result<collabCommentAlignInput> parseCollabCommentAlignInput(std::string_view text) {
  // Read as every JSON object flag is: null or another value is refused.
  if (size_t start = text.find_first_not_of(" \t\r\n"); start == std::string_view::npos || text[start] != '{') {
    // Validation comes first so that broken JSON gets a syntax error and only valid non-objects
    // get the type message. The substr below relies on it: blank text has no start index, so it
    // must be refused by this check.
    if (auto valid = ValidateJSON(text); !valid) return Wrapped("parse comment alignment JSON", valid.error());
    return Wrapped("parse comment alignment JSON", notAnObject(text.substr(start)));
  }
  auto r = client::RawObjectReader::Parse(text, "CommentAlignRequest");
  if (!r) return Wrapped("parse comment alignment JSON", r.error());
  const Error required("comments array and safe nonnegative expectedLatestSeq are required");
  auto comments = r->Member("comments");
  if (!comments || !comments->starts_with('[')) return Unexpected(required);
  RAVO_ASSIGN_OR_RETURN(auto elements, SplitRawJSONArray(*comments));
  for (std::string_view element : elements)
    if (!element.starts_with('{')) return Unexpected(required);
  collabCommentAlignInput input;
  // Starts out of range, so a sequence that is never filled in fails the seq < 0 test instead of
  // passing as 0.
  int64_t seq = -1;
  if (!r->Member("expectedLatestSeq") || !r->Int64("expectedLatestSeq", seq) || seq < 0 ||
      seq > client::kMaxSafeCollabSeq)
    return Unexpected(required);
  input.expectedLatestSeq = seq;
  // Reserves from the size bound of the raw array, so appending a large comment set need not grow
  // the string step by step.
  input.comments.reserve(CompactJSONSizeBound(*comments));
  AppendCompactJSON(input.comments, *comments);
  return input;
}

// The group gets no run handler of its own, so calling it without a subcommand shows its help.
// AddCommand takes ownership of each child and sets its parent, which the full command path in
// usage lines is built from.
std::unique_ptr<Command> newCollabCommentCommand(const Dependencies& deps) {
  auto group = NewCommand("comment", "Relay project comments");
  // The subcommands, in the order help and completion list them.
  group->AddCommand(newAlignCommand(deps));
  group->AddCommand(newPullCommand(deps));
  group->AddCommand(newPushCommand(deps));
  group->AddCommand(newPushBatchCommand(deps));
  return group;
}

}  // namespace ravo::commands
