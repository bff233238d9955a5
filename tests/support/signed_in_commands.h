// Command tests over a signed-in "local" profile whose platform is a
// recording transport: the root command is built and run for one group.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/root.h"
#include "config/config.h"
#include "support/error_matchers.h"
#include "support/recording_transport.h"
#include "support/test_deps.h"
#include "support/test_env.h"

namespace ravo::testing {

struct SignedInCommands {
  StateDir state;
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  TestDeps t;
  std::string group;

  // Without `signedIn` nothing is stored, so every command stops at loading the profile.
  SignedInCommands(std::string groupName, const std::string& apiURL, bool signedIn = true)
      : group(std::move(groupName)) {
    if (signedIn) {
      config::Profile p;
      p.controlKey = "ck-secret";
      p.runtimeKey = "rk-secret";
      p.apiUrl = apiURL;
      p.user = config::User{.id = "u-1", .email = "ada@example.com"};
      EXPECT_THAT(config::SaveProfile("local", p), IsOk());
    }
    t.deps.NewClient = [transport = transport](const std::string& url) { return client::Client::New(url, transport); };
  }
  // Runs `ravo <group> args…`.
  Status Run(std::vector<std::string> args) {
    args.insert(args.begin(), group);
    auto root = commands::NewRootCommand(t.deps);
    return commands::ExecuteCommand(*root, Context::Background(), std::move(args));
  }
};

}  // namespace ravo::testing
