#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "core/files.h"
#include "support/test_env.h"

namespace ravo::config {
namespace {

using ravo::testing::ScopedEnv;
using ravo::testing::StateDir;

Profile SignedIn(const std::string& key, const std::string& keyId = "ck-1", const std::string& apiUrl = "https://api.example") {
  Profile p;
  p.controlKey = key;
  p.controlKeyId = keyId;
  p.runtimeKey = "rk-" + key;
  p.apiUrl = apiUrl;
  p.user = User{.id = "u-1", .email = "ada@example.com"};
  return p;
}

void WriteConfig(const StateDir& state, const std::string& body, mode_t mode = 0600) {
  std::ofstream(state.config()) << body;
  chmod(state.config().c_str(), mode);
}

TEST(DirPath, FollowsZuvHome) {
  ScopedEnv env{{"HOME", "/home/ada"}};
  struct Case {
    const char* zuvHome;
    std::string want;
  } cases[] = {
      {nullptr, "/home/ada/.zuv"}, {"   ", "/home/ada/.zuv"},     {"~", "/home/ada"},
      {"~/state", "/home/ada/state"}, {" /srv/zuv ", "/srv/zuv"}, {"rel/dir", "rel/dir"},
      {"~other", "~other"},
  };
  for (const auto& c : cases) {
    env.Set("ZUV_HOME", c.zuvHome);
    EXPECT_EQ(*DirPath(), c.want) << (c.zuvHome ? c.zuvHome : "(unset)");
  }
}

TEST(ActiveProfileName, DefaultsToProdAndRejectsUnknownNames) {
  ScopedEnv env{{"RAVO_PROFILE", nullptr}};
  EXPECT_EQ(*ActiveProfileName(), "prod");
  env.Set("RAVO_PROFILE", " local ");
  EXPECT_EQ(*ActiveProfileName(), "local");
  env.Set("RAVO_PROFILE", " staging ");
  EXPECT_EQ(ActiveProfileName().error().Message(),
            "RAVO_PROFILE=\"staging\" is invalid; expected one of: feature-test, local, prod, test");
}

TEST(Load, MissingFileIsEmptyAndBadFilesAreRefused) {
  StateDir state;
  auto empty = Load();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->profiles.empty());

  WriteConfig(state, R"({"profiles":{}})", 0640);
  EXPECT_EQ(Load().error().Message(),
            "config file " + state.config() + " permissions must be 0600 or stricter");
  chmod(state.config().c_str(), 0400);
  EXPECT_TRUE(Load());

  WriteConfig(state, R"({"profiles":{"local":{"controlKey":)");
  EXPECT_EQ(Load().error().Message(), "parse config JSON: unexpected end of JSON input");
  WriteConfig(state, R"({"profiles":{"local":{"controlKey":42}}})");
  EXPECT_EQ(Load().error().Message(),
            "parse config JSON: json: cannot unmarshal number into field Profile.controlKey of type string");
}

TEST(SaveProfile, WritesTheDocumentedFileFormatAtomically) {
  StateDir state;
  Profile p = SignedIn("ck");
  p.registrationInvite = RegistrationInvite{"u-1", "dev-1"};
  p.user->image = "";
  auto previous = std::make_shared<const Profile>(SignedIn("old"));
  p.pendingLogin = PendingLogin{"dev-1", "secret", *ParseRFC3339("2026-12-14T05:10:00.500Z"), previous};
  ASSERT_TRUE(SaveProfile("local", p));
  ASSERT_TRUE(QueuePendingRevocation({"https://api.example", "u-0", "ck-0", "k0"}));
  std::string want = R"({
  "pendingRevocations": [
    {
      "apiUrl": "https://api.example",
      "appUserId": "u-0",
      "controlKeyId": "ck-0",
      "controlKey": "k0"
    }
  ],
  "profiles": {
    "local": {
      "registrationInvite": {
        "accountId": "u-1",
        "deviceAuthorizationId": "dev-1"
      },
      "pendingLogin": {
        "deviceId": "dev-1",
        "deviceSecret": "secret",
        "expiresAt": "2026-12-14T05:10:00.5Z",
        "previous": {
          "controlKeyId": "ck-1",
          "controlKey": "old",
          "runtimeKey": "rk-old",
          "apiUrl": "https://api.example",
          "user": {
            "id": "u-1",
            "email": "ada@example.com"
          }
        }
      },
      "controlKeyId": "ck-1",
      "controlKey": "ck",
      "runtimeKey": "rk-ck",
      "apiUrl": "https://api.example",
      "user": {
        "id": "u-1",
        "email": "ada@example.com",
        "image": ""
      }
    }
  }
}
)";
  EXPECT_EQ(*ReadFile(state.config()), want);
  struct stat st;
  stat(state.config().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stat(state.path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (auto& e : std::filesystem::directory_iterator(state.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("config-")) << e.path();

  // What was written reads back the same.
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(EncodeJSONIndented(EncodeFile(*loaded)) + "\n", want);
}

TEST(SaveProfile, ValidatesBeforeWriting) {
  StateDir state;
  struct Case {
    std::function<void(Profile&)> edit;
    std::string want;
  } cases[] = {
      {[](Profile& p) { p.controlKey = " "; }, "control key is required"},
      {[](Profile& p) { p.runtimeKey = ""; }, "runtime key is required"},
      {[](Profile& p) { p.user.reset(); }, "user is required"},
      {[](Profile& p) { p.user->id = ""; }, "user.id is required"},
      {[](Profile& p) { p.user->email = "\t"; }, "user.email is required"},
      {[](Profile& p) { p.apiUrl = "api.example.com"; }, "api URL: is invalid"},
      {[](Profile& p) { p.riduUrl = "http://x:y"; }, "ridu URL: is invalid: parse \"http://x:y\": invalid port \":y\" after host"},
  };
  for (const auto& c : cases) {
    Profile p = SignedIn("ck");
    c.edit(p);
    auto s = SaveProfile("local", p);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(state.config()));
}

TEST(ResolveProfile, LayersBuiltinStoredAndEnvironmentEndpoints) {
  StateDir state;
  File file;
  file.profiles["local"].apiUrl = "   ";
  auto r = ResolveProfile("local", file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->APIURL, "http://localhost:18080");  // a blank stored value does not override
  EXPECT_EQ(r->RiduURL, "http://localhost:18081");

  file.profiles["local"].apiUrl = "https://stored.example";
  EXPECT_EQ(ResolveProfile("local", file)->APIURL, "https://stored.example");
  state.env().Set("RAVO_API_URL", " https://env.example ");
  EXPECT_EQ(ResolveProfile("local", file)->APIURL, "https://env.example");

  state.env().Set("RAVO_API_URL", "api.example.com");
  EXPECT_EQ(ResolveProfile("local", file).error().Message(), "profile \"local\" api URL: is invalid");
  state.env().Set("RAVO_API_URL", nullptr);
  state.env().Set("RAVO_RIDU_URL", "::");
  EXPECT_EQ(ResolveProfile("local", file).error().Message(),
            "profile \"local\" link URL: is invalid: parse \"::\": missing protocol scheme");
  EXPECT_EQ(ResolveRiduURL("local", file).error().Message(),
            "profile \"local\" link URL: is invalid: parse \"::\": missing protocol scheme");
  EXPECT_EQ(ResolveProfile("staging", file).error().Message(), "unknown profile \"staging\"");
}

TEST(ProfileMutations, ProtectNewerSignIns) {
  StateDir state;
  ASSERT_TRUE(SaveProfile("local", SignedIn("new")));

  // Another sign-in replaced the key: restoring the older attempt changes nothing.
  ASSERT_TRUE(RestoreProfile("local", "stale", nullptr));
  EXPECT_EQ(Load()->profiles.at("local").controlKey, "new");
  EXPECT_EQ(CompleteProfileLogin("local", "stale").error().Message(), "login attempt replaced");

  auto previous = std::make_shared<const Profile>(SignedIn("old", "ck-0"));
  ASSERT_TRUE(RestoreProfile("local", "new", previous));
  EXPECT_EQ(Load()->profiles.at("local").controlKey, "old");
  ASSERT_TRUE(RestoreProfile("local", "old", nullptr));
  EXPECT_EQ(Load()->profiles.count("local"), 0u);
}

TEST(ProfileMutations, RevocationQueueHasNoDuplicates) {
  StateDir state;
  PendingRevocation r{"https://api.example", "u-1", "ck-1", "k"};
  ASSERT_TRUE(QueuePendingRevocation(r));
  ASSERT_TRUE(QueuePendingRevocation(r));
  ASSERT_TRUE(QueuePendingRevocation({"https://api.example", "u-1", "ck-2", "k2"}));
  EXPECT_EQ(Load()->pendingRevocations.size(), 2u);
  ASSERT_TRUE(RemovePendingRevocation("ck-1"));
  auto left = Load()->pendingRevocations;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].controlKeyId, "ck-2");
}

TEST(QueueProfileLogout, ClearsCredentialsAndQueuesRevocableOnes) {
  StateDir state;
  Profile p = SignedIn("k1");
  p.registrationInvite = RegistrationInvite{"u-1", "dev"};
  p.riduUrl = "https://ridu.example";
  ASSERT_TRUE(SaveProfile("local", p));

  EXPECT_EQ(QueueProfileLogout("local", "u-2", "ck-1").error().Message(), "logout target changed");
  EXPECT_EQ(QueueProfileLogout("local", "u-1", "ck-9").error().Message(), "logout target changed");
  EXPECT_EQ(Load()->profiles.at("local").controlKey, "k1");

  auto queued = QueueProfileLogout("local", "u-1", "ck-1");
  ASSERT_TRUE(queued);
  EXPECT_TRUE(*queued);
  auto file = *Load();
  const Profile& after = file.profiles.at("local");
  EXPECT_TRUE(after.controlKey.empty() && after.controlKeyId.empty() && after.runtimeKey.empty() && !after.user);
  EXPECT_EQ(after.apiUrl, "https://api.example");
  EXPECT_EQ(after.riduUrl, "https://ridu.example");
  EXPECT_TRUE(after.registrationInvite);
  ASSERT_EQ(file.pendingRevocations.size(), 1u);
  EXPECT_EQ(file.pendingRevocations[0].controlKey, "k1");

  // Signed out already: nothing to do.
  auto again = QueueProfileLogout("local", "", "");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // A credential without identity is only cleared locally.
  ASSERT_TRUE(SaveProfile("local", SignedIn("legacy", "")));
  auto legacy = QueueProfileLogout("local", "u-1", "");
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(*legacy);
  EXPECT_EQ(Load()->pendingRevocations.size(), 1u);
}

}  // namespace
}  // namespace ravo::config
