/*
 * Builds JSON usage events and hands each one to up to three outputs: a stream, a capture file and
 * an HTTP request on a detached thread. `wrapAnalytics` replaces the handlers of a finished
 * command tree with versions that report before and after the original runs. All events pass
 * through `emitAnalytics`, which counts its sends in one process-wide record shared with the
 * sender threads. `FlushCLIAnalytics` reads that record, so it has to be called before the process
 * exits if critical events are to get their chance.
 */
#include "commands/analytics.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/diagnostic_redaction.h"
#include "runtime/runtime_config.h"
#include "commands/control.h"
#include "config/config.h"
#include "core/text.h"

namespace ravo::commands {
namespace {

// `mu` guards both counts, and `cv` is signalled after each decrement.
struct InFlight {
  std::mutex mu;
  std::condition_variable cv;
  int critical = 0;
  int bestEffort = 0;
};

InFlight& Deliveries() {
  // Never destroyed: sender threads may still finish while the process exits.
  static InFlight* inFlight = new InFlight;
  return *inFlight;
}

// Turns an empty string into JSON null, so an unset value is not mistaken for a real one.
Json NullOr(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// The members common to each event. Values the CLI does not supply are sent as explicit nulls
// rather than left out. `at` sets only the event time; the caller puts its own timestamp into
// `eventId`.
Json Common(const Dependencies& deps, const std::string& eventId, TimePoint at, const std::string& eventName,
            const std::string& eventType) {
  Json c = Json::object();
  c["eventId"] = eventId;
  c["eventTime"] = FormatRFC3339(Timestamp::FromSystem(at));
  c["registryKey"] = eventName;
  c["eventName"] = eventName;
  c["eventType"] = eventType;
  c["platform"] = "cli";
  c["env"] = analyticsEnv();
  c["userId"] = nullptr;
  c["anonymousId"] = nullptr;
  c["sessionId"] = nullptr;
  c["installationId"] = NullOr(Trim(Getenv("MZ_INSTALLATION_ID")));
  for (const char* k : {"appVersion", "locale", "timezone", "deviceType", "browser", "os"}) c[k] = nullptr;
  c["arch"] = "amd64";
  c["cliVersion"] = "ravo/" + deps.Version;
  c["traceId"] = nullptr;
  c["walletBalance"] = nullptr;
  return c;
}

// Used to make event ids. A signed 64-bit count of nanoseconds since 1970 lasts until the year
// 2262.
int64_t UnixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Truncates to whole milliseconds, so 12.7 ms gives 12 and 0.4 ms gives 0. The system clock can be
// set back between the two readings, which would make the result negative.
int64_t MillisBetween(TimePoint from, TimePoint to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Mode 0600 applies only when the file is created here; an existing file keeps its own mode. A
// failed open or write is dropped silently.
void AppendCaptureLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write call keeps the line whole among concurrent appenders.
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// The analytics request for the active profile, or nothing when it has no
// control key to send with. Decided on the caller's thread so that a
// signed-out run starts no sender thread at all.
std::optional<HttpRequest> analyticsRequest(const std::string& envelope) {
  auto active = loadActiveProfile();
  if (!active) return std::nullopt;
  const config::Profile* stored = active->Stored();
  // A key of blanks counts as none. A usable key is trimmed before it goes into the header below.
  if (!stored || IsBlank(stored->controlKey)) return std::nullopt;
  HttpRequest req;
  req.method = "POST";
  // Trailing slashes are removed from the base so that the joined URL has no double slash.
  req.url = TrimRight(active->endpoints.APIURL, '/') + "/api/v1/analytics/events";
  req.headers = {{"Accept", "application/json"},
                 {"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + Trim(stored->controlKey)}};
  req.body = envelope;
  return req;
}

}  // namespace

// Accepts three names after trimming and lowercasing, so " Staging " gives "staging". Anything
// else, including an unset variable, gives "local".
std::string analyticsEnv() {
  std::string env = ToLower(Trim(Getenv("RAVO_ENV")));
  if (env == "test" || env == "staging" || env == "production") return env;
  return "local";
}

void emitAnalytics(const Dependencies& deps, const Json& event, AnalyticsDelivery delivery) {
  // Runs started with this source emit nothing at all: no stream line, no capture and no request.
  if (EqualFold(Trim(Getenv("RAVO_INVOCATION_SOURCE")), "mirelo")) return;
  Json envelope = Json::object();
  envelope["events"] = Json::array({event});
  std::string line = EncodeJSON(envelope) + "\n";
  if (deps.Analytics) *deps.Analytics << line << std::flush;
  if (std::string capture = Trim(Getenv("RAVO_ANALYTICS_CAPTURE_PATH")); !capture.empty())
    AppendCaptureLine(capture, line);

  // Without an HTTP client the stream and the capture file have still received the event.
  if (!deps.AnalyticsHTTPClient) return;
  // Removes the newline that ended the line for the stream and the capture file; the request body
  // is the bare JSON.
  line.pop_back();
  auto request = analyticsRequest(line);
  if (!request) return;
  InFlight& inFlight = Deliveries();
  {
    // Counted before the thread starts. If the thread did this itself, a flush right after this
    // call could see zero and return too early.
    std::lock_guard lock(inFlight.mu);
    (delivery == AnalyticsDelivery::kCritical ? inFlight.critical : inFlight.bestEffort)++;
  }
  // The request's own time-out bounds it; it is never cancelled.
  std::thread([client = deps.AnalyticsHTTPClient, delivery, req = std::move(*request)] {
    (void)client->Do(Context::Background(), req);
    InFlight& f = Deliveries();
    {
      // The count drops whatever the request returned, so a failed send does not hold up a flush.
      std::lock_guard lock(f.mu);
      (delivery == AnalyticsDelivery::kCritical ? f.critical : f.bestEffort)--;
    }
    f.cv.notify_all();
  }).detach();
}

void FlushCLIAnalytics() {
  InFlight& f = Deliveries();
  std::unique_lock lock(f.mu);
  // The predicate is tested first, so this returns at once when nothing critical is pending, and
  // again on each wake-up, since best-effort sends signal too. Reaching the time limit is not an
  // error; the wait just ends.
  f.cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return f.critical == 0; });
}

void reportCLICommandStartByName(const Dependencies& deps, const std::string& name, TimePoint started) {
  Json payload = Json::object();
  payload["pageName"] = "cli";
  payload["command"] = name;
  payload["commandSource"] = "terminal";
  payload["source"] = agent::ResolveClientSource();
  payload["errorCode"] = nullptr;
  payload["errorSource"] = nullptr;
  payload["stage"] = nullptr;
  payload["errorMessage"] = nullptr;
  payload["cliVersion"] = "ravo/" + deps.Version;
  Json event = Json::object();
  // The id comes from the start time, whereas a result's id comes from its finish time, so the two
  // events of one command cannot be paired by id.
  event["common"] = Common(deps, fmt::format("cli-start-{}", UnixNanos(started)), started, "cli_command", "action");
  event["payload"] = std::move(payload);
  emitAnalytics(deps, event, AnalyticsDelivery::kBestEffort);
}

void reportCLICommandResultByName(const Dependencies& deps, const std::string& name, TimePoint started,
                                  const std::optional<Error>& err) {
  TimePoint now = deps.Now();
  Json payload = Json::object();
  payload["pageName"] = "cli";
  payload["command"] = name;
  payload["source"] = agent::ResolveClientSource();
  payload["result"] = err ? "failed" : "success";
  payload["errorCode"] = nullptr;
  payload["errorSource"] = nullptr;
  payload["stage"] = nullptr;
  // Registered secrets are masked because error text may quote them.
  payload["errorMessage"] = err ? Json(agent::maskDiagnosticSecrets(err->Message())) : Json(nullptr);
  // The duration is left out when it truncates to zero, so a 0.4 ms command has no `durationMs`.
  if (int64_t ms = MillisBetween(started, now); ms != 0) payload["durationMs"] = ms;
  payload["cliVersion"] = "ravo/" + deps.Version;
  Json event = Json::object();
  event["common"] = Common(deps, fmt::format("cli-{}", UnixNanos(now)), now, "cli_command_result", "result");
  event["payload"] = std::move(payload);
  emitAnalytics(deps, event, AnalyticsDelivery::kBestEffort);
}

void reportCLICommandStart(const Dependencies& deps, const Command& cmd, TimePoint started) {
  if (!cmd.analyticsName.empty()) reportCLICommandStartByName(deps, cmd.analyticsName, started);
}

void reportCLICommandResult(const Dependencies& deps, const Command& cmd, TimePoint started,
                            const std::optional<Error>& err) {
  if (!cmd.analyticsName.empty()) reportCLICommandResultByName(deps, cmd.analyticsName, started, err);
}

// `result`, `errorCode` and `stage` are reported as the caller gives them; `err` supplies only the
// masked message. The error source is "cli" exactly when there is an error code.
void reportCLIOAuthResult(const Dependencies& deps, TimePoint started, const std::string& result,
                          const std::string& errorCode, const std::string& stage, const std::optional<Error>& err) {
  TimePoint now = deps.Now();
  Json payload = Json::object();
  payload["pageName"] = "cli";
  payload["oauthProvider"] = "zuv";
  payload["oauthFlow"] = "cli_login";
  payload["cliVersion"] = "ravo/" + deps.Version;
  payload["authMethod"] = "oauth";
  payload["result"] = result;
  payload["errorCode"] = NullOr(errorCode);
  payload["errorSource"] = errorCode.empty() ? Json(nullptr) : Json("cli");
  payload["stage"] = NullOr(stage);
  payload["errorMessage"] = err ? Json(agent::maskDiagnosticSecrets(err->Message())) : Json(nullptr);
  // Sent even when zero, unlike in the command result.
  payload["durationMs"] = MillisBetween(started, now);
  Json event = Json::object();
  event["common"] = Common(deps, fmt::format("cli-oauth-{}", UnixNanos(now)), now, "oauth_result", "result");
  event["payload"] = std::move(payload);
  // The one critical event in these reports, and so the one `FlushCLIAnalytics` waits for.
  emitAnalytics(deps, event, AnalyticsDelivery::kCritical);
}

namespace {

// Wraps the handlers below `cmd` but not its own. Running it twice over a tree would nest the
// wrappers and report each command twice.
void WrapHandlers(Command& cmd, const Dependencies& deps) {
  for (auto& child : cmd.children) {
    // Skips the built-in command together with everything beneath it.
    if (child->builtin) continue;
    if (child->run) {
      // A plain pointer, because the handler is stored in the command it refers to; the command
      // must stay alive while its handler runs.
      Command* self = child.get();
      child->run = [deps, self, inner = std::move(child->run)](const Context& ctx) -> Status {
        TimePoint started = deps.Now();
        reportCLICommandStart(deps, *self, started);
        Status result = inner(ctx);
        reportCLICommandResult(deps, *self, started,
                               result ? std::nullopt : std::optional<Error>(result.error()));
        return result;
      };
    }
    // Also reached for groups without a handler, whose subcommands still need wrapping.
    WrapHandlers(*child, deps);
  }
}

}  // namespace

// Call this once the tree is complete, since commands added later are not wrapped. Help and
// version have no handler in the tree, so they are reported under fixed names.
void wrapAnalytics(Command& root, const Dependencies& deps) {
  root.showHelp = [deps, inner = std::move(root.showHelp)](Command& cmd) {
    TimePoint started = deps.Now();
    reportCLICommandStartByName(deps, "help", started);
    inner(cmd);
    reportCLICommandResultByName(deps, "help", started, std::nullopt);
  };
  // Both events are emitted before `inner` runs, and `inner` may be empty.
  root.onVersion = [deps, inner = std::move(root.onVersion)] {
    TimePoint started = deps.Now();
    reportCLICommandStartByName(deps, "version", started);
    reportCLICommandResultByName(deps, "version", started, std::nullopt);
    if (inner) inner();
  };
  WrapHandlers(root, deps);
}

}  // namespace ravo::commands
