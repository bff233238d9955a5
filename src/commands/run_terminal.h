// `ravo run terminal`: the desktop app reports a run it gave up on (failed or
// cancelled by the user) to the platform. Built to be driven by a program:
// with --json every outcome, failures included, is one JSON line on stdout
// with a stable code and a retry hint.
#pragma once

#include <memory>
#include <string>

#include "commands/command.h"
#include "commands/dependencies.h"
#include "core/error.h"

namespace ravo::commands {

// The failure codes of `run terminal --json`; an API error's own code is
// passed on where none of these applies.
inline constexpr const char* kRunTerminalInvalidState = "invalid_mirelo_run_terminal_state";
inline constexpr const char* kRunTerminalProfileUnavailable = "control_profile_unavailable";
inline constexpr const char* kRunTerminalUnsupported = "mirelo_run_terminal_unsupported";
inline constexpr const char* kRunTerminalRequestFailed = "mirelo_run_terminal_request_failed";
inline constexpr const char* kRunTerminalTransportFailed = "mirelo_run_terminal_transport_failed";

// The code a failed report is given: 404 and 405 mean the platform does not
// know the endpoint; any other API error gives its own code, or the generic
// request code; a failure without an answer is a transport failure.
std::string runTerminalFailureCode(const Error& err);

// The `run` group and its `terminal` command.
std::unique_ptr<Command> newRunCommand(const Dependencies& deps);

}  // namespace ravo::commands
