/*
 * Runs the OpenCode program as a private child process and reads token usage back from its export
 * command. Start-up picks the binary, fetches the model catalog, builds the child's environment
 * around a fresh password, spawns the child, then probes its health route until it answers. Pump
 * threads feed the child's output into a shared State, and a waiter thread publishes the exit
 * result there; start-up, probing and Close sleep on that State's condition variable instead of
 * waiting for the process themselves. Close has to run before the object goes, because it stops
 * the child and joins the waiter. Exporting usage spawns a second, short-lived child with the same
 * binary, environment and directory.
 */
#include "opencode/opencode_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "client/api_error.h"
#include "core/env.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/http_redirect.h"
#include "core/http_transport.h"
#include "core/json.h"
#include "core/process.h"
#include "core/random.h"
#include "core/text.h"
#include "core/wait.h"
#include "opencode/opencode_env.h"
#include "runtime/diagnostic_redaction.h"

namespace ravo::opencode {
namespace {

using namespace std::chrono_literals;

// The most of `opencode export`'s standard error kept for its error message.
constexpr size_t kExportStderrBytes = 64 * 1024;
// After the child exits, how long its output pipes may stay open (held by a
// process it started) before what they hold is taken as all there is.
constexpr auto kOutputDrainLimit = 250ms;

// Folds two kinds of failure into one Status: a wait that itself failed keeps its error, and a
// child that ended badly turns its status text into the error.
Status exitResult(const Result<ExitStatus>& status) {
  if (!status) return Unexpected(status.error());
  if (status->Success()) return {};
  return Unexpected(Error(status->String()));
}

// The stat error stays wrapped with its errno, because resolveOpenCodeBinary tests the result for
// kNotExist to decide whether it may fall back to PATH.
Status validateOpenCodeBinary(const std::string& path, const std::string& label) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return Unexpected(Error::Wrap(fmt::format("{} is not accessible", label), SysError("stat", path, errno)));
  // Directories normally carry execute bits too, so they are ruled out by type first. Any one of
  // the owner, group or other bits is enough here; whether this user may run the file shows at
  // start.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return Failf("{} is not executable", label);
  return {};
}

// Copies a child's output streams into `sink` until they end, or until the
// owner gives up on them.
class outputPumps {
 public:
  // Each valid descriptor gets its own thread, which owns it and has its own copy of `sink`. With
  // two streams the sink can be called from two threads at once, so whatever it touches must allow
  // that.
  outputPumps(std::function<void(std::string_view)> sink, std::vector<Fd> fds) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = std::move(cancel);
    for (Fd& fd : fds) {
      if (!fd) continue;
      ++running_;
      threads_.emplace_back([this, sink, fd = std::move(fd)] {
        char buf[16384];
        for (;;) {
          // The wait watches ctx_ as well as the descriptor, so cancelling it in Finish ends a
          // thread whose pipe is still open but silent. A bare read would block there and the join
          // would hang.
          if (!WaitForFd(ctx_, fd.get(), POLLIN)) break;
          ssize_t n = ::read(fd.get(), buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          sink(std::string_view(buf, size_t(n)));
        }
        std::lock_guard lock(mu_);
        --running_;
        done_.notify_all();
      });
    }
  }
  // A zero limit means no grace for the streams: reading is cancelled at once and the threads are
  // joined, so none outlives the members it uses. After an earlier Finish this finds nothing left
  // to join.
  ~outputPumps() { Finish(0ms); }

  // Waits up to `limit` for the streams to end, then stops reading them.
  void Finish(std::chrono::milliseconds limit) {
    {
      std::unique_lock lock(mu_);
      done_.wait_for(lock, limit, [&] { return running_ == 0; });
    }
    if (cancel_) cancel_();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

// Flattens the current environment into the NAME=value form that deps.parentEnv uses, so start-up
// handles both sources alike.
std::vector<std::string> snapshotEnvironment() {
  std::vector<std::string> out;
  for (const auto& [name, value] : Environment::Current()->All()) out.push_back(name + "=" + value);
  return out;
}

// Reads one integer token count; absent and null read as 0.
Status readTokenCount(const Json& tokens, const char* key, int64_t& out) {
  // `out` is left untouched here, so the 0 comes from the caller's initial value.
  if (!tokens.contains(key) || tokens[key].is_null()) return {};
  const Json& v = tokens[key];
  // Checked before the general integer case, since an unsigned value above INT64_MAX would wrap to
  // a negative count when read as int64_t.
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)) return Failf("tokens.{} is out of range", key);
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  // Whole numbers written as floats are accepted: 12.0 reads as 12, while 12.5 fails the round
  // trip through int64_t and is reported as not an integer. NaN fails the range test, as its
  // comparisons are false.
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Converting a double outside int64's range is undefined.
    if (!(d >= -0x1p63 && d < 0x1p63)) return Failf("tokens.{} is out of range", key);
    if (d == double(int64_t(d))) {
      out = int64_t(d);
      return {};
    }
  }
  return Failf("tokens.{} is not an integer", key);
}

// One malformed count fails the whole object rather than being read as 0, so a partial usage is
// never returned. A missing or null cache leaves both cache counts as they were initialised.
Result<openCodeUsage> decodeTokens(const Json& tokens) {
  if (!tokens.is_object()) return Fail("tokens is not an object");
  openCodeUsage u;
  RAVO_TRY(readTokenCount(tokens, "total", u.total));
  RAVO_TRY(readTokenCount(tokens, "input", u.input));
  RAVO_TRY(readTokenCount(tokens, "output", u.output));
  RAVO_TRY(readTokenCount(tokens, "reasoning", u.reasoning));
  if (tokens.contains("cache") && !tokens["cache"].is_null()) {
    const Json& cache = tokens["cache"];
    if (!cache.is_object()) return Fail("tokens.cache is not an object");
    RAVO_TRY(readTokenCount(cache, "read", u.cacheRead));
    RAVO_TRY(readTokenCount(cache, "write", u.cacheWrite));
  }
  return u;
}

// Treats a missing key, a null value and a non-object parent alike, as nullptr. The pointer refers
// into the document, so it is valid only while that document lives and is unchanged.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return nullptr;
  return &object[key];
}

}  // namespace

Error unsupportedRuntimeError(std::string_view runtime) {
  return Error::WithPayload(fmt::format("unsupported agent runtime {}; only opencode is supported", Quote(runtime)),
                            UnsupportedRuntimeError{std::string(runtime)});
}

void writeMireloTraceDiagnostic(std::ostream* out, std::string_view field, std::string_view reason) {
  // Flushed straight away, so the line is out even if the process ends soon after.
  if (!out || field.empty() || reason.empty()) return;
  *out << "mirelo_trace_dropped field=" << field << " reason=" << reason << "\n";
  out->flush();
}

Result<std::string> currentExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Unexpected(SysError("readlink", "/proc/self/exe", errno));
  // readlink returns a length and writes no terminator, so the string is cut to that length;
  // otherwise the path would carry trailing NUL bytes.
  buf.resize(size_t(n));
  return buf;
}

Result<std::string> resolveOpenCodeBinary(std::string_view override,
                                          const std::function<Result<std::string>()>& executablePath) {
  std::string chosen = Trim(override);
  if (!chosen.empty()) {
    // A slash marks the override as a path, checked as given and not searched for. A bare name
    // such as "opencode-dev" goes through PATH. Either way a failed override is an error and never
    // falls back to the bundled program.
    if (chosen.find('/') != std::string::npos) {
      RAVO_TRY(validateOpenCodeBinary(chosen, "RAVO_OPENCODE_BIN " + Quote(chosen)));
      return chosen;
    }
    auto found = LookPath(chosen);
    if (!found) return Failf("RAVO_OPENCODE_BIN {} was not found on PATH", Quote(chosen));
    return *found;
  }
  auto self = executablePath ? executablePath() : currentExecutablePath();
  if (!self) return Unexpected(Error::Wrap("resolve current executable for bundled OpenCode lookup", self.error()));
  std::string exe = *self;
  if (!exe.starts_with("/")) {
    // The lookup below needs the executable's directory, so a relative path is anchored at the
    // current directory. If getcwd fails the path stays relative.
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size())) exe = JoinPath(cwd.c_str(), exe);
  }
  // For an executable at /opt/tool/bin/app this gives /opt/tool/bin/libexec/opencode/opencode.
  std::string bundled = JoinPath(JoinPath(JoinPath(DirName(exe), "libexec"), "opencode"), "opencode");
  auto valid = validateOpenCodeBinary(bundled, "bundled OpenCode binary " + Quote(bundled));
  if (valid) return bundled;
  // Just a missing bundled file leads on to PATH. One that exists but cannot be run, or cannot be
  // examined, is reported, so a broken installation does not silently run some other opencode.
  if (!valid.error().Is(ErrorCode::kNotExist)) return Unexpected(valid.error());
  auto found = LookPath("opencode");
  if (!found)
    return Unexpected(Error::Wrap(
        "opencode binary not found; install a Ravo CLI release package with bundled OpenCode or set "
        "RAVO_OPENCODE_BIN for development/debugging",
        found.error()));
  return *found;
}

Result<std::optional<exportedSessionUsage>> openCodeUsageFromExport(std::string_view stdoutText,
                                                                    const std::set<std::string>& seen) {
  // Output with no brace at all counts as having no usage, not as an error. Once a brace is found,
  // the rest must parse as JSON.
  size_t brace = stdoutText.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  auto decodeError = [](const Error& e) { return Unexpected(Error::Wrap("decode opencode export", e)); };
  auto doc = ParseJSON(stdoutText.substr(brace));
  if (!doc) return decodeError(doc.error());
  const Json* messages = member(*doc, "messages");
  if (!messages) return std::nullopt;
  if (!messages->is_array()) return decodeError(Error("messages is not a list"));
  // Walks from the end of the list, taking later entries as newer, and returns at the first usable
  // message. Older messages are then not examined, so malformed data in them goes unnoticed.
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    const Json* info = member(*it, "info");
    if (!info) continue;
    const Json* id = member(*info, "id");
    const Json* role = member(*info, "role");
    if ((id && !id->is_string()) || (role && !role->is_string()))
      return decodeError(Error("info.id and info.role must be strings"));
    // Messages without a usable id are passed over as well, because the caller could not add them
    // to `seen` and would count them again.
    if (!role || role->get<std::string>() != "assistant" || !id || id->get<std::string>().empty() ||
        seen.count(id->get<std::string>()))
      continue;
    // The step-finish parts are added up first; the message's own token object is a fallback for
    // when no part had tokens. Using both would count the same message twice. An optional tells
    // "no counts found" from counts that are all 0.
    std::optional<openCodeUsage> sum;
    if (const Json* parts = member(*it, "parts")) {
      if (!parts->is_array()) return decodeError(Error("parts is not a list"));
      for (const Json& part : *parts) {
        const Json* type = member(part, "type");
        const Json* tokens = member(part, "tokens");
        if (!type || !type->is_string() || type->get<std::string>() != "step-finish" || !tokens) continue;
        auto u = decodeTokens(*tokens);
        if (!u) return decodeError(u.error());
        if (!sum) sum.emplace();
        *sum += *u;
      }
    }
    if (!sum) {
      const Json* tokens = member(*info, "tokens");
      // A message with no counts anywhere does not end the search, so the result may belong to an
      // older unseen message.
      if (!tokens) continue;
      auto u = decodeTokens(*tokens);
      if (!u) return decodeError(u.error());
      sum = *u;
    }
    return exportedSessionUsage{*sum, id->get<std::string>()};
  }
  return std::nullopt;
}

Result<std::unique_ptr<privateOpenCodeServer>> startPrivateOpenCodeServer(const Context& ctx,
                                                                          const std::string& workingDir,
                                                                          const agent::RuntimeConfig& config,
                                                                          const agent::OpenCodeRuntimeOptions& options,
                                                                          privateOpenCodeServerDeps deps) {
  agent::TraceSpan prepare = agent::startTraceSpan(config.Tracing, "zuv.cli.opencode_prepare",
                                                   {{"zuv.runtime.name", "opencode"},
                                                    {"zuv.cli.version", config.CLIVersion},
                                                    {"zuv.client.source", config.ClientSource}});
  // Ends the preparation span with the error before returning it. The early returns up to the
  // child's start go through here, directly or by way of cleanupOnFailure.
  auto fail = [&](Error err) -> std::unexpected<Error> {
    agent::endTraceErr(prepare, &err);
    return Unexpected(std::move(err));
  };
  if (!deps.processes) deps.processes = NewPosixProcessRunner();
  if (!deps.catalogHTTP) deps.catalogHTTP = std::make_shared<RedirectingClient>(CurlTransport::OnDefaultPool());
  std::vector<std::string> parentEnv = deps.parentEnv ? *deps.parentEnv : snapshotEnvironment();

  // The override is read from parentEnv, so a caller that supplies its own environment also
  // controls which binary is chosen.
  auto binary = resolveOpenCodeBinary(envListValue(parentEnv, "RAVO_OPENCODE_BIN").value_or(""), deps.executablePath);
  if (!binary) return fail(binary.error());

  // Fetched before the child is started, since the models become part of its environment.
  auto catalog = fetchOpenCodeModels(ctx, *deps.catalogHTTP, config, deps.catalogOptions);
  if (!catalog) {
    const Error& err = catalog.error();
    // These two errors pass through unchanged so callers can still recognise them by type. Other
    // catalog failures get a payload that records whether the fetch was of the retryable kind.
    if (err.As<openCodeNoModelsError>() || client::IsSuspendedAccountError(err)) return fail(err);
    return fail(Error::WrapWithPayload(
        err.Message(), openCodeModelCatalogError{err.As<retryableOpenCodeModelsFetchError>() != nullptr}, err));
  }

  // The constructor is private and this function is a friend, so make_unique could not call it.
  std::unique_ptr<privateOpenCodeServer> server(new privateOpenCodeServer());
  for (const auto& [key, entry] : *catalog) {
    server->availableModelIDs_.insert(key);
    // A model without an integer limit.context is still listed as available but has no entry in
    // contextBudgets_, so readers must handle a missing key.
    if (entry.is_object() && entry.contains("limit") && entry["limit"].is_object() &&
        entry["limit"].contains("context") && entry["limit"]["context"].is_number_integer())
      server->contextBudgets_[key] = entry["limit"]["context"].get<int64_t>();
  }

  auto password = RandomHex(32);
  if (!password) return fail(password.error());
  server->password_ = *password;
  // The password is registered, and set as a secret on the output below, before the child exists,
  // so no output can arrive ahead of the redaction.
  agent::registerDiagnosticSecret(server->password_);
  server->state_->output.SetSecrets({config.RuntimeKey, server->password_});
  auto env = opencodeEnvWithModels(parentEnv, config, *catalog, server->password_,
                                   deps.home ? &*deps.home : nullptr);
  if (!env) return fail(env.error());
  server->env_ = std::move(env->env);
  server->home_ = std::move(env->home);
  // A home handed over stays with whoever handed it until the server is up.
  server->ownsHome_ = !deps.home;
  // For failures once the home exists but no child runs. releaseHome gives up ownership first, so
  // the destructor does not clean up a second time; for a home handed in through deps it returns
  // nothing and the directory stays.
  auto cleanupOnFailure = [&](Error err) {
    if (auto home = server->releaseHome()) static_cast<void>(home->cleanup());
    return fail(std::move(err));
  };

  server->binary_ = *binary;
  server->workingDir_ = workingDir;
  server->shutdownTimeout_ = agent::shutdownTimeout(options);
  server->processes_ = deps.processes;
  server->state_->stderrOut = options.Stderr;

  // The child binds a port of its own choosing and tells us which: a port
  // we chose would be free for anyone to take until the child binds it,
  // and whoever took it would get the password and the user's prompts.
  auto started = deps.processes->Start(
      {.argv = {*binary, "serve", "--hostname", "127.0.0.1", "--port", "0", "--mdns=false"},
       .env = server->env_,
       .workingDir = workingDir,
       .pipeStdout = true,
       .pipeStderr = true,
       .ownTree = true,
       .orphanDir = server->home_.runDir});
  if (!started) return cleanupOnFailure(Error::Wrap("start opencode server", started.error()));
  server->process_ = std::shared_ptr<Process>(std::move(*started));
  // Preparation ends once the child is running; the time spent waiting for readiness belongs to
  // the process span opened next.
  prepare.end(agent::kTraceStatusOK, "");
  server->traceSpan_ = agent::startTraceSpan(config.Tracing, "zuv.cli.opencode_process",
                                             {{"zuv.runtime.name", "opencode"}, {"zuv.cli.version", config.CLIVersion}});

  // The waiter: the one thread that waits for the child. When the bridge's
  // context ends first, it stops the child the way Close does.
  {
    std::vector<Fd> fds;
    fds.push_back(server->process_->TakeStdout());
    fds.push_back(server->process_->TakeStderr());
    // The threads hold shared pointers to the state and the process and do not capture `server`,
    // so they depend on neither the object's address nor its other members.
    auto state = server->state_;
    auto pumps = std::make_shared<outputPumps>(
        [state](std::string_view bytes) {
          static_cast<void>(state->output.Write(bytes));
          // The readiness wait learns the port from this line.
          if (!state->portAnnounced && state->output.ListeningPort() != 0) {
            // The flag is set under the mutex although it is atomic: otherwise the change could
            // fall between waitReady's test of its condition and its going to sleep, and the
            // wake-up would be lost.
            std::lock_guard lock(state->mu);
            state->portAnnounced = true;
            state->changed.notify_all();
          }
        },
        std::move(fds));
    auto process = server->process_;
    const auto shutdown = std::chrono::duration_cast<std::chrono::milliseconds>(server->shutdownTimeout_);
    server->waiter_ = std::thread([state, pumps, process, ctx, shutdown] {
      auto status = process->Wait(ctx);
      if (!status) {
        // The grace is capped by the whole shutdown time so the second period cannot be negative.
        // With a shutdown of 5 s the periods are 300 ms and 4700 ms; with 200 ms they are 200 ms
        // and 0.
        auto grace = std::min(kOpenCodeInterruptGrace, shutdown);
        status = StopProcess(*process, {{SIGINT, grace}, {SIGTERM, shutdown - grace}});
        if (!status) status = process->Wait(Context::Background());
      }
      // Output is drained and flushed before the exit result is published, so whoever sees `exit`
      // set can read the child's last lines.
      pumps->Finish(kOutputDrainLimit);
      state->output.Flush();
      Status result = exitResult(status);
      // Printed here just for a failure after readiness that nobody asked for. A failure during
      // start-up is printed by startPrivateOpenCodeServer, and a stop through Close is expected.
      if (!result && state->ready && !state->closing) state->output.WriteDiagnostics(state->stderrOut);
      std::lock_guard lock(state->mu);
      // Published last: Close and waitReady take it as the sign that the child is gone.
      state->exit = std::move(result);
      state->changed.notify_all();
    });
  }

  const auto timeout = agent::readinessTimeout(options);
  auto ready = server->waitReady(ctx, timeout, agent::readinessInterval(options));
  if (!ready) {
    Error err = ready.error();
    if (err.As<openCodeReadinessTimeoutError>()) {
      std::string last = server->state_->output.LastLifecycle();
      err = Error::WrapText(fmt::format("{}; last startup line: {}", err.Message(), last.empty() ? "none" : last), err);
    }
    agent::endTraceErr(server->traceSpan_, &err);
    // Close joins the waiter, so the output is complete when the diagnostics are written below.
    // `ready` is still false, which keeps the waiter from printing them too.
    static_cast<void>(server->Close());
    server->state_->output.WriteDiagnostics(options.Stderr);
    return Unexpected(err);
  }
  server->state_->ready = true;
  // From here on the server removes the home in Close, even one handed in, unless releaseHome
  // passes it on again.
  server->ownsHome_ = true;
  return server;
}

// Returns a copy that includes the cleanup function, and whoever receives it takes over the duty
// to call it. A second call returns nothing.
std::optional<openCodeHomeEnv> privateOpenCodeServer::releaseHome() {
  if (!ownsHome_ || !home_.cleanup) return std::nullopt;
  ownsHome_ = false;
  return home_;
}

Status privateOpenCodeServer::waitReady(const Context& ctx, std::chrono::nanoseconds timeout,
                                        std::chrono::nanoseconds interval) {
  auto transport = std::make_shared<CurlTransport>(TransportOptions{.connectTimeout = kOpenCodeReadinessProbeLimit,
                                                                    .maxIdleConns = 2,
                                                                    .maxBodyBytes = 1 << 20});
  HttpRequest probe;
  // The basic credentials, exactly as the client sends them.
  if (auto value = HeaderGet(client().eventStreamRequest().headers, "Authorization"))
    probe.headers.push_back({"Authorization", *value});
  const auto deadline = Clock::now() + timeout;
  // A probe that reaches OpenCode before its routes are in place is never
  // answered: probes start short and grow only while they fail.
  std::chrono::nanoseconds probeLimit = std::min<std::chrono::nanoseconds>(timeout, kOpenCodeFirstProbeLimit);

  // A cancelled context wakes the wait between probes.
  auto state = state_;
  // The callback takes the mutex so that a cancellation cannot slip in between the test of the
  // condition and the sleep. It holds the state by shared pointer; the guard below unregisters it
  // on every return.
  int wake = ctx.OnCancel([state] {
    std::lock_guard lock(state->mu);
    state->changed.notify_all();
  });
  struct Unregister {
    const Context& ctx;
    int id;
    ~Unregister() { ctx.RemoveCallback(id); }
  } unregister{ctx, wake};

  std::string lastHealthCheck = "none";
  for (;;) {
    // Nothing is sent before the child has said where it listens.
    if (baseURL_.empty()) {
      if (int port = state_->output.ListeningPort(); port != 0) {
        baseURL_ = fmt::format("http://127.0.0.1:{}", port);
        probe.url = baseURL_ + "/global/health";
      }
    }
    if (!baseURL_.empty()) {
      auto [probeCtx, cancel] = Context::WithTimeout(ctx, probeLimit);
      CancelScope scope(cancel);
      auto answer = transport->Do(probeCtx, probe);
      if (answer && answer->status >= 200 && answer->status <= 299) return {};
      lastHealthCheck = answer ? "non-2xx status" : answer.error().Message();
      // With a long time-out the limits run 100, 200, 400, 800, 1600 and then 2000 ms; a time-out
      // of 1 s caps them at 1000 ms. A non-2xx answer doubles the limit just as a time-out does.
      probeLimit = std::min({probeLimit * 2, std::chrono::nanoseconds(kOpenCodeReadinessProbeLimit), timeout});
    }
    auto next = Clock::now() + interval;
    auto until = std::min(next, deadline);
    if (auto ctxDeadline = ctx.Deadline()) until = std::min(until, *ctxDeadline);
    {
      std::unique_lock lock(state_->mu);
      // portAnnounced stays true once set, so it may end the wait only while the port is still
      // unknown. Without this test later waits would return at once and the loop would probe
      // without pause.
      const bool waitingForPort = baseURL_.empty();
      state_->changed.wait_until(lock, until, [&] {
        return state_->exit.has_value() || ctx.Done() || (waitingForPort && state_->portAnnounced);
      });
      // Looked at before the context and the deadline, so a child that died is reported as such
      // even if time ran out as well. A clean exit is a failure here too, as nothing is left to
      // answer.
      if (state_->exit) {
        if (*state_->exit) return Fail("opencode exited before readiness");
        return Unexpected(Error::Wrap("opencode exited before readiness", state_->exit->error()));
      }
    }
    if (auto err = ctx.Err()) return Unexpected(*err);
    if (Clock::now() >= deadline) {
      Error timedOut = Error::WithPayload("opencode readiness timed out", openCodeReadinessTimeoutError{});
      return Unexpected(Error::WrapText(
          fmt::format("{} for {} after {}, child still running; last health check: {}", timedOut.Message(),
                      baseURL_.empty() ? "http://127.0.0.1 (no port announced)" : baseURL_,
                      FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(timeout)), lastHealthCheck),
          timedOut));
    }
  }
}

pid_t privateOpenCodeServer::pid() const { return process_ ? process_->Pid() : 0; }

openCodeClient privateOpenCodeServer::client() const {
  return newOpenCodeClient(baseURL_).withBasicAuth(kOpenCodeServerUser, password_);
}

// Without `until` this blocks until the waiter publishes the result; with a time already past it
// is a plain look. An empty return means the child has not been reported gone, whereas a value may
// itself be success or an error.
std::optional<Status> privateOpenCodeServer::peekExit(std::optional<Clock::time_point> until) {
  std::unique_lock lock(state_->mu);
  if (!until)
    state_->changed.wait(lock, [&] { return state_->exit.has_value(); });
  else
    state_->changed.wait_until(lock, *until, [&] { return state_->exit.has_value(); });
  return state_->exit;
}

bool privateOpenCodeServer::exited() { return peekExit(Clock::now()).has_value(); }

// Needs process_ to be set; Close checks that before calling.
Status privateOpenCodeServer::signalGroup(int signal) {
  auto sent = process_->Signal(signal);
  // Gone between the look and the signal: nothing left to stop.
  if (!sent && sent.error().As<ProcessFinished>()) return {};
  return sent;
}

Status privateOpenCodeServer::Close() {
  if (closed_) return {};
  closed_ = true;
  Status result;
  if (process_) {
    // A child that ended before Close was called has its own result returned. One stopped below
    // does not, since dying from our signal is no error.
    if (auto exited = peekExit(Clock::now())) {
      result = *exited;
    } else {
      // Set before the first signal, so the waiter cannot mistake the coming exit for a crash and
      // print diagnostics.
      state_->closing = true;
      const auto start = Clock::now();
      const auto deadline = start + shutdownTimeout_;
      // Both waits are measured from `start`, so the grace is part of the shutdown time and not
      // added to it. With 5 s, SIGTERM is sent after 0.3 s and SIGKILL at 5 s.
      const auto grace = std::min<Clock::duration>(kOpenCodeInterruptGrace, shutdownTimeout_);
      auto stopped = [&](Clock::time_point until) { return peekExit(until).has_value(); };
      if (auto s = signalGroup(SIGINT); !s) {
        result = Unexpected(Error::Wrap("terminate opencode", s.error()));
      } else if (!stopped(start + grace)) {
        if (auto s = signalGroup(SIGTERM); !s) {
          result = Unexpected(Error::Wrap("terminate opencode", s.error()));
        } else if (!stopped(deadline)) {
          if (auto s = signalGroup(SIGKILL); !s)
            result = Unexpected(Error::Wrap("kill opencode after shutdown timeout", s.error()));
        }
      }
      // The waiter is joined below, so the child must go whatever happened.
      if (!result) static_cast<void>(process_->Signal(SIGKILL));
      // No time limit: the waiter publishes a result after every kind of exit, and it must have
      // done so before the join.
      peekExit(std::nullopt);
    }
    if (waiter_.joinable()) waiter_.join();
    // Whatever the child started in its group and left behind. The group's
    // id cannot be reused while any member lives.
    if (::kill(-process_->Pid(), 0) == 0) ::kill(-process_->Pid(), SIGKILL);
  }
  if (ownsHome_ && home_.cleanup) {
    // A cleanup failure is reported just when stopping went well, so it never hides the earlier
    // error.
    if (auto removed = home_.cleanup(); !removed && result) result = removed;
  }
  agent::endTraceErr(traceSpan_, result);
  return result;
}

bool privateOpenCodeServer::writeOutputDiagnosticsIfExited(std::ostream* out, std::chrono::nanoseconds wait) {
  // Before readiness the start-up code writes the diagnostics itself, so nothing is written here.
  if (!process_ || !state_->ready) return false;
  // A negative wait is treated as zero, an immediate look. A child still running and one that
  // exited cleanly both give false.
  auto exited = peekExit(Clock::now() + std::max<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(0)));
  if (!exited || *exited) return false;
  state_->output.WriteDiagnostics(out);
  return true;
}

Result<std::optional<exportedSessionUsage>> privateOpenCodeServer::exportSessionUsage(
    const Context& ctx, const std::string& sessionID, const std::set<std::string>& seen) const {
  // No binary or a blank session id means there is nothing to export, which is not an error.
  if (binary_.empty() || IsBlank(sessionID)) return std::nullopt;
  auto fail = [&](const Error& err, const std::string& errText) {
    // The child runs with the server's environment: what it printed may
    // hold the runtime key or the server password.
    std::string detail = Trim(state_->output.Redacted(errText));
    if (detail.empty()) return Unexpected(Error::Wrap(fmt::format("opencode export {} failed", sessionID), err));
    return Unexpected(
        Error::WrapText(fmt::format("opencode export {} failed: {}: {}", sessionID, err.Message(), detail), err));
  };
  auto started = processes_->Start({.argv = {binary_, "export", sessionID},
                                    .env = env_,
                                    .workingDir = workingDir_,
                                    .pipeStdout = true,
                                    .pipeStderr = true,
                                    .ownTree = true});
  if (!started) return fail(started.error(), "");
  std::unique_ptr<Process> child = std::move(*started);

  // Standard error on a thread of its own, so neither pipe can fill up and
  // stall the child while we read the other.
  std::mutex errMu;
  std::string errText;
  std::vector<Fd> errFd;
  errFd.push_back(child->TakeStderr());
  outputPumps errReader(
      [&](std::string_view bytes) {
        std::lock_guard lock(errMu);
        errText.append(bytes);
        // Trimming waits until the text passes 128 KiB and then keeps the last 64 KiB, so the
        // front is not shifted on every read. The end is kept because the final error is usually
        // printed there.
        if (errText.size() > 2 * kExportStderrBytes) errText.erase(0, errText.size() - kExportStderrBytes);
      },
      std::move(errFd));
  std::optional<Error> readError;
  std::string outText;
  {
    Fd out = child->TakeStdout();
    char buf[65536];
    for (;;) {
      // Waiting through ctx lets a cancelled call leave the loop even when the child prints
      // nothing; the read that follows then has data or the end of the stream.
      auto ready = WaitForFd(ctx, out.get(), POLLIN);
      if (!ready) {
        readError = ready.error();
        break;
      }
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readError = SysError("read", "opencode export output", errno);
        break;
      }
      if (n == 0) break;
      // Tested before appending, so the collected text never exceeds the limit. An oversized
      // export is refused whole, since a truncated document could not be parsed.
      if (outText.size() + size_t(n) > kOpenCodeMaxResponseBytes) {
        readError = Error(fmt::format("output is larger than {} bytes", kOpenCodeMaxResponseBytes));
        break;
      }
      outText.append(buf, size_t(n));
    }
  }
  // A failed read or an ended context leaves nothing to wait for: the child goes.
  Result<ExitStatus> status = readError ? StopProcess(*child, {}) : child->Wait(ctx);
  // Reached when the context ends after the output was read but before the child exits, for
  // example; the child is then stopped instead of being left running.
  if (!status) {
    readError = status.error();
    status = StopProcess(*child, {});
  }
  // Joins the reader thread, so errText has its final content before it is used in an error.
  errReader.Finish(kOutputDrainLimit);
  std::lock_guard lock(errMu);
  // The read error goes first: the child was stopped because of it, and its exit status would
  // merely describe that stop.
  if (readError) return fail(*readError, errText);
  if (auto result = exitResult(status); !result) return fail(result.error(), errText);
  return openCodeUsageFromExport(outText, seen);
}

Result<std::optional<exportedSessionUsage>> exportSessionUsage(const Context& ctx, const privateOpenCodeServer* server,
                                                               const std::string& sessionID,
                                                               const std::set<std::string>& seen) {
  if (!server) return std::nullopt;
  return server->exportSessionUsage(ctx, sessionID, seen);
}

// Close does nothing if it already ran. Otherwise it joins the waiter, and destroying a
// std::thread that is still joinable would terminate the program.
privateOpenCodeServer::~privateOpenCodeServer() { static_cast<void>(Close()); }

}  // namespace ravo::opencode
