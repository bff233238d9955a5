/*
 * Exercises a store that keeps asset and recovery records in one JSON file, media/state.json, on a
 * real temporary directory. The fixture supplies that directory and a clock the tests move by
 * hand, so time stamps and expiry can be checked exactly. Tests either go through the store and
 * then read the file, or plant a file or lock first and then watch how the store reacts. The
 * functions built on the store, which choose an idempotency key, reuse it and decide whether a
 * failed submission keeps it, are driven through the same file. Locking is covered both with
 * simulated waits and with forked processes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "client/api_error.h"
#include "config/config.h"
#include "core/files.h"
#include "media/state_store.h"
#include "support/error_matchers.h"
#include "support/test_env.h"

namespace ravo::media {
namespace {

using namespace std::chrono_literals;
using ravo::testing::FailsWith;
using ravo::testing::IsOk;
using ravo::testing::ScopedEnv;
using ravo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

using SystemTime = std::chrono::system_clock::time_point;

// 2026-01-02T03:04:05.5Z
const SystemTime kNoon = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s + 500ms;
constexpr const char* kGenerations = "/api/v1/media/images/generations";

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened yields an empty
// string rather than a failure, so callers must compare against expected content.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spit(const std::string& path, const std::string& data) {
  // Lets a test plant a state or lock file before any store has created the media directory.
  std::filesystem::create_directories(DirName(path));
  // The temporary stream truncates the old file and closes at the end of this statement, so the
  // data is on hand for the store call that follows.
  std::ofstream(path, std::ios::binary) << data;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  // Iteration order is unspecified. Callers here compare against a single name, so order does not
  // matter to them; a test expecting several names would need an unordered matcher.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, leaving only the permission bits to compare, such as 0600.
  return st.st_mode & 0777;
}

Error APIFailure(int status, const std::string& code) {
  return client::MakeError(client::APIError{status, code, "", ""});
}

// Keeps a failed call apart from an answer of false: a failure is reported here and becomes
// nullopt, which equals neither true nor false, so the caller's comparison fails as well.
std::optional<bool> Retained(const Result<bool>& r) {
  EXPECT_THAT(r, IsOk());
  return r ? std::optional(*r) : std::nullopt;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory and
// with the clock back at kNoon.
class MediaStateStore : public ::testing::Test {
 protected:
  StateStore Store() const {
    // The clock callback captures this and reads now_ at call time, so advancing now_ also affects
    // stores already built. A store must therefore not outlive the fixture.
    return StateStore(dir_.path(), [this] { return now_; });
  }
  std::string MediaDir() const { return dir_ / "media"; }
  std::string StatePath() const { return dir_ / "media/state.json"; }

  TempDir dir_;
  SystemTime now_ = kNoon;
  Context ctx_ = Context::Background();
};

TEST_F(MediaStateStore, WritesIndentedSortedOwnerOnlyFile) {
  auto store = Store();
  // Records go in as bb before aa, and below as ff before ee, so the sorted file cannot be a mere
  // result of insertion order.
  ASSERT_THAT(store.SaveAsset(ctx_, "sha256:bb", "asset_2"), IsOk());
  ASSERT_THAT(store.SaveAsset(ctx_, "sha256:aa", "asset_1"), IsOk());
  RecoveryRecord record{"sha256:ff", kGenerations, "ravo_k", R"({"prompt":"a \u003ccat\u003e","n":1,"images":[]})"};
  ASSERT_THAT(store.SaveRecovery(ctx_, record), IsOk());
  // Reusing the variable changes just the three fields set here; the endpoint and key carry over.
  // This second record has asset IDs while the first has none, which shows that an empty list is
  // left out of the file.
  record.Fingerprint = "sha256:ee";
  record.AssetIDs = {"asset_1"};
  record.Payload = "{}";
  ASSERT_THAT(store.SaveRecovery(ctx_, record), IsOk());

  // The whole file is compared, including the final newline. The expiry is not set by the test:
  // the store derives it as the save time plus 24 hours, so 2026-01-02T03:04:05.5Z becomes
  // 2026-01-03T03:04:05.5Z.
  EXPECT_EQ(Slurp(StatePath()), R"({
  "version": 1,
  "assets": {
    "sha256:aa": {
      "asset_id": "asset_1",
      "saved_at": "2026-01-02T03:04:05.5Z"
    },
    "sha256:bb": {
      "asset_id": "asset_2",
      "saved_at": "2026-01-02T03:04:05.5Z"
    }
  },
  "recoveries": {
    "sha256:ee": {
      "fingerprint": "sha256:ee",
      "endpoint": "/api/v1/media/images/generations",
      "idempotency_key": "ravo_k",
      "payload": {},
      "asset_ids": [
        "asset_1"
      ],
      "expires_at": "2026-01-03T03:04:05.5Z"
    },
    "sha256:ff": {
      "fingerprint": "sha256:ff",
      "endpoint": "/api/v1/media/images/generations",
      "idempotency_key": "ravo_k",
      "payload": {
        "prompt": "a \u003ccat\u003e",
        "n": 1,
        "images": []
      },
      "expires_at": "2026-01-03T03:04:05.5Z"
    }
  }
}
)");
  // Owner-only access is required on the directory as well as on the file.
  EXPECT_EQ(ModeOf(MediaDir()), 0700u);
  EXPECT_EQ(ModeOf(StatePath()), 0600u);
  EXPECT_THAT(ListDir(MediaDir()), ElementsAre("state.json"));  // no lock, no temp file left

  auto asset = store.Asset(ctx_, "sha256:aa");
  ASSERT_THAT(asset, IsOk());
  ASSERT_TRUE(asset->has_value());
  EXPECT_EQ((*asset)->AssetID, "asset_1");
  EXPECT_EQ((*asset)->SavedAt, kNoon);
  // An unknown digest is a successful lookup with an empty optional, not an error, so callers have
  // to check both layers.
  auto missing = store.Asset(ctx_, "sha256:cc");
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->has_value());
}

// The payload is embedded in the indented file; what is read back (and sent
// again) must be the first submission's bytes, not the file's indentation
// and not a re-encoding of its strings and numbers.
TEST_F(MediaStateStore, PayloadReadBackIsByteIdentical) {
  auto store = Store();
  // The double space, quote, newline, angle brackets, ampersand and non-ASCII letter are each
  // something that stripping indentation or re-encoding could alter. The seed does not fit in 32
  // bits, and the empty object checks a container with nothing to indent.
  Json payload = {{"prompt", "two  spaces, a \"quote\", a\nnewline, <tags> & é"},
                  {"size", "1024x1024"},
                  {"n", 2},
                  {"seed", 12345678901234LL},
                  {"images", Json::array({Json{{"asset_id", "a1"}, {"role", "reference"}}, Json::object()})}};
  auto first = prepareRecovery(ctx_, store, "http://localhost:18080", kGenerations, payload, {"a1"});
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->Payload, EncodeJSON(payload));
  // Confirms that the payload really is indented inside the file, so the byte equality checked
  // below depends on the store removing that white space again when it reads.
  EXPECT_THAT(Slurp(StatePath()), ::testing::HasSubstr("\n      \"payload\": {\n        \"prompt\": "));

  // The same inputs find the saved record, so this payload has been through the file. The equal
  // key shows that the record was reused and not created anew.
  auto again = prepareRecovery(ctx_, store, "http://localhost:18080", kGenerations, payload, {"a1"});
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->IdempotencyKey, first->IdempotencyKey);
  EXPECT_EQ(again->Payload, first->Payload);
  EXPECT_EQ(again->AssetIDs, std::vector<std::string>{"a1"});

  // A payload written by hand (or another program) keeps its escapes and
  // the white space inside its strings; only the space between tokens goes.
  Spit(StatePath(), R"({"recoveries": {"sha256:ab": {"fingerprint": "sha256:ab", "payload": {
      "a" : "x  y\u00e9\/" ,
      "b" : [ 1.50 , -0e+1 , true , null ]
  }, "expires_at": "2027-01-01T00:00:00Z"}}})");
  // The planted expiry in 2027 lies after the fixture's clock, so the record counts as live.
  // Number spellings such as 1.50 and -0e+1 must survive, which rules out parsing them to a double
  // and printing them again.
  auto handWritten = store.Recovery(ctx_, "sha256:ab");
  ASSERT_THAT(handWritten, IsOk());
  ASSERT_TRUE(handWritten->has_value());
  EXPECT_EQ((*handWritten)->Payload, R"({"a":"x  y\u00e9\/","b":[1.50,-0e+1,true,null]})");
}

TEST_F(MediaStateStore, OtherVersionIsRefusedAndLeftUntouched) {
  auto store = Store();
  // A later format may shape its members differently: the version is what
  // the refusal names, wherever the key stands and however large it is.
  const std::pair<std::string, std::string> laterFormats[] = {
      {R"({"version": 3, "assets": [{"digest": "sha256:aa"}]})", "unsupported media state version 3"},
      {R"({"recoveries": {"fp": 7}, "version": 2})", "unsupported media state version 2"},
      {R"({"version": 4294967297})", "unsupported media state version 4294967297"},
  };
  // The first two texts have members of the wrong shape, one before the version key and one after
  // it, yet the version error must win over a parse error. 4294967297 is 2^32 + 1: cut to 32 bits
  // it would read as 1, the supported version, and the file would be accepted by mistake.
  for (const auto& [text, message] : laterFormats) {
    Spit(StatePath(), text);
    EXPECT_THAT(store.SaveAsset(ctx_, "sha256:aa", "y"), FailsWith(message)) << text;
    EXPECT_EQ(Slurp(StatePath()), text);
  }

  const std::string original = "{\"version\": 2, \"assets\": {\"sha256:aa\": {\"asset_id\": \"x\"}}}\n";
  Spit(StatePath(), original);
  struct stat before;
  ASSERT_EQ(::stat(StatePath().c_str(), &before), 0);
  // Reads and writes alike must refuse the file. The two lookups also produce a value, so their
  // lambdas drop it and return a Status like the rest, which lets one loop run them all.
  const std::vector<std::pair<const char*, std::function<Status()>>> operations = {
      {"Asset", [&]() -> Status { RAVO_TRY(store.Asset(ctx_, "sha256:aa")); return {}; }},
      {"SaveAsset", [&] { return store.SaveAsset(ctx_, "sha256:aa", "y"); }},
      {"InvalidateAsset", [&] { return store.InvalidateAsset(ctx_, "x"); }},
      {"Recovery", [&]() -> Status { RAVO_TRY(store.Recovery(ctx_, "sha256:ff")); return {}; }},
      {"SaveRecovery", [&] { return store.SaveRecovery(ctx_, RecoveryRecord{"sha256:ff", kGenerations, "k", "{}"}); }},
      {"DeleteRecovery", [&] { return store.DeleteRecovery(ctx_, "sha256:ff"); }},
  };
  for (const auto& [name, operation] : operations)
    EXPECT_THAT(operation(), FailsWith("unsupported media state version 2")) << name;
  struct stat after;
  ASSERT_EQ(::stat(StatePath().c_str(), &after), 0);
  EXPECT_EQ(Slurp(StatePath()), original);
  // Equal bytes alone would not show that the file was left alone: replacing it by renaming a new
  // file over it changes the inode even when the content is the same.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_THAT(ListDir(MediaDir()), ElementsAre("state.json"));
}

TEST_F(MediaStateStore, FilesItCannotUse) {
  auto store = Store();
  // No version key is version 1; null maps are empty.
  Spit(StatePath(), R"({"assets": null, "recoveries": null})");
  EXPECT_THAT(store.SaveAsset(ctx_, "sha256:aa", "x"), IsOk());

  // Three ways to fail parsing: text cut off in the middle, a version given as a string, and an
  // asset_id given as a number. A wrong type is an error and is not converted or skipped.
  Spit(StatePath(), "{\"assets\": ");
  EXPECT_THAT(store.SaveAsset(ctx_, "sha256:aa", "x"), ravo::testing::FailsWithText(::testing::StartsWith("parse media state: ")));
  Spit(StatePath(), R"({"version": "1"})");
  EXPECT_THAT(store.SaveAsset(ctx_, "sha256:aa", "x"), ravo::testing::FailsWithText(::testing::StartsWith("parse media state: ")));
  Spit(StatePath(), R"({"assets": {"sha256:aa": {"asset_id": 7}}})");
  EXPECT_THAT(store.SaveAsset(ctx_, "sha256:aa", "x"), ravo::testing::FailsWithText(::testing::StartsWith("parse media state: ")));

  // Nesting past any real payload is refused, not recursed into.
  Spit(StatePath(), R"({"recoveries": {"fp": {"payload": )" + std::string(200000, '[') + std::string(200000, ']') + "}}}");
  // The 200000 opening brackets are matched by as many closing ones, so the text is well formed
  // and depth is the reason for the refusal.
  EXPECT_THAT(store.Recovery(ctx_, "fp"), ravo::testing::FailsWithText(::testing::StartsWith("parse media state: ")));

  std::filesystem::remove(StatePath());
  // With a directory in the file's place the read itself fails, which exercises the I/O error
  // path, not the parser. The listing below still shows state.json because that name is now the
  // directory.
  std::filesystem::create_directory(StatePath());
  EXPECT_THAT(store.SaveAsset(ctx_, "sha256:aa", "x"),
              FailsWith("read media state: read " + StatePath() + ": is a directory"));
  EXPECT_THAT(ListDir(MediaDir()), ElementsAre("state.json"));  // the lock went with the failure
}

TEST_F(MediaStateStore, BreaksALockLeftByACrashedProcess) {
  const std::string lock = StatePath() + ".lock";
  Spit(lock, "");
  // The two entries are the access and modification times, both set 31 seconds back from the real
  // clock, not from now_. That age is enough for the lock to count as abandoned.
  struct timespec old[2] = {{::time(nullptr) - 31, 0}, {::time(nullptr) - 31, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);
  int sleeps = 0;
  StateStore store(dir_.path(), [this] { return now_; },
                   stateLockWait{nullptr, [&](const Context&, std::chrono::milliseconds) { return ++sleeps, true; }});
  EXPECT_THAT(store.SaveAsset(ctx_, "sha256:aa", "x"), IsOk());
  EXPECT_EQ(sleeps, 0);
  EXPECT_THAT(ListDir(MediaDir()), ElementsAre("state.json"));
}

TEST_F(MediaStateStore, AFreshLockIsBusyAfterFiveSeconds) {
  const std::string lock = StatePath() + ".lock";
  Spit(lock, "");
  // Time in this test is simulated: the clock callback returns this variable and the sleep
  // callback advances it, so five seconds of waiting take almost no real time.
  auto monotonic = std::chrono::steady_clock::now();
  const auto start = monotonic;
  std::vector<std::chrono::milliseconds> pauses;
  StateStore store(dir_.path(), [this] { return now_; },
                   stateLockWait{[&] { return monotonic; },
                                 [&](const Context&, std::chrono::milliseconds d) {
                                   pauses.push_back(d);
                                   monotonic += d;
                                   return true;
                                 }});
  EXPECT_THAT(store.SaveAsset(ctx_, "sha256:aa", "x"), FailsWith("media state is busy; retry the command"));
  EXPECT_THAT(pauses, Each(25ms));
  // Together with the 25ms steps these bounds fix the number of pauses. After 200 pauses exactly
  // 5000ms have passed, which is not yet more than 5s, so the store gives up after 201, at 5025ms.
  EXPECT_GT(monotonic - start, 5s);
  EXPECT_LE(monotonic - start, 5s + 25ms);
  EXPECT_THAT(ListDir(MediaDir()), ElementsAre("state.json.lock"));  // another's lock is not ours to remove

  // A wait whose context ends returns the context's error.
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  StateStore cancelled(dir_.path(), [this] { return now_; },
                       stateLockWait{nullptr, [&](const Context&, std::chrono::milliseconds) { return cancel(), false; }});
  auto result = cancelled.SaveAsset(ctx, "sha256:aa", "x");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorCode::kCanceled));
}

// Every transaction is a read, change and write under the lock, so several
// processes saving at once never lose each other's records.
TEST_F(MediaStateStore, ConcurrentProcessesKeepEveryRecord) {
  // Four processes with eight rounds each make 32 assets and 32 recoveries, saved in 64 separate
  // transactions on one file. Identifiers such as 2-5 combine process and round, so no two saves
  // share a key and a missing one means a lost update.
  constexpr int kProcesses = 4, kEach = 8;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StateStore store(dir_.path(), nullptr);
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(p) + "-" + std::to_string(i);
        // The short circuit on ok stops further saves after the first failure, and the exit status
        // then carries that failure to the parent.
        ok = ok && store.SaveAsset(Context::Background(), "sha256:" + id, "asset-" + id).has_value();
        ok = ok && store.SaveRecovery(Context::Background(), RecoveryRecord{"fp-" + id, kGenerations, "k", "{}"})
                       .has_value();
      }
      // _exit ends the child without running destructors or exit handlers. Returning normally
      // would let the child run the fixture's teardown and carry on with the remaining tests as a
      // second test runner.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    // Waiting for the children before reading ensures that all saves are finished. A child killed
    // by a signal fails the check too, since WIFEXITED is false for it.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Built with the same null clock argument as the children's stores, so the records are not
  // judged by the fixture's fixed now_.
  StateStore store(dir_.path(), nullptr);
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEach; ++i) {
      std::string id = std::to_string(p) + "-" + std::to_string(i);
      auto asset = store.Asset(ctx_, "sha256:" + id);
      ASSERT_THAT(asset, IsOk());
      EXPECT_TRUE(asset->has_value()) << id;
      auto recovery = store.Recovery(ctx_, "fp-" + id);
      ASSERT_THAT(recovery, IsOk());
      EXPECT_TRUE(recovery->has_value()) << id;
    }
  }
  EXPECT_THAT(ListDir(MediaDir()), ElementsAre("state.json"));
}

TEST_F(MediaStateStore, IdenticalCommandsAtOnceShareOneKey) {
  constexpr int kProcesses = 4;
  const std::string keys = dir_ / "keys";
  // The children start together once the parent closes the pipe.
  int start[2];
  // The pipe must exist before the forks so that the children inherit both ends. Nothing is ever
  // written to it; closing it is the signal.
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      // The read blocks until no write end is open anywhere, then returns with end of file. Each
      // child has to close its inherited write end first, or it would keep the pipe open and wait
      // on itself.
      char byte;
      (void)!::read(start[0], &byte, 1);
      StateStore store(dir_.path(), nullptr);
      auto record = prepareRecovery(Context::Background(), store, "http://localhost:18080", kGenerations,
                                    {{"prompt", "a cat"}}, {});
      // Key and newline are joined into one string before the insertion, so they reach the shared
      // file in append mode together and lines from different children stay whole. The stream is
      // closed before _exit, which would not flush it.
      if (record) std::ofstream(keys, std::ios::app) << record->IdempotencyKey + "\n" << std::flush;
      _exit(record ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream lines(Slurp(keys));
  std::set<std::string> distinct;
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) distinct.insert(line);
  // Both checks are needed: four lines show that every child reported a key, and one distinct
  // value shows that whichever child saved first set the key for the others.
  EXPECT_EQ(count, kProcesses);
  EXPECT_EQ(distinct.size(), 1u);
}

TEST_F(MediaStateStore, RecoveryIsReusedUntilItExpires) {
  auto store = Store();
  const Json payload = {{"prompt", "a cat"}};
  auto first = prepareRecovery(ctx_, store, "http://localhost:18080", kGenerations, payload, {});
  ASSERT_THAT(first, IsOk());
  EXPECT_THAT(first->Fingerprint, MatchesRegex("sha256:[0-9a-f]{64}"));
  // After the prefix come 12 + 1 + 3 + 1 + 15 = 32 hex digits, the layout of a version 4 UUID
  // without its dashes: the fixed 4 is the version and the digit from 8, 9, a or b is the variant.
  EXPECT_THAT(first->IdempotencyKey, MatchesRegex("ravo_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
  EXPECT_EQ(first->Endpoint, kGenerations);

  now_ += 23h;
  // One hour before expiry the record is still used. The check at 24 hours below also shows that
  // this reuse did not extend its life, since the expiry still counts from the first save.
  auto reused = prepareRecovery(ctx_, store, "http://localhost:18080", kGenerations, payload, {});
  ASSERT_THAT(reused, IsOk());
  EXPECT_EQ(reused->IdempotencyKey, first->IdempotencyKey);

  auto otherPrompt = prepareRecovery(ctx_, store, "http://localhost:18080", kGenerations, {{"prompt", "a dog"}}, {});
  ASSERT_THAT(otherPrompt, IsOk());
  EXPECT_NE(otherPrompt->Fingerprint, first->Fingerprint);
  EXPECT_NE(otherPrompt->IdempotencyKey, first->IdempotencyKey);
  auto otherEndpoint = prepareRecovery(ctx_, store, "http://localhost:18080", "/api/v1/media/images/edits", payload, {});
  ASSERT_THAT(otherEndpoint, IsOk());
  EXPECT_NE(otherEndpoint->Fingerprint, first->Fingerprint);

  // Exactly 24 hours after it was saved the record is gone.
  now_ = kNoon + 24h;
  auto expired = store.Recovery(ctx_, first->Fingerprint);
  ASSERT_THAT(expired, IsOk());
  EXPECT_FALSE(expired->has_value());
  auto fresh = prepareRecovery(ctx_, store, "http://localhost:18080", kGenerations, payload, {});
  ASSERT_THAT(fresh, IsOk());
  // The fingerprint depends on the request and not on the time, so it comes out the same again,
  // while the expired record's key is replaced by a new one.
  EXPECT_EQ(fresh->Fingerprint, first->Fingerprint);
  EXPECT_NE(fresh->IdempotencyKey, first->IdempotencyKey);
}

TEST_F(MediaStateStore, KinoraJobIsTheKeyAndPartOfTheFingerprint) {
  const std::string prod = config::FindBuiltin("prod")->APIURL;
  const Json payload = {{"prompt", "a cat"}};
  ScopedEnv env{{"RAVO_SOURCE_PRODUCT", "kinora"}, {"RAVO_KINORA_JOB_ID", "0F8FAD5B-D9CB-469F-A165-70867728950E"}};
  auto store = Store();
  // The trailing slash must not stop the URL from being recognised as the built-in platform. The
  // job ID is set in upper case and becomes the key in lower case.
  auto attributed = prepareRecovery(ctx_, store, prod + "/", kGenerations, payload, {});
  ASSERT_THAT(attributed, IsOk());
  EXPECT_EQ(attributed->IdempotencyKey, "0f8fad5b-d9cb-469f-a165-70867728950e");

  // Against another platform there is no attribution, whatever the environment.
  auto plain = prepareRecovery(ctx_, store, "http://localhost:18080", kGenerations, payload, {});
  ASSERT_THAT(plain, IsOk());
  EXPECT_NE(plain->Fingerprint, attributed->Fingerprint);
  EXPECT_THAT(plain->IdempotencyKey, ::testing::StartsWith("ravo_"));

  env.Set("RAVO_KINORA_JOB_ID", "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  // Same payload and endpoint under another job: the job ID enters the fingerprint, so the saved
  // record of the first job is not picked up.
  auto otherJob = prepareRecovery(ctx_, store, prod, kGenerations, payload, {});
  ASSERT_THAT(otherJob, IsOk());
  EXPECT_NE(otherJob->Fingerprint, attributed->Fingerprint);
  EXPECT_EQ(otherJob->IdempotencyKey, "7c9e6679-7425-40de-944b-e07fc1f90ae7");

  // A malformed job ID is an error on this platform. Falling back to a generated key would submit
  // the request without its attribution.
  env.Set("RAVO_KINORA_JOB_ID", "not-a-uuid");
  EXPECT_THAT(prepareRecovery(ctx_, store, prod, kGenerations, payload, {}),
              FailsWith("Kinora attribution requires RAVO_SOURCE_PRODUCT=kinora and a UUID in RAVO_KINORA_JOB_ID"));
}

// The table sets out when a record survives a failure. Without a clear answer, as after a
// transport error, a cancellation, an undecodable body or a 500 or 503 with no code, the request
// may have been carried out, so the key is kept for a retry. An error code normally settles the
// outcome, even with status 500, except for the codes that say work is still in progress or
// pending.
TEST(MediaRecoveryRetention, KeepsTheRecordWhileTheOutcomeIsUnknown) {
  const struct {
    const char* name;
    Error err;
    bool retain;
  } cases[] = {
      {"transport failure", Error("perform media request POST /x: connection reset", ErrorCode::kTransport), true},
      {"cancelled", Error::Canceled(), true},
      {"undecodable answer", Error("decode media response JSON: unexpected end of JSON input"), true},
      {"503 without a code", APIFailure(503, ""), true},
      {"500 without a code", APIFailure(500, ""), true},
      {"request in progress", APIFailure(409, "request_in_progress"), true},
      {"persistence pending", APIFailure(202, "media_persistence_pending"), true},
      {"output recovery pending", APIFailure(500, "output_recovery_pending"), true},
      {"400 with a code", APIFailure(400, "invalid_request"), false},
      {"402 insufficient balance", APIFailure(402, "insufficient_balance"), false},
      {"409 key reused", APIFailure(409, "idempotency_key_reused"), false},
      {"500 with a code", APIFailure(500, "upstream"), false},
      {"unknown code", APIFailure(418, "teapot"), false},
      {"307 handed back", APIFailure(307, ""), false},
      {"404 without a code", APIFailure(404, ""), false},
      {"wrapped", Error::Wrap("submit image generation", APIFailure(503, "")), true},
  };
  // The wrapped case requires the decision to look through added context to the API error
  // underneath.
  for (const auto& c : cases) EXPECT_EQ(shouldRetainRecovery(c.err), c.retain) << c.name;
}

TEST_F(MediaStateStore, FailedSubmissionsDeleteOnlyDefiniteRejections) {
  auto store = Store();
  ASSERT_THAT(store.SaveRecovery(ctx_, RecoveryRecord{"fp-1", kGenerations, "k", "{}"}), IsOk());
  // The return value tells whether the record was kept. A 503 without a code leaves it in the
  // file, and the coded 400 below deletes it from there.
  EXPECT_EQ(Retained(handleRecoveryResult(ctx_, store, "fp-1", APIFailure(503, ""))), true);
  EXPECT_TRUE(store.Recovery(ctx_, "fp-1")->has_value());
  EXPECT_EQ(Retained(handleRecoveryResult(ctx_, store, "fp-1", APIFailure(400, "invalid_request"))), false);
  EXPECT_FALSE(store.Recovery(ctx_, "fp-1")->has_value());

  ASSERT_THAT(store.SaveRecovery(ctx_, RecoveryRecord{"fp-2", kGenerations, "k", "{}"}), IsOk());
  std::ostringstream errOut;
  deleteRecoveryWithWarning(ctx_, store, "fp-2", errOut);
  EXPECT_EQ(errOut.str(), "");
  EXPECT_FALSE(store.Recovery(ctx_, "fp-2")->has_value());

  // An unsupported version makes the next deletion fail. The warning variant only prints that
  // failure, whereas handleRecoveryResult returns it as an error, because a coded 400 requires the
  // deletion.
  Spit(StatePath(), "{\"version\": 2}");
  deleteRecoveryWithWarning(ctx_, store, "fp-2", errOut);
  EXPECT_EQ(errOut.str(), "warning: could not clear local media recovery state: unsupported media state version 2\n");
  EXPECT_THAT(handleRecoveryResult(ctx_, store, "fp-2", APIFailure(400, "x")),
              FailsWith("unsupported media state version 2"));
}

TEST_F(MediaStateStore, InvalidatingAnAssetDropsWhatReferencesIt) {
  auto store = Store();
  ASSERT_THAT(store.SaveAsset(ctx_, "sha256:aa", "gone"), IsOk());
  ASSERT_THAT(store.SaveAsset(ctx_, "sha256:bb", "gone"), IsOk());
  ASSERT_THAT(store.SaveAsset(ctx_, "sha256:cc", "kept"), IsOk());
  ASSERT_THAT(store.SaveRecovery(ctx_, RecoveryRecord{"fp-1", kGenerations, "k", "{}", {"kept", "gone"}}), IsOk());
  ASSERT_THAT(store.SaveRecovery(ctx_, RecoveryRecord{"fp-2", kGenerations, "k", "{}", {"kept"}}), IsOk());
  // Invalidation goes by asset ID, not by digest, so both digests that map to "gone" must
  // disappear. fp-1 is dropped although it also names "kept", because one invalid reference is
  // enough to make its payload unusable; fp-2 does not mention "gone" and stays.
  ASSERT_THAT(store.InvalidateAsset(ctx_, "gone"), IsOk());
  EXPECT_FALSE(store.Asset(ctx_, "sha256:aa")->has_value());
  EXPECT_FALSE(store.Asset(ctx_, "sha256:bb")->has_value());
  EXPECT_TRUE(store.Asset(ctx_, "sha256:cc")->has_value());
  EXPECT_FALSE(store.Recovery(ctx_, "fp-1")->has_value());
  EXPECT_TRUE(store.Recovery(ctx_, "fp-2")->has_value());
}

}  // namespace
}  // namespace ravo::media
