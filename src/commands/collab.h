// `ravo collab`: the collaboration transport the desktop app drives — the
// comment relay (collab_comment.h), presence and the member directory. Every
// command makes one request with the signed-in control key through the
// workspace-scoped client and prints one JSON document; the app parses it.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "commands/command.h"
#include "commands/dependencies.h"
#include "core/error.h"

namespace ravo::commands {

std::unique_ptr<Command> newCollabCommand(const Dependencies& deps);

// Shared by the collab commands.

// Comment files and batches: as large as an answer the client accepts.
inline constexpr size_t kMaxCollabInputBytes = size_t(64) << 20;

// The trimmed project id, or "projectId is required".
Result<std::string> collabProjectID(const std::string& raw);
// The bytes of `path`, or of standard input for "-", at most
// kMaxCollabInputBytes.
Result<std::string> readCollabInput(const Context& ctx, const Dependencies& deps, const std::string& path);
// True when `err` ends the command because the user stopped it: nothing
// more is printed or sent.
bool collabStopped(const Context& ctx, const Error& err);
// {"error":…,"errorCode":…,"status":…}: the code and the status of an
// APIError in `err`'s chain, when it has them.
std::string collabFailureEnvelope(const std::string& text, const Error& err);
// The failure routine of the comment pull and align: the command's error is
// "<action>: <err>"; with `asJSON` the envelope carrying its diagnostic
// text is printed first.
Error reportCollabFailure(const Context& ctx, const Dependencies& deps, std::string_view action, const Error& err,
                          bool asJSON);

}  // namespace ravo::commands
