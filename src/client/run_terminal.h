// The terminal report of a Mirelo run: the desktop app records through the
// CLI that a run it launched has failed or was cancelled.
#pragma once

#include <string>
#include <string_view>

#include "client/client.h"
#include "core/json.h"
#include "core/text.h"

namespace ravo::client {

// The outcomes a run can be reported with (`MireloRunTerminalOutcome`).
inline constexpr std::string_view kMireloRunFailed = "failed";
inline constexpr std::string_view kMireloRunCanceled = "canceled";
bool IsMireloRunTerminalOutcome(std::string_view outcome);

// The platform's receipt of a terminal report.
struct MireloRunTerminalReceipt {
  std::string runId;
  std::string outcome;
  Timestamp terminalAt;
  bool recorded = false;
};

// The receipt as the platform writes it: runId, outcome, terminalAt, recorded.
Json EncodeMireloRunTerminalReceipt(const MireloRunTerminalReceipt& receipt);

// POST /api/v1/mirelo/runs/{run}/terminal with the control key. The request
// is refused before anything is sent when the run id is blank, the outcome
// unknown, or the time zero or finer than a millisecond; the time is sent in
// the offset it carries. The receipt must echo the run id, name a known
// outcome and a time, and say whether it was recorded.
Result<MireloRunTerminalReceipt> ReportMireloRunTerminal(const Context& ctx, const Client& c,
                                                         const std::string& controlKey, const std::string& runID,
                                                         const std::string& outcome, const Timestamp& terminalAt);

}  // namespace ravo::client
