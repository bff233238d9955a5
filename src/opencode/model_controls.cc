/*
 * Builds the configuration for two special kinds of run by taking what agent::ResolveRuntimeConfig
 * returns and adjusting it. One path overlays environment values that pass a strict identifier
 * check; the other sets a flag once the resolved gateway URL has passed compactionQAEndpoint. Both
 * return at the first error, so a caller gets a finished configuration or none.
 */
#include "opencode/model_controls.h"

#include <arpa/inet.h>

#include <array>

#include "core/env.h"
#include "core/text.h"
#include "core/url.h"

namespace ravo::opencode {
namespace {

// The platform's non-production gateways.
constexpr std::array<std::string_view, 2> kCompactionQAGatewayHosts = {"ridu.test.zuv.design",
                                                                       "ridu.feature-test.zuv.design"};

// Control characters and white space beyond ASCII, by their UTF-8 encoding
// (U+0080..U+009F, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool HasUnicodeSpaceOrControl(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (b(0) == 0xc2 && b(1) >= 0x80 && b(1) <= 0xa0) return true;
    // The two-byte test above still works on the last pair of bytes; the tests below read a third
    // byte and must be skipped there to stay inside the view.
    if (i + 2 >= s.size()) continue;
    if (b(0) == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return true;
    if (b(0) == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) return true;
    if (b(0) == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return true;
    if (b(0) == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return true;
  }
  return false;
}

// Non-empty, without white space or control characters: the value lands in
// a JSON configuration and a directory key, where it must read as one token.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || HasUnicodeSpaceOrControl(s)) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

Status readModelControl(const char* name, std::string& out) {
  auto env = Environment::Current();
  // An unset variable leaves `out` as the ordinary configuration set it. One that is set but blank
  // trims to the empty string and is an error, not a fallback.
  if (!env->Has(name)) return {};
  std::string value = Trim(env->Get(name));
  if (!IsIdentifier(value))
    return Failf("{} must be a non-empty identifier without whitespace or control characters", name);
  out = value;
  return {};
}

bool IsLoopbackHost(const std::string& host) {
  if (ToLower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string PortOf(const Url& url) {
  std::string host = url.host;
  auto bracket = host.rfind(']');
  auto colon = host.rfind(':');
  // A colon before the closing bracket belongs to an IPv6 address: "[::1]" has no port, while
  // "[::1]:8080" gives "8080".
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return "";
  return host.substr(colon + 1);
}

}  // namespace

Result<agent::RuntimeConfig> ResolveEvaluationRuntimeConfig() {
  RAVO_ASSIGN_OR_RETURN(agent::RuntimeConfig cfg, agent::ResolveRuntimeConfig());
  RAVO_TRY(readModelControl("RAVO_MODEL_PROVIDER_ID", cfg.ModelProviderID));
  RAVO_TRY(readModelControl("RAVO_MODEL_REASONING_EFFORT", cfg.ModelReasoningEffort));
  return cfg;
}

Result<agent::RuntimeConfig> ResolveCompactionQARuntimeConfig() {
  RAVO_ASSIGN_OR_RETURN(agent::RuntimeConfig cfg, agent::ResolveRuntimeConfig());
  if (!compactionQAEndpoint(cfg.RiduURL)) return Fail("compaction QA requires a test or loopback Ridu endpoint");
  cfg.CompactionQA = true;
  return cfg;
}

bool compactionQAEndpoint(std::string_view rawURL) {
  auto url = Url::Parse(rawURL);
  if (!url || !url->userinfo.empty() || url->hasQuery || url->hasFragment || url->host.empty()) return false;
  std::string host = ToLower(url->Hostname());
  std::string port = PortOf(*url);
  // A listed host needs https on the default port. With port 8443 it falls through to the loopback
  // test and is refused, whereas loopback hosts may use http and any port.
  if (url->scheme == "https" && (port.empty() || port == "443"))
    for (std::string_view allowed : kCompactionQAGatewayHosts)
      if (host == allowed) return true;
  return (url->scheme == "http" || url->scheme == "https") && IsLoopbackHost(host);
}

}  // namespace ravo::opencode
