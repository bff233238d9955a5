// The host's run identity: when the Mirelo desktop app launches a run it
// names the run, its workspace, the host session and the attempt, so that
// spans, log records and usage can be matched to that run afterwards.
#pragma once

#include <string>

namespace ravo::agent {

struct MireloTrace {
  std::string RunID;
  std::string WorkspaceID;
  std::string SessionID;
  std::string RunAttempt;
  std::string RuntimeGenerationID;

  // Without a run id the identity counts as absent.
  bool Present() const { return !RunID.empty(); }
};

// Why a run identity given in the environment was dropped.
struct MireloTraceDiagnostic {
  std::string Field;   // the environment variable's name
  std::string Reason;  // "contains_control_character", "empty", ...

  bool Present() const { return !Field.empty() && !Reason.empty(); }
};

}  // namespace ravo::agent
