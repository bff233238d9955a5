#include "runtime/diagnostic_redaction.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/acp_payload.h"
#include "core/json_raw.h"
#include "core/text.h"

namespace ravo::agent {
namespace {

constexpr std::array<std::string_view, 11> kDiagnosticSecretKeys = {
    "authorization", "api_key", "api-key", "x-api-key", "apikey",   "cookie",
    "token",         "access_token", "refresh_token", "password", "secret"};

// Diagnostics never recurse deeper than this into JSON, counting JSON inside
// strings; deeper documents are handled as plain text.
constexpr size_t kRedactionMaxNesting = 256;

std::string normalizeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '-' || c == '_') continue;
    out += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

const std::vector<std::string>& normalizedSecretKeys() {
  static const auto* keys = [] {
    auto* out = new std::vector<std::string>();
    for (std::string_view k : kDiagnosticSecretKeys) out->push_back(normalizeKey(k));
    return out;
  }();
  return *keys;
}

// Byte-wise matching: payloads may hold invalid UTF-8, and every pattern
// here is ASCII.
const RE2& compiled(const char* pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return *new RE2(pattern, options);
}
const RE2& jsonStringLiteral() {
  static const RE2& re = compiled(R"re("((?:[^"\\]|\\.)*)")re");
  return re;
}
const RE2& quotedPair() {
  static const RE2& re = compiled(R"re((?i)"([^"]+)"\s*:\s*"([^"]*)")re");
  return re;
}
const RE2& headerStart() {
  static const RE2& re = compiled(R"re((?i)\b([a-z0-9][a-z0-9_-]*)\s*:\s*)re");
  return re;
}
const RE2& headerBoundary() {
  static const RE2& re = compiled(R"re((?i)(?:\s+|[;,]\s*)[a-z0-9][a-z0-9_-]*\s*[:=])re");
  return re;
}
const RE2& cookieHeaderBoundary() {
  static const RE2& re = compiled(R"re((?i)(?:\s+|[;,]\s*)[a-z0-9][a-z0-9_-]*\s*:)re");
  return re;
}
const RE2& cookieAssignmentStart() {
  static const RE2& re = compiled(R"re((?i)\b(set-cookie|cookie)\s*=)re");
  return re;
}
// The assignment pattern (?i)\b([a-z0-9][a-z0-9_-]*)\s*=\s*([^\s,;&]+) up to
// the first character of its value: the value runs on to the next character
// of kAssignmentValueEnds, and is measured by the caller.
const RE2& assignmentStart() {
  static const RE2& re = compiled(R"re((?i)\b([a-z0-9][a-z0-9_-]*)\s*=\s*[^\s,;&])re");
  return re;
}
constexpr std::string_view kAssignmentValueEnds = " \t\n\f\r,;&";  // \s is [\t\n\f\r ]

// RE2::Match over string views; groups[0] is the whole match.
bool matchFrom(const RE2& re, std::string_view text, size_t pos, std::string_view* groups, int n) {
  std::array<re2::StringPiece, 4> pieces;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, pieces.data(), n))
    return false;
  for (int k = 0; k < n; ++k) groups[k] = std::string_view(pieces[k].data(), pieces[k].size());
  return true;
}

size_t offsetIn(std::string_view text, std::string_view part) { return size_t(part.data() - text.data()); }

// Calls `fn(groups)` for each leftmost, non-overlapping match; it returns
// the replacement of the whole match.
template <size_t N, class F>
std::string replaceMatches(std::string_view text, const RE2& re, F fn) {
  std::string out;
  std::array<std::string_view, N + 1> groups;
  size_t pos = 0, copied = 0;
  while (pos <= text.size() && matchFrom(re, text, pos, groups.data(), int(N + 1))) {
    size_t start = offsetIn(text, groups[0]), end = start + groups[0].size();
    out.append(text.substr(copied, start - copied));
    out += fn(groups);
    copied = end;
    pos = end > start ? end : end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Work done on candidate fragments, bounded so that hostile input (long runs
// of unclosed brackets) stays linear instead of quadratic.
struct workBudget {
  size_t remaining;
  bool spend(size_t n) {
    if (n > remaining) {
      remaining = 0;
      return false;
    }
    remaining -= n;
    return true;
  }
};
workBudget budgetFor(size_t inputBytes) { return {inputBytes * 32 + (size_t(1) << 20)}; }

std::optional<Json> parseBounded(std::string_view text, size_t depth) {
  if (depth >= kRedactionMaxNesting) return std::nullopt;
  if (!ValidateJSON(text, kRedactionMaxNesting - depth)) return std::nullopt;
  auto doc = ParseJSON(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

bool isContainerStart(std::string_view text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' || c == '[';
  }
  return false;
}

void redactStructural(Json& value, workBudget& budget, size_t depth);
std::string redactFragments(std::string_view text, workBudget& budget, size_t depth);

void redactEmbedded(Json& value, workBudget& budget, size_t depth) {
  if (value.is_object() || value.is_array()) {
    redactStructural(value, budget, depth);
    return;
  }
  if (!value.is_string()) return;
  const std::string& text = value.get_ref<const std::string&>();
  if (std::optional<Json> doc = isContainerStart(text) ? parseBounded(text, depth) : std::nullopt) {
    redactStructural(*doc, budget, depth + 1);
    value = compact(*doc);
    return;
  }
  if (ValidateJSON(text, 1)) return;  // some other JSON value: left as it is
  std::string redacted = redactFragments(text, budget, depth);
  if (redacted != text) value = std::move(redacted);
}

void redactStructural(Json& value, workBudget& budget, size_t depth) {
  if (depth >= kRedactionMaxNesting) return;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (isDiagnosticSecretKey(it.key())) {
        *it = std::string(kRedactionMarker);
      } else {
        redactEmbedded(*it, budget, depth + 1);
      }
    }
  } else if (value.is_array()) {
    for (Json& element : value) redactEmbedded(element, budget, depth + 1);
  }
}

// End (one past the closing bracket) of the balanced fragment starting at
// text[start], or npos.
size_t balancedFragmentEnd(std::string_view text, size_t start, workBudget& budget) {
  std::string expected;
  bool inString = false;
  for (size_t i = start; i < text.size(); ++i) {
    if (!budget.spend(1)) return std::string_view::npos;
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      expected += c == '{' ? '}' : ']';
    } else if (c == '}' || c == ']') {
      if (expected.empty() || expected.back() != c) return std::string_view::npos;
      expected.pop_back();
      if (expected.empty()) return i + 1;
    }
  }
  return std::string_view::npos;
}

std::string redactFragments(std::string_view text, workBudget& budget, size_t depth) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '{' && text[i] != '[') {
      ++i;
      continue;
    }
    size_t end = balancedFragmentEnd(text, i, budget);
    if (budget.remaining == 0) {
      // Too costly to search further: what was not searched is not shown.
      out.append(text.substr(copied, i - copied));
      out += kRedactionMarker;
      return out;
    }
    if (end != std::string_view::npos && budget.spend(end - i)) {
      if (std::optional<Json> doc = parseBounded(text.substr(i, end - i), depth)) {
        redactStructural(*doc, budget, depth + 1);
        out.append(text.substr(copied, i - copied));
        out += compact(*doc);
        copied = i = end;
        continue;
      }
    }
    ++i;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redactQuotedJSON(std::string_view text, workBudget& budget) {
  return replaceMatches<1>(text, jsonStringLiteral(), [&](const auto& g) -> std::string {
    std::string_view literal = g[0];
    if (!ValidateJSON(literal, 1)) return std::string(literal);
    std::string content = DecodeRawJSONString(literal);
    if (!isContainerStart(content)) return std::string(literal);
    std::optional<Json> doc = parseBounded(content, 0);
    if (!doc) return std::string(literal);
    redactStructural(*doc, budget, 1);
    return compact(Json(compact(*doc)));
  });
}

std::string redactQuotedPairs(std::string_view text) {
  return replaceMatches<2>(text, quotedPair(), [](const auto& g) -> std::string {
    if (!isDiagnosticSecretKey(g[1])) return std::string(g[0]);
    return fmt::format("\"{}\":\"{}\"", g[1], kRedactionMarker);
  });
}

size_t trimTrailingBlanks(std::string_view text, size_t start, size_t end) {
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return end;
}

std::string redactHeaderLines(std::string_view text) {
  // Headers are also looked for inside the value of an earlier one: its value
  // may end at a boundary that belongs to a credential of its own
  // ("X-Api-Key: Cookie: a=…"). Overlapping values are redacted as one.
  std::vector<std::pair<size_t, size_t>> values;
  // The last boundary found by each pattern and where its search began: no
  // boundary starts between the two, so a value starting in that stretch
  // ends at the same boundary. Searching again for each of a long run of
  // headers ("token:token:…") would be quadratic.
  struct boundarySearch {
    const RE2& re;
    size_t from = std::string_view::npos;
    size_t found = 0;
    size_t next(std::string_view text, size_t start) {
      if (from == std::string_view::npos || start < from || start > found) {
        std::string_view match;
        from = start;
        found = matchFrom(re, text, start, &match, 1) ? offsetIn(text, match) : text.size();
      }
      return found;
    }
  } headerEnd{headerBoundary()}, cookieHeaderEnd{cookieHeaderBoundary()};
  std::array<std::string_view, 2> g;
  size_t pos = 0;
  while (pos < text.size() && matchFrom(headerStart(), text, pos, g.data(), 2)) {
    size_t valueStart = offsetIn(text, g[0]) + g[0].size();
    pos = valueStart;
    if (!isDiagnosticSecretKey(g[1])) continue;
    std::string key = normalizeKey(g[1]);
    boundarySearch& boundary = key == "cookie" || key == "setcookie" ? cookieHeaderEnd : headerEnd;
    size_t valueEnd = trimTrailingBlanks(text, valueStart, boundary.next(text, valueStart));
    if (!values.empty() && valueStart <= values.back().second) {
      values.back().second = std::max(values.back().second, valueEnd);
    } else {
      values.emplace_back(valueStart, valueEnd);
    }
  }
  std::string out;
  size_t copied = 0;
  for (auto [start, end] : values) {
    out.append(text.substr(copied, start - copied));
    out += kRedactionMarker;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redactCookieAssignments(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> matches;  // start and end of each "cookie=" match
  std::string_view m;
  for (size_t pos = 0;
       pos < text.size() && matchFrom(cookieAssignmentStart(), text, pos, &m, 1);) {
    size_t start = offsetIn(text, m);
    matches.emplace_back(start, start + m.size());
    pos = start + m.size();
  }
  std::string out;
  size_t copied = 0;
  for (size_t k = 0; k < matches.size(); ++k) {
    size_t valueStart = matches[k].second;
    while (valueStart < text.size() && (text[valueStart] == ' ' || text[valueStart] == '\t')) ++valueStart;
    size_t valueEnd = k + 1 < matches.size() ? matches[k + 1].first : text.size();
    valueStart = std::min(valueStart, valueEnd);
    valueEnd = trimTrailingBlanks(text, valueStart, valueEnd);
    out.append(text.substr(copied, valueStart - copied));
    out += kRedactionMarker;
    copied = valueEnd;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redactAssignments(std::string_view text) {
  std::string out;
  std::array<std::string_view, 2> g;
  size_t pos = 0, copied = 0;
  size_t runEnd = 0;  // where the value last measured ends
  while (pos < text.size() && matchFrom(assignmentStart(), text, pos, g.data(), 2)) {
    size_t valueStart = offsetIn(text, g[0]) + g[0].size() - 1;
    // A value found inside an earlier one ends where that one does; measuring
    // it again would make a long "a=a=a=…" quadratic.
    if (valueStart >= runEnd) {
      runEnd = text.find_first_of(kAssignmentValueEnds, valueStart);
      if (runEnd == std::string_view::npos) runEnd = text.size();
    }
    size_t valueEnd = runEnd;
    if (!isDiagnosticSecretKey(g[1])) {
      // The value may itself hold assignments ("redirect=https://x/cb?api_key=…").
      pos = valueStart;
      continue;
    }
    out.append(text.substr(copied, valueStart - copied));
    out += kRedactionMarker;
    copied = pos = valueEnd;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redactText(std::string_view text, workBudget& budget) {
  // Known values go first, whatever surrounds them; a later cut then
  // cannot leave the start of one behind.
  std::string out = redactQuotedJSON(maskDiagnosticSecrets(std::string(text)), budget);
  out = redactQuotedPairs(out);
  out = redactHeaderLines(out);
  out = redactCookieAssignments(out);
  return redactAssignments(out);
}

boundedDiagnostic cut(std::string text, int64_t limit) {
  if (limit <= 0 || text.size() <= size_t(limit)) return {std::move(text), false};
  return {truncateUTF8(text, limit) + "\u2026", true};
}

std::string sanitizePayloadUnbounded(std::string_view raw) {
  workBudget budget = budgetFor(raw.size());
  std::string text(raw);
  if (std::optional<Json> doc = parseBounded(raw, 0)) {
    redactStructural(*doc, budget, 0);
    text = compact(*doc);
  }
  return redactText(text, budget);
}

std::optional<std::string> findRequestID(const Json& value, size_t depth) {
  if (depth >= kRedactionMaxNesting) return std::nullopt;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string key = normalizeKey(it.key());
      if ((key == "requestid" || key == "xrequestid") && it->is_string()) {
        std::string id = Trim(it->get_ref<const std::string&>());
        if (!id.empty()) return id;
      }
    }
    for (const Json& member : value)
      if (auto id = findRequestID(member, depth + 1)) return id;
  } else if (value.is_array()) {
    for (const Json& element : value)
      if (auto id = findRequestID(element, depth + 1)) return id;
  }
  return std::nullopt;
}

// The registered credentials, longest first so that a value holding
// another is masked whole. Each also in the form the JSON encoder gives it
// inside a string.
struct registeredSecrets {
  std::mutex mu;
  std::atomic<bool> any{false};
  std::vector<std::pair<std::string, std::string>> values;  // plain, encoded
};
registeredSecrets& secretRegistry() {
  static auto* registry = new registeredSecrets();  // immortal: used by stderr to the very end
  return *registry;
}

std::string insideJSONString(std::string_view text) {
  std::string encoded = EncodeJSON(Json(std::string(text)));
  return encoded.substr(1, encoded.size() - 2);
}

template <class Needle>
std::string maskRegistered(std::string text, Needle needle, std::string_view marker) {
  registeredSecrets& registry = secretRegistry();
  if (!registry.any.load(std::memory_order_acquire)) return text;
  std::lock_guard lock(registry.mu);
  for (const auto& value : registry.values) text = ReplaceAll(std::move(text), needle(value), marker);
  return text;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text that holds JSON string content as written (a payload cut short, and
// so never decoded) or a URL may spell a credential with any of its
// characters escaped. Each ASCII character written as "\u00XX" or "%XX",
// and "\/", is read as itself to find them; what matched is masked as
// written.
std::string maskEscapedSecrets(std::string text, std::string_view marker) {
  if (text.find("\\u") == std::string::npos && text.find("\\/") == std::string::npos &&
      text.find('%') == std::string::npos)
    return text;
  // The text read with its escapes decoded, and where each escape was: the
  // offset of a decoded byte in `text` is its own plus what the escapes
  // before it took beyond one byte.
  struct escape {
    size_t decodedAt;
    size_t extraBefore;  // bytes escapes before this one took beyond one each
    size_t width;
  };
  std::string decoded;
  decoded.reserve(text.size());
  std::vector<escape> escapes;
  size_t extra = 0;
  for (size_t i = 0; i < text.size();) {
    size_t width = 1;
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 1]) < 8 &&
        hexDigit(text[i + 2]) >= 0) {
      width = 3;
      c = char(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
    } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '\\')) {
      width = 2;
      c = text[i + 1];
    } else if (c == '\\' && i + 5 < text.size() && text[i + 1] == 'u') {
      int value = 0;
      for (size_t k = 2; k < 6 && value >= 0; ++k) {
        int digit = hexDigit(text[i + k]);
        value = digit < 0 ? -1 : value * 16 + digit;
      }
      if (value >= 0 && value < 0x80) {
        width = 6;
        c = char(value);
      }
    }
    if (width > 1) {
      escapes.push_back({decoded.size(), extra, width});
      extra += width - 1;
    }
    decoded += c;
    i += width;
  }
  if (escapes.empty()) return text;
  // Where decoded byte `at` starts in `text` (`at` may be the end).
  auto origin = [&](size_t at) {
    auto next = std::lower_bound(escapes.begin(), escapes.end(), at,
                                 [](const escape& e, size_t v) { return e.decodedAt < v; });
    if (next == escapes.begin()) return at;
    const escape& last = *std::prev(next);
    return at + last.extraBefore + last.width - 1;
  };

  std::vector<std::pair<size_t, size_t>> spans;  // in `text`
  {
    registeredSecrets& registry = secretRegistry();
    std::lock_guard lock(registry.mu);
    for (const auto& value : registry.values) {
      const std::string& plain = value.first;
      for (size_t at = decoded.find(plain); at != std::string::npos; at = decoded.find(plain, at + plain.size()))
        spans.emplace_back(origin(at), origin(at + plain.size()));
    }
  }
  if (spans.empty()) return text;
  std::sort(spans.begin(), spans.end());
  std::string out;
  size_t copied = 0;
  for (auto [begin, end] : spans) {
    if (end <= copied) continue;
    if (begin < copied) begin = copied;
    out.append(text, copied, begin - copied);
    out += marker;
    copied = end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

size_t trailingSecretPrefixBytes(std::string_view text) {
  registeredSecrets& registry = secretRegistry();
  if (!registry.any.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(registry.mu);
  size_t longest = 0;
  for (const auto& value : registry.values) {
    const std::string& plain = value.first;
    for (size_t n = std::min(text.size(), plain.size() - 1); n > longest; --n)
      if (text.substr(text.size() - n) == std::string_view(plain).substr(0, n)) {
        longest = n;
        break;
      }
  }
  return longest;
}

void registerDiagnosticSecret(std::string_view value) {
  if (value.size() < kMinMaskedSecretBytes) return;
  registeredSecrets& registry = secretRegistry();
  std::lock_guard lock(registry.mu);
  for (const auto& known : registry.values)
    if (known.first == value) return;
  registry.values.emplace_back(std::string(value), insideJSONString(value));
  std::stable_sort(registry.values.begin(), registry.values.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  registry.any.store(true, std::memory_order_release);
}

std::string maskDiagnosticSecrets(std::string text) {
  text = maskRegistered(std::move(text), [](const auto& v) -> const std::string& { return v.first; },
                        kRedactionMarker);
  // A value with characters the encoder escapes may come as JSON text.
  text = maskRegistered(std::move(text), [](const auto& v) -> const std::string& { return v.second; },
                        kRedactionMarker);
  if (!secretRegistry().any.load(std::memory_order_acquire)) return text;
  return maskEscapedSecrets(std::move(text), kRedactionMarker);
}

std::string maskDiagnosticSecretsInJSON(std::string encoded) {
  static const std::string* marker = new std::string(insideJSONString(kRedactionMarker));
  return maskRegistered(std::move(encoded), [](const auto& v) -> const std::string& { return v.second; }, *marker);
}

std::streamsize secretMaskingStreambuf::xsputn(const char* s, std::streamsize n) {
  if (!secretRegistry().any.load(std::memory_order_acquire)) return next_->sputn(s, n);
  std::string masked = maskDiagnosticSecrets(std::string(s, size_t(n)));
  if (next_->sputn(masked.data(), std::streamsize(masked.size())) != std::streamsize(masked.size())) return 0;
  return n;
}

secretMaskingStreambuf::int_type secretMaskingStreambuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  return next_->sputc(traits_type::to_char_type(c));
}

int secretMaskingStreambuf::sync() { return next_->pubsync(); }

bool isDiagnosticSecretKey(std::string_view key) {
  std::string normalized = normalizeKey(key);
  for (const std::string& secret : normalizedSecretKeys())
    if (normalized.find(secret) != std::string::npos) return true;
  return false;
}

Json redactDiagnosticJSON(const Json& value) {
  Json out = value;
  workBudget budget = budgetFor(compact(value).size());
  redactStructural(out, budget, 0);
  return out;
}

std::string redactDiagnosticText(std::string_view text) {
  workBudget budget = budgetFor(text.size());
  return redactText(text, budget);
}

std::string sanitizeDiagnosticPayload(std::string_view raw, int64_t limit) {
  return cut(sanitizePayloadUnbounded(raw), limit).text;
}

std::string sanitizeDiagnosticText(std::string_view text, int64_t limit) {
  return cut(redactDiagnosticText(text), limit).text;
}

std::string sanitizedOpenCodeDiagnosticMessage(const Error* err, std::string_view raw, int64_t limit) {
  if (!raw.empty()) return sanitizeDiagnosticPayload(raw, limit);
  if (err) return sanitizeDiagnosticText(err->Message(), limit);
  return "";
}

boundedDiagnostic boundedDiagnosticPayload(std::string_view raw, int64_t limit) {
  return cut(sanitizePayloadUnbounded(raw), limit);
}

std::string extractOpenCodeDiagnosticRequestID(std::string_view raw) {
  std::optional<Json> doc = parseBounded(raw, 0);
  if (!doc) return "";
  return findRequestID(*doc, 0).value_or("");
}

}  // namespace ravo::agent
