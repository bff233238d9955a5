// How the share commands, and the resource commands that act on shared
// content, report a failed request: the error names the action, and with
// --json the same failure is first written to standard output as one
// machine-readable line, so a host reading only standard output still learns
// what went wrong.
#pragma once

#include <string_view>

#include "commands/dependencies.h"
#include "core/error.h"

namespace ravo::commands {

// The command's error, "<action>: <cause>". With `asJSON`, first writes
// {"error","errorCode","status"} to standard output: the error text with the
// validation issues of an API error body, and the API error's code and HTTP
// status when there is one (each left out when empty or absent). When that
// line cannot be written, the error says so too.
Error shareRequestError(const Dependencies& deps, bool asJSON, std::string_view action, const Error& cause);

// The failure of a binding request (bind, resume): the error is the code
// itself, and with `asJSON` {"errorCode": code} goes to standard output
// first. When that line cannot be written, the write error is returned.
Error shareBindFailure(const Dependencies& deps, bool asJSON, std::string_view code);

}  // namespace ravo::commands
