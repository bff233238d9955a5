#include "commands/dependencies.h"

#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "agent/acp_bridge.h"
#include "agent/acp_stdio.h"
#include "core/files.h"
#include "core/http_redirect.h"
#include "core/http_transport.h"
#include "core/url.h"

namespace ravo::commands {

Status defaultOpenBrowser(ProcessRunner& processes, const std::string& url) {
  // The system opener also launches files and programs: only an absolute
  // web address is handed to it, and as an argument that cannot be an option.
  auto parsed = Url::Parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
    return Wrapped("open browser", Error("refusing to open a URL that is not an absolute http(s) URL"));
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  if (auto s = processes.StartDetached({.argv = {opener, url}}); !s) return Wrapped("open browser", s.error());
  return {};
}

Dependencies DefaultDependencies() {
  Dependencies deps;
  deps.Stdin = std::make_shared<FdReader>(0);
  deps.Stdout = &std::cout;
  deps.Stderr = &std::cerr;
  deps.AnalyticsHTTPClient = std::make_shared<RedirectingClient>(
      CurlTransport::OnDefaultPool(), ClientOptions{.timeout = std::chrono::milliseconds(1500)});
  deps.Version = kVersion;
  deps.Hostname = []() -> Result<std::string> {
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0) return Unexpected(SysError("gethostname", "", errno));
    return std::string(buf);
  };
  deps.Processes = NewPosixProcessRunner();
  deps.OpenBrowser = [processes = deps.Processes](const std::string& url) {
    return defaultOpenBrowser(*processes, url);
  };
  deps.NewClient = [](const std::string& baseURL) { return client::Client::New(baseURL); };
  deps.NewMediaClient = [](const std::string& baseURL) { return client::Client::NewMedia(baseURL); };
  deps.Sleep = [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.WaitFor(d); };
  deps.Now = [] { return std::chrono::system_clock::now(); };
  deps.RunAgentBridge = [](const Context& ctx, const agent::RuntimeConfig& config,
                           agent::OpenCodeRuntimeOptions options) -> Status {
    // The protocol channel goes straight to descriptor 1, one write per
    // line, with no stream buffer that could split or hold a line.
    std::cout.flush();
    // A host that stops reading must show up as a failed write, which ends
    // the run in order (its OpenCode server stopped, its files removed),
    // not as a signal that kills us on the spot and leaves the server
    // running. Children get the default action back (core/process.cc).
    ::signal(SIGPIPE, SIG_IGN);
    options.Stdout = std::make_shared<agent::FdLineSink>(STDOUT_FILENO);
    return agent::RunOpenCodeAgent(ctx, config, std::move(options));
  };
  return deps;
}

}  // namespace ravo::commands
