/*
 * Splits a URL into its raw parts, joins them again, and converts query strings to and from lists
 * of values by key. Parsing peels pieces off the text in a fixed order: fragment, scheme, query,
 * authority, and what is left is the path. The parts stay escaped in Url; decoding happens only in
 * the query functions, whose two entry points share DecodeQueryPairs and differ in whether a
 * malformed pair fails the call. Url is plain data, so a caller may change a field and call String
 * again.
 */
#include "core/url.h"

#include <optional>

#include "core/text.h"

namespace ravo {
namespace {

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: "%4" fails here, while "%41" goes on to the digit
    // test.
    if (i + 2 >= s.size()) return false;
    if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) || !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
}

}  // namespace

Result<Url> Url::Parse(std::string_view raw) {
  auto fail = [&](std::string_view why) { return Failf("parse {}: {}", Quote(raw), why); };
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");

  Url u;
  std::string_view rest = raw;
  // The fragment is cut off first, so a "?" or ":" behind the "#" is not taken for a query or a
  // scheme.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.hasFragment = true;
    if (!ValidEscapes(u.fragment)) return fail("invalid URL escape");
    rest = rest.substr(0, hash);
  }

  // Scheme: letters first, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or sign cannot open a scheme, so "1a:b" is left whole and becomes a path.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }

  // With a scheme and no slash the remainder is not split further: "localhost:8080" yields scheme
  // "localhost", opaque "8080" and an empty host.
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.starts_with("//") && !(u.scheme.empty() && rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" divides, so "a@b@h" has userinfo "a@b" and host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    // From here hostPart is narrowed to what follows the host, colon included: ":80" for both
    // "h:80" and "[::1]:80". Colons inside brackets belong to the address. A bare trailing ":"
    // passes, as it has no digits to check.
    std::string_view hostPart = authority;
    if (hostPart.starts_with("[")) {
      auto close = hostPart.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      hostPart = hostPart.substr(close + 1);
    } else if (auto colon = hostPart.rfind(':'); colon != std::string_view::npos) {
      hostPart = hostPart.substr(colon);
    } else {
      hostPart = {};
    }
    if (!hostPart.empty()) {
      if (hostPart[0] != ':') return fail("invalid port after host");
      for (char c : hostPart.substr(1))
        if (c < '0' || c > '9') return fail(fmt::format("invalid port {} after host", Quote(hostPart)));
    }
    if (!ValidEscapes(authority)) return fail("invalid URL escape");
    u.host = std::string(authority);
  }
  if (!ValidEscapes(rest)) return fail("invalid URL escape");
  u.path = std::string(rest);
  return u;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!host.empty() || !userinfo.empty() || scheme == "http" || scheme == "https") {
      out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += host;
    }
    // Keeps a path set without its leading slash from running into the host name.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    out += path;
  }
  if (hasQuery) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (h.starts_with("[")) {
    auto close = h.find(']');
    return std::string(h.substr(1, close - 1));
  }
  if (auto colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

namespace {

// Decodes every pair into `values`; returns the first malformed escape.
std::optional<Error> DecodeQueryPairs(std::string_view rawQuery, QueryValues& values) {
  std::optional<Error> first;
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" divides, so "a=b=c" is key "a" with value "b=c"; a pair without "=" gets
    // an empty value.
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      if (!first) first = !key ? key.error() : value.error();
      // Decoding goes on after an error, which is what lets ParseQueryKeepingValid return the
      // pairs that follow it.
      continue;
    }
    values[*key].push_back(*value);
  }
  return first;
}

}  // namespace

Result<QueryValues> ParseQuery(std::string_view rawQuery) {
  QueryValues values;
  if (auto err = DecodeQueryPairs(rawQuery, values)) return Unexpected(*err);
  return values;
}

QueryValues ParseQueryKeepingValid(std::string_view rawQuery) {
  QueryValues values;
  (void)DecodeQueryPairs(rawQuery, values);
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    // A key whose list is empty writes nothing, so it does not survive a round trip.
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(v);
    }
  }
  return out;
}

}  // namespace ravo
