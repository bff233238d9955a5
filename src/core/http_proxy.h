// Proxy selection from the environment snapshot, with the rules of Go's
// ProxyFromEnvironment: HTTPS_PROXY (or https_proxy) for https requests,
// HTTP_PROXY (or http_proxy) for http, NO_PROXY (or no_proxy) exempts hosts,
// and the local machine is never reached through a proxy.
#pragma once

#include <string>

#include "core/env.h"
#include "core/error.h"
#include "core/url.h"

namespace ravo {

struct ProxyConfig {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  // Running as a CGI program (REQUEST_METHOD set): HTTP_PROXY may come from
  // a request header there, so it is refused.
  bool cgi = false;

  static ProxyConfig FromEnvironment(const Environment& env);
};

// The proxy URL for a request to `target`; empty for a direct connection.
Result<std::string> ProxyForURL(const ProxyConfig& config, const Url& target);

}  // namespace ravo
