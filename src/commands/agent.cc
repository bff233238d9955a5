/*
 * Builds the `agent` command group and runs one session of the ACP bridge. The three run commands
 * share one handler and differ only in the resolver that fills the runtime configuration.
 * `runAgentRuntime` takes that configuration through key registration and trace set-up to the
 * bridge, then relays the collected spans. The bridge's status is what the command returns, while
 * a failed relay only leaves a message on stderr. Order matters: the keys are registered before
 * the bridge starts, and the root span ends before the final relay.
 */
#include "commands/agent.h"

#include <CLI/CLI.hpp>

#include "agent/acp_stdio.h"
#include "runtime/diagnostic_redaction.h"
#include "runtime/trace.h"
#include "commands/trace_relay.h"
#include "core/text.h"
#include "opencode/model_controls.h"

namespace ravo::commands {
namespace {

// Printed verbatim by `capabilities`, so it has to remain valid JSON on a single line.
constexpr const char* kCapabilitiesLine =
    R"({"evaluationModelControls":"v1","fields":["provider_id","reasoningEffort"],"scope":"agent-eval-primary-models"})";

// Keeps nothing: the protocol channel of a run that was given no output.
class discardingLineSink : public agent::LineSink {
 public:
  // Reports success, so a writer carries on as if its line had been delivered.
  Status Write(std::string_view) override { return {}; }
};

// Adapts a resolver that returns its configuration by value to the out-parameter form
// `runAgentRuntime` calls; a failed resolve comes back as the returned status.
agent::RuntimeConfigResolver fromResult(Result<agent::RuntimeConfig> (*resolve)()) {
  return [resolve](agent::RuntimeConfig& out) -> Status {
    RAVO_ASSIGN_OR_RETURN(out, resolve());
    return {};
  };
}

std::unique_ptr<Command> newRunCommand(const Dependencies& deps, const std::string& summary,
                                       agent::RuntimeConfigResolver resolve) {
  auto cmd = NewCommand("run", summary);
  // CLI11 writes the option into this string at parse time, after this function has returned. The
  // handler's shared pointer keeps it alive until then.
  auto runtime = std::make_shared<std::string>("opencode");
  // `default_str` only sets the text shown in help; the effective default is the string's initial
  // value above.
  cmd->app->add_option("--runtime", *runtime, "agent runtime to use")->default_str("opencode");
  cmd->run = [deps, runtime, resolve = std::move(resolve)](const Context& ctx) {
    return runAgentRuntime(ctx, deps, *runtime, resolve);
  };
  return cmd;
}

}  // namespace

Status runAgentRuntime(const Context& ctx, const Dependencies& deps, const std::string& runtime,
                       const agent::RuntimeConfigResolver& resolve) {
  // Surrounding blanks are tolerated, so " opencode " passes, while an empty name is refused. The
  // check precedes the trace, so a refused run opens no span.
  if (std::string name = Trim(runtime); name != "opencode")
    return Failf("unsupported agent runtime {}; only opencode is supported", Quote(name));
  RAVO_ASSIGN_OR_RETURN(std::shared_ptr<agent::TraceContext> trace, agent::TraceContext::New(deps.Version, {}));

  const agent::TraceAttributes runAttributes = {{"zuv.cli.version", Trim(deps.Version)},
                                                {"zuv.cli.host_platform", "darwin"},
                                                {"zuv.runtime.name", "opencode"}};
  agent::TraceSpan root = trace->start("zuv.cli.agent_run", "", trace->RootSpanID(), runAttributes);
  agent::TraceSpan resolveSpan = trace->startChild("zuv.cli.runtime_resolve", runAttributes);

  agent::RuntimeConfig config;
  // Both spans are closed before leaving, the child first. This path returns ahead of the relays,
  // which need a resolved configuration for their target.
  if (auto resolved = resolve(config); !resolved) {
    resolveSpan.end(agent::kTraceStatusError, resolved.error().Message());
    root.end(agent::kTraceStatusError, resolved.error().Message(), {{"zuv.cli.success", false}});
    return resolved;
  }
  // From here on no text leaves the process with either key in it.
  agent::registerDiagnosticSecret(config.RuntimeKey);
  agent::registerDiagnosticSecret(config.ControlKey);
  trace->WithMireloTrace(config.Trace);
  resolveSpan.end(agent::kTraceStatusOK, "", {{"zuv.client.source", config.ClientSource}});

  config.CLIVersion = deps.Version;
  config.Tracing = trace;
  // A long run relays its ended spans as it goes rather than holding them.
  traceBatchRelay batches(deps, trace, resolveTraceRelayTarget(config));
  agent::OpenCodeRuntimeOptions options;
  options.Stdin = deps.Stdin;
  // Without an output stream the bridge still gets a working sink rather than a null pointer.
  if (deps.Stdout)
    options.Stdout = std::make_shared<agent::OstreamLineSink>(*deps.Stdout);
  else
    options.Stdout = std::make_shared<discardingLineSink>();
  options.Stderr = deps.Stderr;

  // `options` is moved into the bridge and must not be used afterwards. A missing bridge becomes
  // an ordinary failed status, so the root span and the relays below are still handled.
  Status result = deps.RunAgentBridge ? deps.RunAgentBridge(ctx, config, std::move(options))
                                      : Fail("missing agent runtime bridge");
  // The root span ends before the relays start, so that its outcome is already set when they run.
  if (!result)
    root.end(agent::kTraceStatusError, result.error().Message(), {{"zuv.cli.success", false}});
  else
    root.end(agent::kTraceStatusOK, "", {{"zuv.cli.success", true}, {"zuv.cli.exit_code", 0}});

  // Taken before the first relay, so time spent there counts against the deadline given to
  // `finish`. If the first relay takes two seconds, `finish` has two seconds less of
  // `kTraceRelayTimeout` left.
  const auto relayStarted = Clock::now();
  if (auto relayed = relayTraceSpans(ctx, deps, trace, config); !relayed)
    writeTraceRelayFailure(deps.Stderr, relayed.error());
  if (auto batched = batches.finish(relayStarted + kTraceRelayTimeout); !batched)
    writeTraceRelayFailure(deps.Stderr, batched.error());
  return result;
}

std::unique_ptr<Command> newAgentCommand(const Dependencies& deps) {
  auto agentCmd = NewCommand("agent", "Run the Ravo agent runtime");
  agentCmd->longHelp = "Run the Ravo agent runtime.";

  // The name has to be set before the move below, which leaves `run` empty. The eval and qa runs
  // are given no analytics name here.
  auto run = newRunCommand(deps, "Run an ACP agent runtime", fromResult(agent::ResolveRuntimeConfig));
  run->analyticsName = "model_call";
  agentCmd->AddCommand(std::move(run));

  auto eval = NewCommand("eval", "Isolated evaluation runtime");
  eval->AddCommand(newRunCommand(deps, "Run an ACP agent runtime", fromResult(opencode::ResolveEvaluationRuntimeConfig)));
  agentCmd->AddCommand(std::move(eval));

  auto qa = NewCommand("qa", "Test-only real compaction and committed-tool interruption");
  qa->AddCommand(newRunCommand(deps, "Force real compaction and interrupt after committed tools (test only)",
                               fromResult(opencode::ResolveCompactionQARuntimeConfig)));
  agentCmd->AddCommand(std::move(qa));

  auto capabilities = NewCommand("capabilities", "Report local agent configuration protocols");
  // Answers from the constant alone, without resolving a configuration or opening a trace.
  capabilities->run = [deps](const Context&) -> Status {
    *deps.Stdout << kCapabilitiesLine << "\n" << std::flush;
    return {};
  };
  agentCmd->AddCommand(std::move(capabilities));
  return agentCmd;
}

}  // namespace ravo::commands
