/*
 * Reports to the platform how a run ended and returns the receipt once it has been checked.
 * ReportMireloRunTerminal tests its arguments, sends one POST, then tests the answer with the same
 * outcome and time helpers it used on the input. DecodeReceipt fills the fields without judging
 * their values.
 */
#include "client/run_terminal.h"

#include "config/config.h"

namespace ravo::client {
namespace {

// Go's zero time, 0001-01-01T00:00:00Z, which a caller may also have written
// out in full.
bool IsZeroTime(const Timestamp& t) {
  using namespace std::chrono;
  static const sys_seconds kZeroInstant = sys_days(year(1) / January / 1);
  // The nanoseconds are tested apart from the seconds: half a second past this instant is not
  // zero.
  return t.zero || (t.secs == kZeroInstant && t.nanos == 0);
}

Result<MireloRunTerminalReceipt> DecodeReceipt(const Json& value, bool& hasRecorded) {
  auto r = JsonObjectReader::Open(value, "MireloRunTerminalReceipt");
  if (!r) return Unexpected(r.error());
  MireloRunTerminalReceipt receipt;
  RAVO_TRY(r->String("runId", receipt.runId));
  RAVO_TRY(r->String("outcome", receipt.outcome));
  if (const Json* v = r->Member("terminalAt")) {
    RAVO_ASSIGN_OR_RETURN(receipt.terminalAt, config::DecodeTimestamp(*v, "MireloRunTerminalReceipt.terminalAt"));
  }
  // Presence is noted separately because an absent member also leaves the flag false. A null
  // counts as missing, an explicit false as present.
  hasRecorded = r->Member("recorded") != nullptr;
  RAVO_TRY(r->Bool("recorded", receipt.recorded));
  return receipt;
}

}  // namespace

bool IsMireloRunTerminalOutcome(std::string_view outcome) {
  // The match is exact: "Failed" and "cancelled" are refused.
  return outcome == kMireloRunFailed || outcome == kMireloRunCanceled;
}

Json EncodeMireloRunTerminalReceipt(const MireloRunTerminalReceipt& receipt) {
  Json j = Json::object();
  j["runId"] = receipt.runId;
  j["outcome"] = receipt.outcome;
  j["terminalAt"] = config::EncodeTimestamp(receipt.terminalAt);
  j["recorded"] = receipt.recorded;
  return j;
}

Result<MireloRunTerminalReceipt> ReportMireloRunTerminal(const Context& ctx, const Client& c,
                                                         const std::string& controlKey, const std::string& runID,
                                                         const std::string& outcome, const Timestamp& terminalAt) {
  // The trimmed id is used from here on, both in the path and when the receipt is compared.
  std::string run = Trim(runID);
  if (run.empty()) return Fail("runId is required");
  if (!IsMireloRunTerminalOutcome(outcome)) return Fail("outcome must be failed or canceled");
  if (IsZeroTime(terminalAt)) return Fail("terminalAt is required");
  // A millisecond is 1000000 nanoseconds: 123000000 passes, while 123400000 is refused and not
  // rounded.
  if (terminalAt.nanos % 1000000 != 0) return Fail("terminalAt must have at most millisecond precision");

  Json body = Json::object();
  body["outcome"] = outcome;
  body["terminalAt"] = FormatRFC3339(terminalAt);
  MireloRunTerminalReceipt receipt;
  bool hasRecorded = false;
  JsonDecoder decode = [&](const Json& j) -> Status {
    RAVO_ASSIGN_OR_RETURN(receipt, DecodeReceipt(j, hasRecorded));
    return {};
  };
  // Sent once: a repeat is acknowledged as not recorded, which would hide
  // that this report was the one the platform kept.
  RAVO_TRY(c.DoJSONWithAuth(ctx, "POST", "/api/v1/mirelo/runs/" + PathEscape(run) + "/terminal", &body, &decode,
                            controlKey, BodyKind::kOnce));
  if (Trim(receipt.runId) != run) return Fail("terminal receipt response runId does not match requested runId");
  // Outcome and time need only be valid, not equal to those sent, so a caller must read them from
  // the receipt.
  if (!IsMireloRunTerminalOutcome(receipt.outcome) || IsZeroTime(receipt.terminalAt))
    return Fail("terminal receipt response is invalid");
  if (!hasRecorded) return Fail("terminal receipt response missing recorded");
  return receipt;
}

}  // namespace ravo::client
