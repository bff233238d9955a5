/*
 * Exercises the configuration store through its public functions, checking return values, exact
 * error messages and the JSON left on disk. Tests that touch the disk create a StateDir, plant or
 * save a config file there, run one or more mutations, and call Load again to see the result. Path
 * and endpoint tests drive the same code through environment variables instead. The later tests
 * cover what must hold when sign-ins, logouts and revocations overlap: a mutation acts on the
 * current file contents, and a credential that loses its place in a profile ends up queued for
 * revocation.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "config/config.h"
#include "core/files.h"
#include "support/test_env.h"

namespace ravo::config {
namespace {

using ravo::testing::ScopedEnv;
using ravo::testing::StateDir;

// Builds a profile with every field SaveProfile insists on, so a test can break or vary one thing
// at a time. The runtime key follows from the control key: "ck" gives "rk-ck". Two calls without a
// keyId share "ck-1", so tests that tell credentials apart by id must pass their own.
Profile SignedIn(const std::string& key, const std::string& keyId = "ck-1", const std::string& apiUrl = "https://api.example") {
  Profile p;
  p.controlKey = key;
  p.controlKeyId = keyId;
  p.runtimeKey = "rk-" + key;
  p.apiUrl = apiUrl;
  p.user = User{.id = "u-1", .email = "ada@example.com"};
  return p;
}

// Bypasses SaveProfile, so it can store contents that validation would refuse. The temporary
// stream is closed at the end of its statement, before chmod runs. The explicit mode matters
// because Load refuses anything looser than 0600, whatever the umask produced.
void WriteConfig(const StateDir& state, const std::string& body, mode_t mode = 0600) {
  std::ofstream(state.config()) << body;
  chmod(state.config().c_str(), mode);
}

// Surrounding blanks are trimmed and a blank value counts as unset, falling back to .zuv under
// HOME. A tilde expands when it stands alone or is followed by a slash; "~other" stays literal and
// a relative path stays relative.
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
    // A null zuvHome stands for an unset variable, and streaming a null char pointer must be
    // avoided, hence the substitute text.
    EXPECT_EQ(*DirPath(), c.want) << (c.zuvHome ? c.zuvHome : "(unset)");
  }
}

// The value is trimmed before it is looked up, so " local " is accepted and the error for "
// staging " quotes the name without its blanks.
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
  // A missing file is the normal first-run state: Load succeeds with no profiles, which lets
  // mutations start from nothing.
  auto empty = Load();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->profiles.empty());

  // The JSON is valid, so the group read bit in 0640 is the sole reason for refusal.
  WriteConfig(state, R"({"profiles":{}})", 0640);
  EXPECT_EQ(Load().error().Message(),
            "config file " + state.config() + " permissions must be 0600 or stricter");
  // 0400 grants less than 0600, so it passes: the check looks for excess permission bits, not for
  // an exact mode.
  chmod(state.config().c_str(), 0400);
  EXPECT_TRUE(Load());

  WriteConfig(state, R"({"profiles":{"local":{"controlKey":)");
  EXPECT_EQ(Load().error().Message(), "parse config JSON: unexpected end of JSON input");
  WriteConfig(state, R"({"profiles":{"local":{"controlKey":42}}})");
  EXPECT_EQ(Load().error().Message(),
            "parse config JSON: json: cannot unmarshal number into field Profile.controlKey of type string");
}

// A profile whose pendingLogin.previous chain is `depth` profiles long.
std::string PreviousChain(int depth) {
  // Each step of the first loop opens two objects, a profile and its pendingLogin, which the
  // second loop closes with "}}". The last "}}" closes the profiles map and the document. Depth 1
  // gives one outer profile whose previous is the innermost one.
  std::string text = R"({"profiles":{"local":)";
  for (int i = 0; i < depth; ++i) text += R"({"controlKey":"k","pendingLogin":{"deviceId":"d","previous":)";
  text += R"({"controlKey":"k"})";
  for (int i = 0; i < depth; ++i) text += "}}";
  return text + "}}";
}

// Each case plants something at the config path that could hang, exhaust or mislead a plain read,
// and expects a specific error. A device or a FIFO without a writer must be turned down by file
// type, since reading from it might never finish.
TEST(Load, RefusesFilesThatAreNotWhatTheySeem) {
  StateDir state;
  const std::string path = state.config();
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string want;
  } cases[] = {
      {"link to a device", [&] { symlink("/dev/zero", path.c_str()); },
       "read config: " + path + " is not a regular file"},
      {"FIFO without a writer", [&] { mkfifo(path.c_str(), 0600); },
       "read config: " + path + " is not a regular file"},
      {"directory", [&] { mkdir(path.c_str(), 0700); }, "read config: read " + path + ": is a directory"},
      {"over the size cap", [&] {
         // The small write creates the file with mode 0600, so the permission check passes. Then
         // truncate extends it to one byte past the cap: 16 << 20 is 16777216.
         WriteConfig(state, "{}");
         truncate(path.c_str(), (16 << 20) + 1);
       },
       "read config: " + path + " is larger than 16777216 bytes"},
      {"loosened mode is checked before reading", [&] { WriteConfig(state, std::string(1000, '['), 0644); },
       "config file " + path + " permissions must be 0600 or stricter"},
      {"document followed by NUL and garbage", [&] { WriteConfig(state, std::string(R"({"profiles":{}})") + '\0' + "junk"); },
       "parse config JSON: invalid JSON at offset 16"},
      {"document followed by text", [&] { WriteConfig(state, R"({"profiles":{}} {})"); },
       "parse config JSON: invalid JSON at offset 17"},
      {"a megabyte of brackets", [&] { WriteConfig(state, std::string(1 << 20, '[')); },
       "parse config JSON: invalid JSON at offset 10001: exceeded max depth"},
      {"endless previous chain", [&] { WriteConfig(state, PreviousChain(3000)); },
       "parse config JSON: pendingLogin.previous is nested more than 16 levels deep"},
  };
  // Offsets in the messages count from 1. The text {"profiles":{}} is 15 bytes long, so a NUL
  // right after it is reported at 16, and a second document after one blank at 17. The 3000-link
  // chain nests about 6000 objects, which stays under the parser's own limit of 10000 and so
  // reaches the separate limit on previous.
  for (const auto& c : cases) {
    // Must run before each plant: symlink, mkfifo and mkdir fail on an existing path, and writing
    // through the earlier device link or FIFO would not create a regular file. The link itself is
    // removed, not its target.
    std::filesystem::remove_all(path);
    c.plant();
    auto loaded = Load();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().Message(), c.want) << c.name;
  }

  // What a real sign-in writes stays well inside the bound, and a link to a
  // real file is still followed.
  std::filesystem::remove_all(path);
  // Sixteen links is the largest accepted depth, the boundary of "more than 16".
  WriteConfig(state, PreviousChain(16));
  EXPECT_TRUE(Load());
  std::string elsewhere = state.path() + "/elsewhere.json";
  // Renaming keeps the 0600 mode, so the file behind the link still meets the permission rule.
  std::filesystem::rename(path, elsewhere);
  symlink(elsewhere.c_str(), path.c_str());
  EXPECT_TRUE(Load());
}

// Pins the file format byte for byte, including key order, two-space indentation and the final
// newline. Changing the order or the omission of fields in the encoder breaks this test.
TEST(SaveProfile, WritesTheDocumentedFileFormatAtomically) {
  StateDir state;
  Profile p = SignedIn("ck");
  p.registrationInvite = RegistrationInvite{"u-1", "dev-1"};
  // An image that is set but empty is written as "", while the previous profile's unset image is
  // left out. The two states must stay distinct.
  p.user->image = "";
  auto previous = std::make_shared<const Profile>(SignedIn("old"));
  // The fraction .500 is written back as .5, because trailing zeros are dropped.
  p.pendingLogin = PendingLogin{"dev-1", "secret", *ParseRFC3339("2026-12-14T05:10:00.500Z"), previous};
  ASSERT_TRUE(SaveProfile("local", p));
  // This second write must carry over the profile saved just before it; the expected text holds
  // both.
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
  // The mask removes the file type bits from st_mode, leaving the permissions to compare. The file
  // needs 0600 or Load would refuse it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stat(state.path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A finished save leaves no temporary "config-" file behind; config.json itself does not match
  // that prefix.
  for (auto& e : std::filesystem::directory_iterator(state.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("config-")) << e.path();

  // What was written reads back the same.
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  // EncodeJSONIndented does not add the final newline, so it is appended here before comparing
  // with the file text.
  EXPECT_EQ(EncodeJSONIndented(EncodeFile(*loaded)) + "\n", want);
}

// Each case spoils one field of a fresh valid profile, so the message can be traced to that field.
// Blank text such as " " or a tab counts as missing.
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
  // No case may have created the file: validation has to finish before anything is written.
  EXPECT_FALSE(std::filesystem::exists(state.config()));
}

// Endpoints are layered: the built-in value gives way to a stored one, and that to the
// environment. Blank stored values are skipped, and the chosen URL is validated after trimming.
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
  // The bad API URL has to be cleared first, or its error would be reported instead of the one for
  // the link URL.
  state.env().Set("RAVO_API_URL", nullptr);
  state.env().Set("RAVO_RIDU_URL", "::");
  EXPECT_EQ(ResolveProfile("local", file).error().Message(),
            "profile \"local\" link URL: is invalid: parse \"::\": missing protocol scheme");
  EXPECT_EQ(ResolveRiduURL("local", file).error().Message(),
            "profile \"local\" link URL: is invalid: parse \"::\": missing protocol scheme");
  // RAVO_RIDU_URL is still invalid here, so this also shows that an unknown name is reported ahead
  // of a bad endpoint.
  EXPECT_EQ(ResolveProfile("staging", file).error().Message(), "unknown profile \"staging\"");
}

// RestoreProfile and CompleteProfileLogin take the control key their caller believes is stored,
// and act when it matches. On a mismatch RestoreProfile succeeds without a change, while
// CompleteProfileLogin returns an error.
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
  // A matching key with no previous profile erases the entry altogether instead of leaving an
  // empty one.
  ASSERT_TRUE(RestoreProfile("local", "old", nullptr));
  EXPECT_EQ(Load()->profiles.count("local"), 0u);
}

TEST(ProfileMutations, AnAbandonedSignInIsNotRevokedOnceAnotherOneCompletedIt) {
  StateDir state;
  PendingRevocation revocation{"https://api.example", "u-1", "ck-p", "kp"};
  auto previous = std::make_shared<const Profile>(SignedIn("k0", "ck-0"));
  Profile pending = SignedIn("kp", "ck-p");
  pending.pendingLogin = PendingLogin{"dev-1", "secret", {}, previous};

  // Completed by another sign-in that resumed it: nothing is queued.
  ASSERT_TRUE(SaveProfile("local", SignedIn("kp", "ck-p")));
  // The stored profile holds the same key "kp" and no pendingLogin, so the credential is in use
  // and revoking it would sign the user out. The call succeeds and returns false.
  auto queued = QueueAbandonedSignInRevocation("local", revocation);
  ASSERT_TRUE(queued);
  EXPECT_FALSE(*queued);
  EXPECT_TRUE(Load()->pendingRevocations.empty());

  // Still pending, signed out or replaced: queued, once.
  Profile signedOut;
  for (const Profile& stored : {pending, signedOut, SignedIn("kb", "ck-b")}) {
    ASSERT_TRUE(SaveProfile("local", SignedIn("kx", "ck-x")));
    File file;
    file.profiles["local"] = stored;
    // Written directly because SaveProfile would refuse signedOut, which has no control key.
    // Overwriting the whole file also drops the queue left by the preceding round, so the count of
    // one below starts from zero.
    WriteConfig(state, EncodeJSONIndented(EncodeFile(file)));
    // The second call finds the entry already queued and still returns true: the result says that
    // the credential is due for revocation, not that an entry was added.
    for (int i = 0; i < 2; ++i) {
      queued = QueueAbandonedSignInRevocation("local", revocation);
      ASSERT_TRUE(queued);
      EXPECT_TRUE(*queued);
    }
    auto after = *Load();
    ASSERT_EQ(after.pendingRevocations.size(), 1u);
    EXPECT_EQ(after.pendingRevocations[0].controlKeyId, "ck-p");
  }
}

// Three calls with two distinct credentials leave two entries. Removal goes by control key id and
// leaves the other entry alone.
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

  // The caller names the user and key id it means to sign out. A mismatch in either one is an
  // error and leaves the stored profile as it was, so a logout cannot hit a newer sign-in.
  EXPECT_EQ(QueueProfileLogout("local", "u-2", "ck-1").error().Message(), "logout target changed");
  EXPECT_EQ(QueueProfileLogout("local", "u-1", "ck-9").error().Message(), "logout target changed");
  EXPECT_EQ(Load()->profiles.at("local").controlKey, "k1");

  auto queued = QueueProfileLogout("local", "u-1", "ck-1");
  ASSERT_TRUE(queued);
  EXPECT_TRUE(*queued);
  auto file = *Load();
  const Profile& after = file.profiles.at("local");
  // Logout clears the credentials and the user but keeps the entry, with its endpoints and
  // registration invite, for the next sign-in.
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
  // With an empty control key id there is nothing to name in a revocation, so the result is false
  // and the queue keeps its single entry from the logout above.
  auto legacy = QueueProfileLogout("local", "u-1", "");
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(*legacy);
  EXPECT_EQ(Load()->pendingRevocations.size(), 1u);
}

// A save also sweeps up regular files named config-*.tmp, which may hold credentials. Files with
// another prefix or suffix stay, and so do a symbolic link and a directory whose names do match.
TEST(SaveProfile, RemovesWhatInterruptedSavesLeftBehind) {
  StateDir state;
  std::filesystem::create_directories(state.path());
  auto plant = [&](const std::string& name, const std::string& body) { std::ofstream(state.path() + "/" + name) << body; };
  plant("config-Ab12Cd.tmp", R"({"profiles":{"local":{"controlKey":"leaked"}}})");
  plant("config-123456789.tmp", "{}");
  plant("config-notes.txt", "mine");
  plant("other-Ab12Cd.tmp", "not ours");
  std::string outside = state.path() + "/outside";
  plant("outside", "keep");
  symlink(outside.c_str(), (state.path() + "/config-link.tmp").c_str());
  std::filesystem::create_directories(state.path() + "/config-dir.tmp");

  ASSERT_TRUE(SaveProfile("local", SignedIn("ck")));
  std::set<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(state.path())) left.insert(e.path().filename().string());
  // Comparing the full set also shows that no lock file remains after the save.
  EXPECT_EQ(left, (std::set<std::string>{"config.json", "config-notes.txt", "other-Ab12Cd.tmp", "outside",
                                         "config-link.tmp", "config-dir.tmp"}));
  // The link's target must be untouched, both in existence and in content.
  EXPECT_EQ(*ReadFile(outside), "keep");
}

TEST(ProfileMutations, WaitForTheLockAndWorkFromWhatItProtects) {
  StateDir state;
  ASSERT_TRUE(QueuePendingRevocation({"https://api.example", "u-1", "ck-first", "k1"}));
  auto acquired = FileLock::Acquire(state.path() + "/config.json.lock", std::chrono::seconds(1));
  ASSERT_TRUE(acquired);
  // Held in an optional so that the lock can be released in the middle of the test, not at the end
  // of the scope.
  std::optional<FileLock> lock(std::move(*acquired));

  std::atomic<bool> done = false;
  std::thread other([&] {
    EXPECT_TRUE(QueuePendingRevocation({"https://api.example", "u-1", "ck-other", "k2"}));
    done = true;
  });
  // Gives the other thread time to reach the lock and, were the lock ignored, to finish and set
  // done.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  // While the lock is held the file changes; the waiting mutation must see it.
  WriteConfig(state, R"({"pendingRevocations":[{"apiUrl":"https://api.example","appUserId":"u-1",)"
                     R"("controlKeyId":"ck-meanwhile","controlKey":"k3"}],"profiles":{}})");
  // Must come before join, since the other thread cannot finish its mutation while this lock is
  // held.
  lock.reset();
  other.join();
  auto file = *Load();
  std::vector<std::string> ids;
  for (const auto& r : file.pendingRevocations) ids.push_back(r.controlKeyId);
  // Had the waiting mutation read the file before getting the lock, it would have written back
  // "ck-first" and lost "ck-meanwhile".
  EXPECT_EQ(ids, (std::vector<std::string>{"ck-meanwhile", "ck-other"}));
  EXPECT_FALSE(std::filesystem::exists(state.path() + "/config.json.lock"));  // its holder deletes it
}

// Four threads queue eight distinct ids each, so removal of duplicates cannot lower the total of
// 32. A smaller count would mean that one writer overwrote another's entry.
TEST(ProfileMutations, ConcurrentMutationsLoseNothing) {
  StateDir state;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([w] {
      for (int i = 0; i < 8; ++i) {
        std::string id = fmt::format("ck-{}-{}", w, i);
        EXPECT_TRUE(QueuePendingRevocation({"https://api.example", "u-1", id, "k-" + id}));
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(Load()->pendingRevocations.size(), 32u);
}

// A save is decided by comparing the key now in the file with the key the sign-in read earlier. If
// another credential has taken the place, the stored profile stays and the new credential is
// queued for revocation, so neither is lost.
TEST(SaveSignInProfile, NeverDropsACredential) {
  Profile active = SignedIn("k0", "ck-0");
  Profile signedOut;
  signedOut.apiUrl = "https://api.example";
  auto pending = [](const std::string& key, const std::string& id, std::shared_ptr<const Profile> previous) {
    Profile p = SignedIn(key, id);
    p.pendingLogin = PendingLogin{"dev-" + id, "secret", {}, std::move(previous)};
    return p;
  };
  auto stale = std::make_shared<const Profile>(active);  // what the sign-in read, maybe outdated
  struct Case {
    const char* name;
    std::optional<Profile> stored;  // in the file when the sign-in saves
    // When this equals the key being saved, the sign-in is a resumed one. It then has to find its
    // own key still stored, and is refused even if the profile has merely been signed out.
    std::string readKey;            // the key the sign-in read
    Profile saving;
    std::string wantRefusal;        // empty: saved
    std::string wantStoredKey;      // the profile's key afterwards
    // An empty string differs from "-": a previous profile exists but holds no key. In the "signed
    // out meanwhile" case the file's current profile becomes previous, not the outdated copy with
    // "k0" that the caller passed in.
    std::string wantPreviousKey;    // pendingLogin.previous's key afterwards ("-" for none)
    std::vector<std::string> wantQueued;
  } cases[] = {
      {"sign-in over the profile it read", active, "k0", pending("ka", "ck-a", stale), "", "ka", "k0", {}},
      {"sign-in into an empty profile", std::nullopt, "", pending("ka", "ck-a", nullptr), "", "ka", "-", {}},
      {"signed out meanwhile: keeps what is there now", signedOut, "k0", pending("ka", "ck-a", stale), "", "ka", "",
       {}},
      {"another sign-in awaits confirmation", pending("kb", "ck-b", nullptr), "", pending("ka", "ck-a", nullptr),
       "another login saved its credentials first", "kb", "-", {"ck-a"}},
      {"another sign-in completed meanwhile", SignedIn("kb", "ck-b"), "k0", pending("ka", "ck-a", stale),
       "another login saved its credentials first", "kb", "-", {"ck-a"}},
      {"without receipts, too", SignedIn("kb", "ck-b"), "", SignedIn("ka", "ck-a"),
       "another login saved its credentials first", "kb", "-", {"ck-a"}},
      {"resumed and still there", pending("kp", "ck-p", stale), "kp", pending("kp", "ck-p", nullptr), "", "kp", "k0",
       {}},
      {"resumed after a logout", signedOut, "kp", pending("kp", "ck-p", stale), "login attempt replaced", "", "-",
       {"ck-p"}},
      {"resumed after another sign-in", SignedIn("kb", "ck-b"), "kp", pending("kp", "ck-p", stale),
       "login attempt replaced", "kb", "-", {"ck-p"}},
  };
  for (const auto& c : cases) {
    StateDir state;
    // Without a stored profile no file is written, so that case also covers saving when the file
    // does not exist yet.
    if (c.stored) {
      File file;
      file.profiles["local"] = *c.stored;
      WriteConfig(state, EncodeJSONIndented(EncodeFile(file)));
    }
    auto saved = SaveSignInProfile("local", c.saving, c.readKey);
    // A refusal is not a failed call: the result is still a success, because the queue was
    // written, and the reason is carried in its refused member.
    ASSERT_TRUE(saved) << c.name;
    EXPECT_EQ(saved->refused ? saved->refused->Message() : "", c.wantRefusal) << c.name;
    auto file = *Load();
    // Points into the local file object, which therefore has to outlive both this pointer and the
    // previous one derived from it.
    const Profile* now = file.profiles.count("local") ? &file.profiles.at("local") : nullptr;
    EXPECT_EQ(now ? now->controlKey : "", c.wantStoredKey) << c.name;
    const Profile* previous = now && now->pendingLogin ? now->pendingLogin->previous.get() : nullptr;
    EXPECT_EQ(previous ? previous->controlKey : "-", c.wantPreviousKey) << c.name;
    // The returned previous profile must agree with the one on disk. In the resumed case the
    // caller passes none, yet "k0" comes back from the file.
    if (c.wantRefusal.empty()) {
      EXPECT_EQ(saved->previous ? saved->previous->controlKey : "-", c.wantPreviousKey) << c.name;
    }
    std::vector<std::string> queued;
    for (const auto& r : file.pendingRevocations) queued.push_back(r.controlKeyId);
    EXPECT_EQ(queued, c.wantQueued) << c.name;
  }
}

// Profiles are chained through previous: k2 holds k1, which holds k0. Logging out has to walk the
// whole chain, as dropping pendingLogin would otherwise lose the older keys.
TEST(QueueProfileLogout, RevokesWhatAPendingSignInHeldToo) {
  StateDir state;
  Profile older = SignedIn("k0", "ck-0");
  Profile before = SignedIn("k1", "ck-1");
  before.pendingLogin = PendingLogin{"dev-1", "s", {}, std::make_shared<const Profile>(older)};
  Profile p = SignedIn("k2", "ck-2");
  p.pendingLogin = PendingLogin{"dev-2", "s", {}, std::make_shared<const Profile>(before)};
  ASSERT_TRUE(SaveProfile("local", p));
  ASSERT_TRUE(QueuePendingRevocation({"https://api.example", "u-1", "ck-0", "k0"}));  // already queued once

  auto queued = QueueProfileLogout("local", "u-1", "ck-2");
  ASSERT_TRUE(queued);
  EXPECT_TRUE(*queued);
  auto file = *Load();
  std::vector<std::string> keys;
  for (const auto& r : file.pendingRevocations) keys.push_back(r.controlKey);
  // The entry queued earlier stays first, then the chain follows from newest to oldest. "k0" is
  // met again at the end of the chain but is not added twice.
  EXPECT_EQ(keys, (std::vector<std::string>{"k0", "k2", "k1"}));
  EXPECT_FALSE(file.profiles.at("local").pendingLogin);
}

}  // namespace
}  // namespace ravo::config
