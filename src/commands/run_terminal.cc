#include "commands/run_terminal.h"

#include <CLI/CLI.hpp>
#include <re2/re2.h>

#include "client/api_error.h"
#include "client/run_terminal.h"
#include "commands/control.h"
#include "core/json.h"
#include "core/text.h"

namespace ravo::commands {
namespace {

struct runTerminalFlags {
  std::string runID;
  std::string outcome;
  std::string terminalAt;
  bool asJSON = false;
};

// What the flags ask for, checked.
struct runTerminalRequest {
  std::string runID;
  std::string outcome;
  Timestamp terminalAt;
};

// A written-out stream failure (closed pipe, full disk) as an error.
Status checkWritten(const std::ostream& out) {
  if (!out) return Fail("write standard output failed");
  return {};
}

// Writes the --json failure line and gives back the error the command fails
// with (the write's own failure when the line could not be written).
Error reportTerminalFailure(const Dependencies& deps, bool asJSON, const std::string& code, bool retryable,
                            const Error& err) {
  if (!asJSON) return err;
  Json line = Json::object();
  line["error"] = code;
  line["retryable"] = retryable;
  *deps.Stdout << EncodeJSON(line) << "\n" << std::flush;
  if (auto written = checkWritten(*deps.Stdout); !written) return Error::Wrap("encode terminal failure", written.error());
  return err;
}

// A fractional part of more than three digits is refused by looking at the
// text: a parsed time cannot tell "…00.1230Z" from "…00.123Z". The zone is
// matched as the parser reads it, which takes "z" for "Z" as the platform's
// own parser does.
bool HasSubMillisecondDigits(const std::string& text) {
  static const RE2* fraction = new RE2(R"(\.(\d+)(?:[Zz]|[+-]\d{2}:\d{2})$)");
  std::string digits;
  return RE2::PartialMatch(text, *fraction, &digits) && digits.size() > 3;
}

Result<runTerminalRequest> parseRunTerminalFlags(const runTerminalFlags& flags) {
  runTerminalRequest req{Trim(flags.runID), Trim(flags.outcome), {}};
  std::string terminalAt = Trim(flags.terminalAt);
  if (req.runID.empty()) return Fail("runId is required");
  if (!client::IsMireloRunTerminalOutcome(req.outcome)) return Fail("--outcome must be failed or canceled");
  if (terminalAt.empty()) return Fail("--terminal-at is required");
  if (HasSubMillisecondDigits(terminalAt)) return Fail("--terminal-at must have at most millisecond precision");
  auto parsed = ParseRFC3339(terminalAt);
  if (!parsed) return Wrapped("--terminal-at must be RFC3339", parsed.error());
  req.terminalAt = *parsed;
  return req;
}

// Arguments CLI11 left over: an unknown flag is a flag error, anything else
// a positional argument, which this command takes none of.
Status checkLeftoverArguments(const std::vector<std::string>& leftover) {
  std::vector<std::string> unknownFlags;
  for (const auto& arg : leftover)
    if (arg.size() > 1 && arg[0] == '-') unknownFlags.push_back(arg);
  if (unknownFlags.size() == 1) return Failf("The following argument was not expected: {}", unknownFlags[0]);
  if (unknownFlags.size() > 1)
    return Failf("The following arguments were not expected: {}", fmt::join(unknownFlags, " "));
  if (!leftover.empty()) return Fail("terminal command accepts no positional arguments");
  return {};
}

Status runTerminal(const Context& ctx, const Dependencies& deps, const runTerminalFlags& flags,
                   const std::vector<std::string>& leftover) {
  auto fail = [&](const std::string& code, bool retryable, const Error& err) {
    return Unexpected(reportTerminalFailure(deps, flags.asJSON, code, retryable, err));
  };
  if (auto s = checkLeftoverArguments(leftover); !s) return fail(kRunTerminalInvalidState, false, s.error());
  auto req = parseRunTerminalFlags(flags);
  if (!req) return fail(kRunTerminalInvalidState, false, req.error());
  auto profile = loadControlProfile();
  if (!profile) return fail(kRunTerminalProfileUnavailable, false, profile.error());

  auto receipt = client::ReportMireloRunTerminal(ctx, deps.NewClient(profile->APIURL), profile->ControlKey,
                                                 req->runID, req->outcome, req->terminalAt);
  if (!receipt) {
    Error err = Error::Wrap("report run terminal state", receipt.error());
    return fail(runTerminalFailureCode(receipt.error()), client::IsRetryableAPIError(receipt.error()), err);
  }
  if (flags.asJSON) {
    *deps.Stdout << EncodeJSON(client::EncodeMireloRunTerminalReceipt(*receipt)) << "\n" << std::flush;
    if (auto s = checkWritten(*deps.Stdout); !s) return Wrapped("encode terminal receipt", s.error());
    return {};
  }
  // The server's values are shown with control characters escaped.
  *deps.Stdout << fmt::format("Run {} recorded as {} at {} (recorded={}).\n", EscapeControls(receipt->runId),
                              EscapeControls(receipt->outcome), FormatRFC3339(receipt->terminalAt),
                              receipt->recorded);
  return {};
}

// The value --json had when parsing stopped, so a malformed command line
// is reported the way the caller asked for.
bool partlyParsedJSON(const CLI::Option* json) {
  if (json->count() == 0) return false;
  try {
    return json->as<bool>();
  } catch (const CLI::Error&) {
    return false;
  }
}

std::unique_ptr<Command> newRunTerminalCommand(const Dependencies& deps) {
  auto cmd = NewCommand("terminal", "Report an Mirelo run as failed or canceled");
  auto flags = std::make_shared<runTerminalFlags>();
  cmd->app->add_option("--run-id", flags->runID, "Mirelo run id (required)");
  cmd->app->add_option("--outcome", flags->outcome, "terminal outcome: failed or canceled (required)");
  cmd->app->add_option("--terminal-at", flags->terminalAt,
                       "RFC3339 terminal timestamp (required; max millisecond precision)");
  CLI::Option* json = cmd->app->add_flag("--json", flags->asJSON, "output machine-readable JSON");
  // Left-over arguments reach the handler, which reports them like every
  // other failure of this command.
  cmd->app->allow_extras();
  // The command owns its app and its handler alike.
  CLI::App* app = cmd->app.get();
  cmd->run = [deps, flags, app](const Context& ctx) { return runTerminal(ctx, deps, *flags, app->remaining()); };
  cmd->onParseError = [deps, json](const Error& err) {
    return reportTerminalFailure(deps, partlyParsedJSON(json), kRunTerminalInvalidState, false, err);
  };
  // No analytics: the desktop app that runs this reports its runs itself.
  return cmd;
}

}  // namespace

std::string runTerminalFailureCode(const Error& err) {
  const client::APIError* apiError = err.As<client::APIError>();
  if (!apiError) return kRunTerminalTransportFailed;
  if (apiError->StatusCode == 404 || apiError->StatusCode == 405) return kRunTerminalUnsupported;
  if (!apiError->Code.empty()) return apiError->Code;
  return kRunTerminalRequestFailed;
}

std::unique_ptr<Command> newRunCommand(const Dependencies& deps) {
  auto run = NewCommand("run", "Report Mirelo run state");
  run->AddCommand(newRunTerminalCommand(deps));
  return run;
}

}  // namespace ravo::commands
