/*
 * Decides whether a request goes through a proxy and which one. ProxyConfig takes its values from
 * the environment, and ProxyForURL picks one by the target's scheme, then lets loopback targets
 * and NO_PROXY matches go direct before the proxy value is parsed. An empty string means a direct
 * connection at each of these steps, while an error stops the request's proxy choice. Addresses of
 * both families are compared as 16 bytes, and host names are matched as text without being
 * resolved.
 */
#include "core/http_proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "core/text.h"

namespace ravo {
namespace {

std::string FirstSet(const Environment& env, const char* upper, const char* lower) {
  std::string v = env.Get(upper);
  // A variable that is set but empty counts as unset, so the lower-case name is tried.
  return v.empty() ? env.Get(lower) : v;
}

// An address as 16 bytes, IPv4 in its IPv4-mapped form, so both families
// compare alike.
using Address = std::array<unsigned char, 16>;

std::optional<Address> ParseAddress(const std::string& text) {
  Address a{};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(&a[12], &v4, 4);
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

bool IsMappedV4(const Address& a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), prefix, 12) == 0;
}

bool IsLoopback(const Address& a) {
  if (IsMappedV4(a)) return a[12] == 127;
  static const Address v6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a == v6Loopback;
}

// Compares the first `bits` bits a byte at a time. With 116 bits, 14 bytes must match in full and
// the next is masked with 0xf0.
bool PrefixMatches(const Address& a, const Address& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// "host:port" split as Go's net.SplitHostPort does for the forms that
// matter here; false when there is no port.
bool SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (s.starts_with("[")) {
    auto close = s.find("]:");
    if (close == std::string_view::npos) return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return true;
  }
  auto colon = s.find(':');
  // More than one colon means a bare IPv6 address such as "::1", not a host with a port.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  host = std::string(s.substr(0, colon));
  port = std::string(s.substr(colon + 1));
  return true;
}

// Whether NO_PROXY exempts `host` (lower case, no brackets) on `port`.
bool Exempt(std::string_view noProxy, const std::string& host, const std::string& port) {
  // Empty when the host is a name; address and CIDR entries then never match it.
  auto ip = ParseAddress(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = ToLower(Trim(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseAddress(entry.substr(0, slash));
      std::string bitsText = entry.substr(slash + 1);
      if (net && !bitsText.empty() && bitsText.size() <= 3 &&
          bitsText.find_first_not_of("0123456789") == std::string::npos) {
        int bits = std::stoi(bitsText);
        bool v4 = IsMappedV4(*net) && entry.find(':') == std::string::npos;
        if (v4) bits += 96;
        if (bits <= 128 && ip && PrefixMatches(*ip, *net, bits)) return true;
        // A valid network that did not match is finished here. A malformed one, or a length over
        // 128, falls through and is tried as a host.
        if (bits <= 128) continue;
      }
    }
    std::string entryHost = entry, entryPort;
    if (std::string h, p; SplitHostPort(entry, h, p)) {
      // A port with no host, like ":8080", exempts nothing.
      if (h.empty()) continue;
      entryHost = h;
      entryPort = p;
    }
    // An address entry needs an equal address, and an equal port if it names one; it is not tried
    // as a domain suffix.
    if (auto entryIP = ParseAddress(entryHost)) {
      if (ip && *ip == *entryIP && (entryPort.empty() || entryPort == port)) return true;
      continue;
    }
    // "example.com" matches itself and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    // The leading dot makes the suffix test stop at a label: "example.com" becomes ".example.com",
    // which matches "api.example.com" but not "notexample.com".
    bool matchesItself = !entryHost.starts_with(".");
    if (matchesItself) entryHost.insert(0, ".");
    if (host.ends_with(entryHost) || (matchesItself && host == std::string_view(entryHost).substr(1)))
      if (entryPort.empty() || entryPort == port) return true;
  }
  return false;
}

// A proxy value as a URL; a bare "host:port" means an http proxy. A value
// that does not parse at all is ignored, as Go ignores it.
Result<std::string> ParseProxy(const std::string& value) {
  auto url = Url::Parse(value);
  if (!url || url->scheme.empty() || url->host.empty()) {
    url = Url::Parse("http://" + value);
    if (!url || url->host.empty()) return std::string();
  }
  const std::string& s = url->scheme;
  if (s != "http" && s != "https" && s != "socks5" && s != "socks5h")
    return Failf("invalid proxy address {}: unsupported scheme {}", Quote(value), Quote(s));
  return url->String();
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment(const Environment& env) {
  return {
      .httpProxy = FirstSet(env, "HTTP_PROXY", "http_proxy"),
      .httpsProxy = FirstSet(env, "HTTPS_PROXY", "https_proxy"),
      .noProxy = FirstSet(env, "NO_PROXY", "no_proxy"),
      .cgi = !env.Get("REQUEST_METHOD").empty(),
  };
}

Result<std::string> ProxyForURL(const ProxyConfig& config, const Url& target) {
  std::string proxy;
  if (target.scheme == "https") {
    proxy = config.httpsProxy;
  } else if (target.scheme == "http") {
    // The CGI refusal comes before the loopback and NO_PROXY checks, so it applies to exempt http
    // targets too.
    proxy = config.httpProxy;
    if (!proxy.empty() && config.cgi)
      return Fail("refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
  }
  if (proxy.empty()) return std::string();

  std::string host = ToLower(target.Hostname());
  if (host.empty()) return std::string();
  std::string port;
  // The search starts after a closing bracket, so colons inside an IPv6 address are not taken for
  // a port. Without a bracket, npos + 1 wraps to 0 and the whole host is searched.
  if (target.host.back() != ']' && target.host.find(':', target.host.find(']') + 1) != std::string::npos)
    port = target.host.substr(target.host.rfind(':') + 1);
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  // Checked by name, since ParseAddress does not resolve "localhost".
  if (host == "localhost") return std::string();
  if (auto ip = ParseAddress(host); ip && IsLoopback(*ip)) return std::string();
  if (Exempt(config.noProxy, host, port)) return std::string();
  return ParseProxy(proxy);
}

}  // namespace ravo
