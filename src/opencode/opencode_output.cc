/*
 * Splits the child's byte stream into lines and sends each one either to a single slot for the
 * latest start-up line or to a bounded tail of diagnostics. `Write` and `Flush` both feed
 * `takeLine`, the one place where that choice is made. The buffers hold the raw text; masking
 * happens when it is read back, so `SetSecrets` has to run before the first read. One mutex covers
 * all state: public methods take it, and the private helpers rely on it being held. An unfinished
 * last line reaches the diagnostics only through `Flush`.
 */
#include "opencode/opencode_output.h"

#include <algorithm>

#include "runtime/diagnostic_redaction.h"
#include "core/text.h"

namespace ravo::opencode {

namespace {

constexpr std::string_view kListeningPrefix = "opencode server listening on http://127.0.0.1:";

// The port of a listening line: digits only, 1 to 65535; else 0.
int listeningPort(std::string_view line) {
  if (!line.starts_with(kListeningPrefix)) return 0;
  std::string_view digits = line.substr(kListeningPrefix.size());
  // Five digits at most keeps the sum below far from int overflow; a value such as 70000 still
  // gets through here and is turned into 0 by the range check at the end.
  if (digits.empty() || digits.size() > 5) return 0;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

}  // namespace

bool isOpenCodeLifecycleLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line == "sqlite-migration:done" || line == "Database migration complete." ||
      line == "Performing one time database migration, may take a few minutes..." ||
      line == "Warning: OPENCODE_SERVER_PASSWORD is not set; server is unsecured.")
    return true;
  if (line.starts_with(kListeningPrefix)) return true;
  constexpr std::string_view kMigration = "sqlite-migration:";
  if (!line.starts_with(kMigration)) return false;
  std::string_view step = line.substr(kMigration.size());
  // `all_of` is true for an empty range, so the emptiness test is what rejects a bare
  // "sqlite-migration:"; "sqlite-migration:12" is accepted.
  return !step.empty() && std::all_of(step.begin(), step.end(), [](char c) { return c >= '0' && c <= '9'; });
}

size_t privateOpenCodeServerOutput::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const size_t written = bytes.size();
  // Only the unfinished line is held: complete lines leave at once, so a
  // child writing without newlines is the only way `pending_` grows, and it
  // is cut to the size the diagnostics would keep anyway.
  for (size_t nl; !bytes.empty();) {
    nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      // Trimming waits until the buffer passes twice the limit, so a long line arriving in small
      // pieces isn't shifted on every write. At 65,537 bytes the oldest 32,769 go and the newest
      // 32,768 stay.
      if (pending_.size() > 2 * kOpenCodeDiagnosticsBytes)
        pending_.erase(0, pending_.size() - kOpenCodeDiagnosticsBytes);
      break;
    }
    if (pending_.empty()) {
      takeLine(bytes.substr(0, nl + 1));
    } else {
      pending_.append(bytes.substr(0, nl + 1));
      takeLine(pending_);
      pending_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
  return written;
}

void privateOpenCodeServerOutput::Flush() {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return;
  // A moved-from string has an unspecified value, hence the explicit clear before the next `Write`
  // can append to it.
  std::string line = std::move(pending_);
  pending_.clear();
  takeLine(line);
}

void privateOpenCodeServerOutput::takeLine(std::string_view line) {
  if (isOpenCodeLifecycleLine(line)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    lastLifecycle_ = line;
    // The first valid port sticks. A listening line whose port doesn't parse leaves 0, so a later
    // line can still set it.
    if (listeningPort_ == 0) listeningPort_ = listeningPort(line);
    return;
  }
  // A line that fills the limit alone replaces everything held before it, and only its end is
  // kept.
  if (line.size() >= kOpenCodeDiagnosticsBytes) {
    diagnostics_.assign(line.substr(line.size() - kOpenCodeDiagnosticsBytes));
    return;
  }
  size_t total = diagnostics_.size() + line.size();
  // Makes room by dropping the oldest bytes, which may cut a line in half: 32,000 held plus a line
  // of 1,000 drops 232.
  if (total > kOpenCodeDiagnosticsBytes) diagnostics_.erase(0, total - kOpenCodeDiagnosticsBytes);
  diagnostics_.append(line);
}

void privateOpenCodeServerOutput::SetSecrets(std::vector<std::string> secrets) {
  std::lock_guard lock(mu_);
  secrets_.clear();
  for (auto& s : secrets)
    if (!s.empty()) secrets_.push_back(std::move(s));
}

std::string privateOpenCodeServerOutput::masked(std::string text) const {
  for (const std::string& secret : secrets_) text = ReplaceAll(std::move(text), secret, "<redacted>");
  return text;
}

void privateOpenCodeServerOutput::WriteDiagnostics(std::ostream* out) {
  std::lock_guard lock(mu_);
  if (!out || diagnosticsWritten_ || diagnostics_.empty()) return;
  // Set only after the early return, so a call with no writer or nothing to write doesn't use up
  // the single chance.
  diagnosticsWritten_ = true;
  std::string text = redactedLines(diagnostics_);
  out->write(text.data(), std::streamsize(text.size()));
  out->flush();
}

std::string privateOpenCodeServerOutput::Redacted(std::string_view text) {
  std::lock_guard lock(mu_);
  return redactedLines(text);
}

// Line by line: a secret value is redacted to the end of its line, and a
// pass over the whole text would take every later line with it.
std::string privateOpenCodeServerOutput::redactedLines(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Known secret values are masked by exact match first, then the general redaction runs on what
    // remains of the line.
    out += agent::redactDiagnosticText(masked(std::string(line)));
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

int privateOpenCodeServerOutput::ListeningPort() {
  std::lock_guard lock(mu_);
  return listeningPort_;
}

std::string privateOpenCodeServerOutput::LastLifecycle() {
  std::lock_guard lock(mu_);
  return masked(lastLifecycle_);
}

std::string privateOpenCodeServerOutput::Diagnostics() {
  std::lock_guard lock(mu_);
  return masked(diagnostics_);
}

}  // namespace ravo::opencode
