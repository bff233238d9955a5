/*
 * Reads a stock-photo request, checks it, sends it and prints the answer. runMediaStockSearch
 * orders its steps so that what can be judged locally (size, JSON syntax and budget) fails before
 * the profile is loaded or a request is sent. The request string is inspected but not rewritten,
 * so the bytes sent are the bytes read. stockSearchBudget turns the limit inside the request into
 * the timeout of the call.
 */
#include "commands/media_stock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include "client/media_api.h"
#include "commands/media.h"
#include "commands/media_runtime.h"
#include "core/files.h"
#include "core/io.h"
#include "core/json.h"
#include "core/json_compact.h"
#include "core/json_raw.h"
#include "core/text.h"
#include "media/media_errors.h"

namespace ravo::commands {
namespace {

constexpr const char* kStockRequestInvalid = "stock request must be valid JSON under 64 KiB";

struct stockSearchFlags {
  std::string requestFile;
  bool asJSON = false;
};

// Up to one byte more than a request may have, so an oversized one is told
// apart without reading it all.
Result<std::string> readBounded(const Context& ctx, Reader& source) {
  std::string data;
  char buf[16384];
  while (data.size() <= kMaxStockRequestBytes) {
    // The subtraction cannot wrap, since the loop condition keeps the size at or below the limit.
    // After four full reads of 16384 bytes the size is 65536, so want is 65537 - 65536 = 1; a byte
    // that still arrives makes the size 65537 and ends the loop.
    size_t want = std::min(sizeof buf, kMaxStockRequestBytes + 1 - data.size());
    RAVO_ASSIGN_OR_RETURN(size_t n, source.Read(ctx, buf, want));
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

// Standard input for "-", else the named file: a pipe or a process
// substitution too, which is why it is opened as it is and read through the
// context.
Result<std::string> readStockRequest(const Context& ctx, const Dependencies& deps, const std::string& rawSource) {
  const std::string source = Trim(rawSource);
  if (source == "-") {
    if (deps.Stdin) return readBounded(ctx, *deps.Stdin);
    FdReader stdinReader(STDIN_FILENO);
    return readBounded(ctx, stdinReader);
  }
  // O_NOCTTY keeps a terminal device named here from becoming the controlling terminal, and
  // O_CLOEXEC keeps the descriptor out of programs this process executes.
  int fd = ::open(source.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Unexpected(SysError("open", source, errno));
  FdReader file{Fd(fd)};
  // A directory opens but cannot be read: say so with its name.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return Unexpected(SysError("read", source, EISDIR));
  return readBounded(ctx, file);
}

// The stock answer's slots, one "id<TAB>status" line each.
Status writeStockSlots(std::ostream& out, std::string_view answer) {
  struct slot {
    std::string id, status;
  };
  RAVO_ASSIGN_OR_RETURN(Json parsed, ParseJSON(answer));
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(parsed, "commands.stockSearchResponse"));
  RAVO_ASSIGN_OR_RETURN(auto slots, r.Array<slot>("slots", [](const Json& item) -> Result<slot> {
    RAVO_ASSIGN_OR_RETURN(auto s, JsonObjectReader::Open(item, "commands.stockSlot"));
    slot decoded;
    RAVO_TRY(s.String("id", decoded.id));
    RAVO_TRY(s.String("status", decoded.status));
    return decoded;
  }));
  // An answer without slots prints nothing. The return also keeps pop_back below from running on
  // an empty string, which is undefined.
  if (slots.empty()) return {};
  std::string text;
  for (const slot& s : slots) text += EscapeControls(s.id) + "\t" + EscapeControls(s.status) + "\n";
  text.pop_back();
  return writeOutputLine(out, text);
}

Status runMediaStockSearch(const Context& ctx, const Dependencies& deps, const stockSearchFlags& flags) {
  RAVO_ASSIGN_OR_RETURN(std::string request, readStockRequest(ctx, deps, flags.requestFile));
  if (request.size() > kMaxStockRequestBytes || !ValidateJSON(request)) return Fail(kStockRequestInvalid);
  RAVO_ASSIGN_OR_RETURN(std::chrono::milliseconds budget, stockSearchBudget(request));
  RAVO_ASSIGN_OR_RETURN(mediaRuntime rt, newMediaRuntime(deps));
  // The call may last a little longer than the search itself: a budget_ms of 2000 gives 7 seconds,
  // the default gives 185.
  auto [searchCtx, cancel] = Context::WithTimeout(ctx, budget + kStockAnswerAllowance);
  CancelScope scope(cancel);
  auto answer = client::SearchMediaStock(searchCtx, rt.client, rt.profile.ControlKey, request);
  if (!answer) return Unexpected(media::friendlyMediaError(answer.error()));
  if (flags.asJSON) {
    RAVO_ASSIGN_OR_RETURN(std::string compact, CompactJSON(*answer));
    return writeOutputLine(*deps.Stdout, compact);
  }
  return writeStockSlots(*deps.Stdout, *answer);
}

}  // namespace

Result<std::chrono::milliseconds> stockSearchBudget(std::string_view request) {
  auto parsed = ParseJSON(request);
  // Text such as [] or 5 is valid JSON too, so the object check has to be made here.
  if (!parsed || !parsed->is_object()) return Fail("stock request must be an object");
  int64_t budget = 0;
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(*parsed, "stockRequest"));
  if (!r.Int64("budget_ms", budget)) return Fail("stock request must be an object");
  // Zero is replaced before the range check: 0 becomes 180000 and passes, while -1 stays as it is
  // and is refused.
  if (budget == 0) budget = kDefaultStockBudgetMS;
  if (budget < 1 || budget > kDefaultStockBudgetMS)
    return Fail("stock budget must be between 1 and 180000 milliseconds");
  return std::chrono::milliseconds(budget);
}

std::unique_ptr<Command> newMediaStockSearchCommand(const Dependencies& deps) {
  auto cmd = NewCommand("stock-search", "Search company-provided stock photos without configuring provider keys");
  // CLI11 writes the parsed values into these fields after this function has returned, so they
  // live on the heap and the run closure shares their ownership.
  auto flags = std::make_shared<stockSearchFlags>();
  CLI::App& app = *cmd->app;
  ExpectExactArgs(app, {});
  app.add_option("--request-file", flags->requestFile, "read batch request JSON from a file, or - for stdin")
      ->required();
  app.add_flag("--json", flags->asJSON, "output machine-readable JSON");
  cmd->run = [deps, flags](const Context& ctx) { return runMediaStockSearch(ctx, deps, *flags); };
  return cmd;
}

}  // namespace ravo::commands
