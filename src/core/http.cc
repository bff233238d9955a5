/*
 * Looks up and removes headers, classifies transport errors, builds the stop and idle errors, and
 * prints durations. Header names compare without regard to case.
 */
#include "core/http.h"

#include "core/text.h"

namespace ravo {

// The first match wins, whereas HeaderDel removes every match.
std::optional<std::string> HeaderGet(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (EqualFold(k, name)) return v;
  return std::nullopt;
}

void HeaderDel(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

bool IsTransportError(const Error& err) {
  return err.Is(ErrorCode::kTransport) || err.Is(ErrorCode::kDeadlineExceeded) || err.Is(ErrorCode::kCanceled);
}

// A stop is a cancellation of its own, so transports wake on it exactly as
// they wake on a cancelled context.
HttpStop::HttpStop() : HttpStop(Context::WithCancel(Context::Background())) {}

Error TransferStoppedError() { return Error::WithPayload("transfer stopped", HttpTransferStopped{}); }

// Shares its code with an ordinary deadline, so the payload is what tells the two apart.
Error IdleTimeoutError(std::chrono::milliseconds after) {
  return Error::WithPayload(fmt::format("response body idle for {}", FormatDuration(after)), HttpIdleTimeout{after},
                            ErrorCode::kDeadlineExceeded);
}

// 3723004 ms splits into 1, 2, 3 and 4 and gives "1h2m3.004s"; 3600000 gives "1h0m0s".
std::string FormatDuration(std::chrono::milliseconds d) {
  using namespace std::chrono;
  if (d.count() == 0) return "0s";
  std::string sign = d.count() < 0 ? "-" : "";
  auto ms = d.count() < 0 ? -d.count() : d.count();
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  auto h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string secs = std::to_string(s);
  if (frac) {
    // Padding to three digits keeps the place value: 1050 ms leaves 50, "050", trimmed to "05", so
    // "1.05s".
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    secs += "." + digits;
  }
  if (h) return fmt::format("{}{}h{}m{}s", sign, h, m, secs);
  if (m) return fmt::format("{}{}m{}s", sign, m, secs);
  return sign + secs + "s";
}

}  // namespace ravo
