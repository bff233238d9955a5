/*
 * Decides whether a share link sent by the server may be shown. verifyShareRidu takes scheme and
 * host from the server's URL, has ShareViewerURL build the canonical URL for the project and slug,
 * and keeps the link only when the two match byte for byte. ShareViewerURL first checks the
 * identity, then normalizes the origin and escapes both path parts. The helpers in the unnamed
 * namespace recognize white space and vet host and port text. Nothing but constants is kept
 * between calls, so the functions can be called in any order.
 */
#include "client/share_link.h"

#include <re2/re2.h>

#include "core/text.h"
#include "core/url.h"

namespace ravo::client {
namespace {

// Unicode White_Space without U+0085, plus U+FEFF.
bool IsShareSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      // U+200B, the zero-width space, lies just past this range and is not trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point of the well-formed UTF-8 sequence of `n` bytes at `s`, or
// none (an invalid or over-long sequence is never space).
std::optional<char32_t> DecodeAt(std::string_view s, size_t at, size_t n) {
  // Tested before any byte is read, so a sequence cut off by the end of the text gives none.
  if (at + n > s.size()) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
  for (size_t i = 1; i < n; ++i)
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
  char32_t c;
  switch (n) {
    case 1:
      if (byte(0) >= 0x80) return std::nullopt;
      return byte(0);
    case 2:
      if ((byte(0) & 0xE0) != 0xC0) return std::nullopt;
      c = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
      // Refuses over-long forms: C0 A0 works out to 0x20, below 0x80, and so does not pass for a
      // space.
      return c >= 0x80 ? std::optional<char32_t>(c) : std::nullopt;
    case 3:
      if ((byte(0) & 0xF0) != 0xE0) return std::nullopt;
      c = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      // For example E2 80 83 gives 0x2000 | 0 | 3 = U+2003, a space in the range above.
      return c >= 0x800 ? std::optional<char32_t>(c) : std::nullopt;
    default: return std::nullopt;  // no space is outside the first plane
  }
}

// The length of the space at the front (or back) of `s`, 0 when none.
size_t LeadingSpace(std::string_view s) {
  // The lead byte fixes the sequence length, so at most one `n` can match.
  for (size_t n = 1; n <= 3; ++n)
    if (auto c = DecodeAt(s, 0, n); c && IsShareSpace(*c)) return n;
  return 0;
}
size_t TrailingSpace(std::string_view s) {
  // `n <= s.size()` keeps the subtraction below from wrapping. With E3 80 80 at the end, n = 1 and
  // n = 2 start on a continuation byte and fail, and n = 3 finds U+3000.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (auto c = DecodeAt(s, s.size() - n, n); c && IsShareSpace(*c)) return n;
  return 0;
}

// What a URL parser accepts in a host: letters, digits, "-._~", the
// sub-delimiters, ":" and brackets for the port and IPv6, and "<>\"". A
// percent escape is refused: it would hide the host a browser goes to
// behind text that reads otherwise ("%2e", or an escaped non-ASCII name).
bool IsHostText(std::string_view host) {
  for (unsigned char c : host) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("-._~!$&'()*+,;=:[]<>\"").find(char(c)) == std::string_view::npos) return false;
  }
  return true;
}

// Empty text is not a number. The port code needs this check before std::stoul, which would take a
// leading sign or throw on other text.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

}  // namespace

// Each round strips one space from the view, and the text is copied once at the end. Text made of
// spaces alone comes back empty.
std::string TrimShareText(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return std::string(s);
}

// The slug is matched as given, without trimming, so a space or newline around it makes it fail.
bool IsStableShareSlug(std::string_view slug) {
  static const RE2 kSlug("(?i)^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return RE2::FullMatch(re2::StringPiece(slug.data(), slug.size()), kSlug);
}

Status checkShareIdentity(std::string_view projectID, std::string_view slug) {
  std::string project = TrimShareText(projectID);
  // encodeURIComponent leaves dots alone, so "." or ".." would reach the URL as a path segment
  // that browsers resolve away. The trimmed copy serves this test only; callers go on with the
  // text they passed.
  if (project.empty() || project == "." || project == ".." || !IsStableShareSlug(slug))
    return Fail(kShareIdentityInvalid);
  return {};
}

Result<std::string> normalizeShareViewerOrigin(std::string_view raw) {
  auto refuse = [] { return Fail(kShareWebURLUnavailable); };
  std::string origin = TrimShareText(raw);
  // Searched in the raw text, so even an empty query or fragment is refused. Browsers read a
  // backslash in an https URL as a slash, which would move the end of the host.
  if (origin.empty() || origin.find_first_of("?#\\") != std::string::npos) return refuse();
  constexpr std::string_view kPrefix = "https://";
  if (origin.size() < kPrefix.size() || !EqualFold(std::string_view(origin).substr(0, kPrefix.size()), kPrefix))
    return refuse();
  std::string_view afterScheme = std::string_view(origin).substr(kPrefix.size());
  size_t slash = afterScheme.find('/');
  std::string_view authority = afterScheme.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return refuse();
  // One closing slash is allowed: "h/" passes, while "h/x" and "h//" do not.
  if (slash != std::string_view::npos && slash + 1 != afterScheme.size()) return refuse();
  for (unsigned char c : authority)
    if (c >= 0x80) return refuse();

  auto url = Url::Parse(origin);
  if (!url || url->scheme != "https" || url->Hostname().empty() || !IsHostText(url->host) || !url->userinfo.empty() ||
      url->hasQuery || url->hasFragment || !(url->path.empty() || url->path == "/"))
    return refuse();

  std::string host = ToLower(url->Hostname());
  // An IPv6 address gets its brackets back, or its colons would run into the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // The port is what follows the host name (and its closing bracket).
  std::string_view hostPort = url->host;
  size_t end = hostPort.rfind(']');
  // Starting at the bracket skips the colons inside an IPv6 address: in "[::1]:8443" the bracket
  // is at 4 and the colon found is at 5. A colon with nothing after it counts as no port.
  size_t colon = hostPort.find(':', end == std::string_view::npos ? 0 : end);
  std::string port;
  if (colon != std::string_view::npos && colon + 1 < hostPort.size()) {
    std::string_view digits = hostPort.substr(colon + 1);
    if (!AllDigits(digits)) return refuse();
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    // With leading zeros gone, five digits are enough for any port and keep std::stoul in range.
    // "00443" becomes 443 and is dropped as the default, "08443" becomes "8443", and "65536" is
    // refused below.
    if (digits.size() > 5) return refuse();
    unsigned value = unsigned(std::stoul(std::string(digits)));
    if (value > 65535) return refuse();
    if (value != 443) port = std::to_string(value);
  }
  return "https://" + host + (port.empty() ? "" : ":" + port);
}

// Works on bytes, so a multi-byte character becomes several escapes: C3 A9 gives "%C3%A9". The hex
// digits are upper case, which matters because verifyShareRidu compares exact text.
std::string encodeURIComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.!~*'()").find(char(c)) != std::string_view::npos;
    if (keep && c != 0) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> ShareViewerURL(std::string_view origin, std::string_view projectID, std::string_view slug) {
  RAVO_TRY(checkShareIdentity(projectID, slug));
  RAVO_ASSIGN_OR_RETURN(std::string base, normalizeShareViewerOrigin(origin));
  // The base never ends in a slash, so the path brings its own.
  return base + "/artifact/" + encodeURIComponent(projectID) + "/" + encodeURIComponent(slug);
}

ShareRidu verifyShareRidu(std::string_view projectID, std::string_view slug, std::string_view serverURL,
                          const std::optional<ShareRiduUnavailable>& serverRidu) {
  auto unavailable = [](const char* code) { return ShareRidu{{}, ShareRiduUnavailable{"unavailable", code}}; };
  // Tested first, so a bad identity is reported as such whatever the server sent.
  if (!checkShareIdentity(projectID, slug)) return unavailable(kShareIdentityInvalid);
  if (!serverURL.empty()) {
    if (auto url = Url::Parse(serverURL); url && !url->host.empty()) {
      auto canonical = ShareViewerURL(url->scheme + "://" + url->host, projectID, slug);
      // Any other spelling fails: an upper-case host, an explicit ":443" or a trailing query
      // differs from the rebuilt text and ends in the last return, even if `serverRidu` is set.
      if (canonical && *canonical == serverURL) return ShareRidu{std::string(serverURL), std::nullopt};
    }
  } else if (serverRidu && serverRidu->Status == "unavailable") {
    // Only these two codes are passed on; an unknown code or status falls through to the general
    // one.
    if (serverRidu->Code == kShareWebURLUnavailable) return unavailable(kShareWebURLUnavailable);
    if (serverRidu->Code == kShareIdentityInvalid) return unavailable(kShareIdentityInvalid);
  }
  return unavailable(kShareWebURLUnavailable);
}

Json EncodeShareRiduUnavailable(const ShareRiduUnavailable& ridu) {
  Json j = Json::object();
  j["status"] = ridu.Status;
  j["code"] = ridu.Code;
  return j;
}

Result<std::optional<ShareRiduUnavailable>> DecodeShareRiduUnavailable(const Json* value, std::string_view typeName) {
  // A null pointer and a JSON null both succeed with an empty optional, which callers can tell
  // from a decoding error.
  if (!value || value->is_null()) return std::optional<ShareRiduUnavailable>();
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(*value, typeName));
  ShareRiduUnavailable out;
  RAVO_TRY(r.String("status", out.Status));
  RAVO_TRY(r.String("code", out.Code));
  return std::optional<ShareRiduUnavailable>(std::move(out));
}

// verifyShareRidu sets exactly one of the two, so its results add one member; a default ShareRidu
// adds none.
void PutShareRidu(Json& out, const ShareRidu& ridu) {
  if (!ridu.URL.empty()) out["url"] = ridu.URL;
  if (ridu.Unavailable) out["ridu"] = EncodeShareRiduUnavailable(*ridu.Unavailable);
}

}  // namespace ravo::client
