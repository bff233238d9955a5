// What the OpenCode child writes on its two output streams. A few start-up
// lines are progress ("lifecycle") and only the last one is kept, for the
// readiness error; everything else is kept, newest 32 KiB only, and written
// to our standard error once when the child fails.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::opencode {

inline constexpr size_t kOpenCodeDiagnosticsBytes = 32768;

// Whether `line` (line ending included or not) is one of the start-up lines.
bool isOpenCodeLifecycleLine(std::string_view line);

class privateOpenCodeServerOutput {
 public:
  // Takes a piece of output; complete lines are classified at once.
  size_t Write(std::string_view bytes);
  // Classifies what is left after the last newline (the child has exited).
  void Flush();
  // Values the child was given that must never be shown (the runtime key,
  // the server password): masked in everything read back from here.
  void SetSecrets(std::vector<std::string> secrets);
  // Writes the diagnostics once, credentials redacted; later calls, an empty
  // buffer and a missing writer write nothing.
  void WriteDiagnostics(std::ostream* out);
  // Other text from the child (e.g. a helper command's standard error) made
  // safe to show the same way.
  std::string Redacted(std::string_view text);
  std::string LastLifecycle();
  std::string Diagnostics();
  // The port of the first "opencode server listening on" line; 0 until then.
  int ListeningPort();

 private:
  void takeLine(std::string_view line);
  std::string masked(std::string text) const;
  std::string redactedLines(std::string_view text) const;

  std::mutex mu_;
  std::string pending_;
  std::string diagnostics_;
  bool diagnosticsWritten_ = false;
  std::string lastLifecycle_;
  int listeningPort_ = 0;
  std::vector<std::string> secrets_;
};

}  // namespace ravo::opencode
