/*
 * Runs resource subcommands against a scripted HTTP transport and compares the error text,
 * standard output and requests that come out. A test queues replies on a Hub, runs an argument
 * list through it, then reads back what the transport recorded. Replies are used up in the order
 * they were queued, so they must be queued before the run that needs them, one for each request.
 * The tests at the end need no hub: they call the share error helpers directly, with output going
 * to a string stream or to one that refuses writes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "client/api_error.h"
#include "commands/root.h"
#include "commands/share_error.h"
#include "config/config.h"
#include "support/error_matchers.h"
#include "support/recording_transport.h"
#include "support/signed_in_commands.h"
#include "support/test_deps.h"
#include "support/test_env.h"

namespace ravo::commands {
namespace {

using ravo::testing::FailsWith;
using ravo::testing::IsOk;
using ravo::testing::RecordingTransport;
using ravo::testing::StateDir;
using ravo::testing::TestDeps;

// Sent() cuts this many characters off each URL. There is no trailing slash here, so the paths it
// returns keep their leading one.
constexpr const char* kHub = "http://hub.test";
// The text is compared byte for byte with what head prints under --json, so field order and
// spacing matter. Its id, ver-2, is also the versionId in the ref used by the head cases, which is
// what makes the two agree.
constexpr const char* kVersion2 =
    R"({"id":"ver-2","resourceId":"r1","version":2,"manifestDigest":"sha256:aa","createdByMemberId":"m-1",)"
    R"("createdAt":"2026-01-02T03:04:05Z"})";

// A signed-in profile whose hub is a scripted transport.
struct Hub : ravo::testing::SignedInCommands {
  // With signedIn false a command that gets past its argument checks stops at the missing login,
  // which lets a test tell which check came first.
  explicit Hub(bool signedIn = true) : SignedInCommands("resource", kHub, signedIn) {}
  // Returns the Hub itself so that replies can be chained; the order of the chain is the order in
  // which requests are answered.
  Hub& Reply(int status, std::string body) {
    transport->Reply(status, {{"Content-Type", "application/json"}}, std::move(body));
    return *this;
  }
  // "METHOD path" of every request sent, and the body of the last one.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& r : transport->Requests()) out.push_back(r.method + " " + r.url.substr(std::string(kHub).size()));
    return out;
  }
  // Needs at least one recorded request, and the last one must carry a body that parses as JSON;
  // call it only where a body is expected.
  Json LastBody() const { return *ParseJSON(*transport->Requests().back().body); }
};

// No row is signed in, so an argument error can only appear if that check runs before the login
// check. Blank values count as missing: a space, a tab and an empty --version-id= all give the "is
// required" message.
TEST(ResourceQuery, ArgumentsAreCheckedBeforeTheProfileIsRead) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"head", " "}, "resourceId is required"},
      {{"head"}, "accepts 1 arg(s), received 0"},
      {{"head", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"versions", "\t"}, "resourceId is required"},
      {{"set-ref", " ", "main", "--version-id", "v"}, "resourceId is required"},
      {{"set-ref", "r", " ", "--version-id", "v"}, "ref is required"},
      {{"set-ref", "r", "main", "--version-id", " "}, "--version-id is required"},
      {{"set-ref", "r", "main", "--version-id="}, "--version-id is required"},
      {{"set-ref", "r", "main"}, "--version-id is required"},
      {{"set-ref", "r", "--version-id", "v"}, "accepts 2 arg(s), received 1"},
      {{"shared", "extra"}, "accepts 0 arg(s), received 1"},
      {{"snapshot", ""}, "resourceId is required"},
      {{"snapshot-redact", " ", "s"}, "resourceId is required"},
      {{"snapshot-redact", "r", " "}, "slug is required"},
      {{"remove", " ", "--json"}, "resourceId is required"},
      // Past the checks, the missing sign-in is what stops the command.
      {{"shared"}, "profile \"local\" is not logged in; run `ravo login`"},
      {{"remove", "r", "--json"}, "profile \"local\" is not logged in; run `ravo login`"},
  };
  for (const auto& c : cases) {
    // A new Hub for each row keeps output and recorded requests from leaking into the next one. No
    // reply is queued, because no row should get as far as sending.
    Hub hub(/*signedIn=*/false);
    EXPECT_THAT(hub.Run(c.args), FailsWith(c.error)) << c.args[0];
    EXPECT_EQ(hub.t.out.str(), "") << c.args[0];
    EXPECT_TRUE(hub.Sent().empty()) << c.args[0];
  }
}

// The ref names ver-2, and head must end up with that very version. An embedded version is
// accepted only if its id matches, so ver-9 is an error. Without one, a second request fetches the
// version list, which is searched for ver-2. A 404 on the ref is a successful answer meaning there
// is no version, even when its body is not JSON, while a 403 is a failure.
TEST(ResourceHead, AnswersAreCheckedAgainstTheRef) {
  // The object is left open on purpose: each row that uses it adds either a closing brace or a
  // version member followed by the brace.
  constexpr const char* kRef = R"({"resourceId":"r1","name":"published","versionId":"ver-2")";
  struct Case {
    const char* name;
    // Status and body of each reply in request order: the ref lookup first, then the version list
    // if the row expects one.
    std::vector<std::pair<int, std::string>> answers;
    std::vector<std::string> args;
    std::string out;  // on success
    std::string error;
  } cases[] = {
      {"embedded", {{200, std::string(kRef) + ",\"version\":" + kVersion2 + "}"}}, {}, "r1 (ref published) -> version 2\n"},
      {"embedded as JSON",
       {{200, std::string(kRef) + ",\"version\":" + kVersion2 + "}"}},
       {"--json"},
       std::string(kVersion2) + "\n"},
      {"embedded but another",
       {{200, std::string(kRef) + R"(,"version":{"id":"ver-9","version":9}})"}},
       {},
       "",
       "ref published resolved inconsistent version ver-9"},
      {"from the list",
       {{200, std::string(kRef) + "}"}, {200, std::string(R"({"versions":[{"id":"ver-1","version":1},)") + kVersion2 + "]}"}},
       {},
       "r1 (ref published) -> version 2\n"},
      {"not in the list",
       {{200, std::string(kRef) + "}"}, {200, R"({"versions":[{"id":"ver-1","version":1}]})"}},
       {},
       "",
       "ref published points at unknown version ver-2"},
      {"list fails", {{200, std::string(kRef) + "}"}, {502, "<html>"}}, {}, "", "list versions: API request failed with status 502"},
      {"no ref", {{404, R"({"error":"ref_not_found"})"}}, {"--ref", " latest "}, "r1 has no latest version\n"},
      {"no ref as JSON", {{404, "not json"}}, {"--json"}, R"({"ref":"published","resourceId":"r1","version":null})" "\n"},
      {"refused", {{403, R"({"error":"forbidden"})"}}, {"--json"}, "", "resolve ref: API request failed with status 403: forbidden"},
      {"undecodable", {{200, R"({"versionId":7})"}}, {}, "",
       "resolve ref: decode response JSON: json: cannot unmarshal number into field RefRecord.versionId of type string"},
  };
  for (const auto& c : cases) {
    Hub hub;
    for (const auto& [status, body] : c.answers) hub.Reply(status, body);
    // The id is padded in every row, while the expected output has plain r1, so the trimming is
    // covered throughout.
    std::vector<std::string> args = {"head", " r1 "};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = hub.Run(args);
    // An empty error marks a row that must succeed. Rows that fail leave out empty, so the output
    // check below also proves that nothing was printed before the failure.
    if (c.error.empty()) {
      EXPECT_THAT(run, IsOk()) << c.name;
    } else {
      EXPECT_THAT(run, FailsWith(c.error)) << c.name;
    }
    EXPECT_EQ(hub.t.out.str(), c.out) << c.name;
    // Catches a command that stops too early. In "from the list" both replies must be used; in the
    // embedded cases the single reply has to be enough, since no list is queued.
    EXPECT_EQ(hub.transport->Unused(), 0u) << c.name;
  }
}

// An id such as "a b/c" must reach the hub as a%20b%2Fc, one path segment, and ".." as %2E%2E so
// that it can't climb the path. The rows also fix the flag rules: values are trimmed, a blank
// --expected-version-id is left out of the body, a blank --ref falls back to published, a missing
// --name becomes the resource id, and --version-id replaces the ref altogether.
TEST(ResourceQuery, RequestsCarryWhatTheFlagsSayAndIdentifiersAsSingleSegments) {
  // One answer serves all set-ref rows. The row that asks for resource r still prints "a b/c" from
  // here, which shows that the JSON output comes from the reply and not from the arguments.
  constexpr const char* kRefRecord =
      R"({"resourceId":"a b/c","name":"team/main","versionId":"ver-1","updatedAt":"t","updatedByMemberId":"m"})";
  constexpr const char* kSnapshot = R"({"slug":"s-1","name":"n","kind":"skill","versionId":"ver-1","createdAt":"t"})";
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    std::string sent;
    // No value means that the request must have no body at all, which is not the same as an empty
    // object.
    std::optional<std::string> body;
    std::string out;
  } cases[] = {
      {{"set-ref", "a b/c", "team/main", "--version-id", " ver-1 "},
       kRefRecord,
       "PUT /api/v1/resources/a%20b%2Fc/refs/team%2Fmain",
       R"({"versionId":"ver-1"})",
       "Moved a b/c ref \"team/main\" to version ver-1\n"},
      {{"set-ref", "a b/c", "team/main", "--version-id", "ver-1", "--expected-version-id", " ver-0 "},
       kRefRecord,
       "PUT /api/v1/resources/a%20b%2Fc/refs/team%2Fmain",
       R"({"versionId":"ver-1","expectedVersionId":"ver-0"})",
       "Moved a b/c ref \"team/main\" to version ver-1\n"},
      {{"set-ref", "r", "main", "--version-id", "ver-1", "--expected-version-id", " ", "--json"},
       kRefRecord,
       "PUT /api/v1/resources/r/refs/main",
       R"({"versionId":"ver-1"})",
       std::string(kRefRecord) + "\n"},
      {{"snapshot", "r1"}, kSnapshot, "POST /api/v1/resources/r1/snapshots", R"({"name":"r1","ref":"published"})",
       "Published snapshot s-1\nName: n\nVersion ID: ver-1\n"},
      {{"snapshot", "r1", "--ref", " ", "--name", " Launch "}, kSnapshot, "POST /api/v1/resources/r1/snapshots",
       R"({"name":"Launch","ref":"published"})", "Published snapshot s-1\nName: n\nVersion ID: ver-1\n"},
      {{"snapshot", "r1", "--ref", "latest", "--version-id", " ver-1 ", "--json"}, kSnapshot,
       "POST /api/v1/resources/r1/snapshots", R"({"name":"r1","versionId":"ver-1"})", std::string(kSnapshot) + "\n"},
      {{"snapshot-redact", "..", " s/1 "},
       R"({"slug":"s/1","name":"n","kind":"skill","versionId":"ver-1","redactedAt":"t"})",
       "DELETE /api/v1/resources/%2E%2E/snapshots/s%2F1",
       std::nullopt,
       "Redacted snapshot s/1\n"},
      {{"remove", "a b/c"},
       R"({"resource":{"id":"a b/c","teamId":"t","kind":"skill","ownerMemberId":"m","createdAt":"t","deletedAt":"d"}})",
       "DELETE /api/v1/resources/a%20b%2Fc",
       std::nullopt,
       "Removed a b/c from team resources\n"},
      {{"remove", "r", "--json"},
       R"({"resource":{"id":"r","teamId":"t","kind":"skill","ownerMemberId":"m","metadata":{"b":1,"a":2},"createdAt":"t"}})",
       "DELETE /api/v1/resources/r",
       std::nullopt,
       R"({"ok":true,"resource":{"id":"r","teamId":"t","kind":"skill","ownerMemberId":"m","metadata":{"b":1,"a":2},)"
       R"("createdAt":"t","deletedAt":null}})"
       "\n"},
  };
  for (const auto& c : cases) {
    Hub hub;
    hub.Reply(200, c.answer);
    EXPECT_THAT(hub.Run(c.args), IsOk()) << c.sent;
    // Comparing the whole list, not just its first entry, also fails if the command sends a second
    // request.
    EXPECT_EQ(hub.Sent(), std::vector<std::string>{c.sent});
    auto sent = hub.transport->Requests();
    ASSERT_EQ(sent.size(), 1u);
    // Parsing and encoding again removes differences in spacing, but member order still counts:
    // versionId is expected ahead of expectedVersionId.
    if (c.body)
      EXPECT_EQ(EncodeJSON(hub.LastBody()), *c.body) << c.sent;
    else
      EXPECT_FALSE(sent[0].body) << c.sent;
    EXPECT_EQ(HeaderGet(sent[0].headers, "Authorization"), "Bearer ck-secret");
    EXPECT_EQ(hub.t.out.str(), c.out) << c.sent;
  }
}

// A locked ref move repeated after it landed would fail as a conflict, and a
// repeated snapshot publish would publish twice: the HTTP layer sends them once.
TEST(ResourceQuery, LockedRefMovesAndSnapshotPublishesAreNeverResent) {
  // The four replies match the four runs below one to one, and the indexes into the recorded
  // requests follow the same order.
  Hub hub;
  hub.Reply(200, R"({"resourceId":"r","name":"main","versionId":"v"})")
      .Reply(200, R"({"resourceId":"r","name":"main","versionId":"v"})")
      .Reply(200, R"({"slug":"s","name":"n","kind":"k","versionId":"v","createdAt":"t"})")
      .Reply(200, R"({"resources":[]})");
  // The expected version is what makes this move a locked one; the next run is the same move
  // without it, so the flag can be compared between the two.
  ASSERT_THAT(hub.Run({"set-ref", "r", "main", "--version-id", "v", "--expected-version-id", "u"}), IsOk());
  ASSERT_THAT(hub.Run({"set-ref", "r", "main", "--version-id", "v"}), IsOk());
  ASSERT_THAT(hub.Run({"snapshot", "r"}), IsOk());
  ASSERT_THAT(hub.Run({"shared"}), IsOk());
  auto sent = hub.transport->Requests();
  ASSERT_EQ(sent.size(), 4u);
  // Requests 0 and 2, the locked move and the snapshot, are marked. Request 1 sets the same
  // version if repeated and request 3 only lists, so both stay resendable.
  EXPECT_TRUE(sent[0].bodyNotResendable);
  EXPECT_FALSE(sent[1].bodyNotResendable);
  EXPECT_TRUE(sent[2].bodyNotResendable);
  EXPECT_FALSE(sent[3].bodyNotResendable);
}

TEST(ResourceListings, ServerTextStaysOnItsLine) {
  Hub hub;
  hub.Reply(200,
            R"({"resources":[{"id":"r\u001b[1m","kind":"skill\r\nowner=forged","ownerMemberId":"m\u0085"},)"
            R"({"id":"plain","kind":"plugin","ownerMemberId":"m-2"}]})")
      .Reply(200, R"({"versions":[{"id":"v\n1","version":1,"manifestDigest":"sha256:\u0007","createdAt":"t",)"
                  R"("createdByMemberId":"m\u009b2J"}]})")
      .Reply(200, R"({"resources":[]})")
      .Reply(200, R"({"versions":[]})")
      .Reply(500, R"({"error":"upstream"})");
  ASSERT_THAT(hub.Run({"shared"}), IsOk());
  ASSERT_THAT(hub.Run({"versions", "r"}), IsOk());
  ASSERT_THAT(hub.Run({"shared"}), IsOk());
  ASSERT_THAT(hub.Run({"versions", "r"}), IsOk());
  EXPECT_EQ(hub.t.out.str(),
            "r\\x1b[1m\tskill\\r\\nowner=forged\towner=m\\u0085\n"
            "plain\tplugin\towner=m-2\n"
            "1\tv\\n1\tsha256:\\a\tt\tm\\u009b2J\n"
            "No shared resources.\n"
            "No versions.\n");
  // Uses the fifth reply. The output was compared before this run, so only the error is checked
  // here.
  EXPECT_THAT(hub.Run({"shared", "--json"}), FailsWith("list resources: API request failed with status 500: upstream"));
}

// U+009B starts a terminal control sequence as a single character, so followed by 2J it could
// clear the screen. The message prints the id, name and version from the reply, not the arguments,
// so all three need escaping.
TEST(ResourceSetRef, MovedRefNameFromTheHubCannotDriveTheTerminal) {
  Hub hub;
  hub.Reply(200, R"({"resourceId":"r\u009b1m","name":"pub\u009b2J\n","versionId":"v\u0085"})");
  ASSERT_THAT(hub.Run({"set-ref", "r", "published", "--version-id", "v"}), IsOk());
  EXPECT_EQ(hub.t.out.str(), "Moved r\\u009b1m ref \"pub\\u009b2J\\n\" to version v\\u0085\n");
}

// The returned error is the action, a colon and the cause. With JSON the same text is also written
// as one line, where errorCode appears only if the API error has a code and status only if there
// was an HTTP answer. For issues the path is trimmed, and an empty path leaves just the message:
// "name: too <long>; x".
TEST(ShareRequestError, NamesTheActionAndWritesTheErrorObjectWithJSON) {
  struct Case {
    const char* name;
    Error cause;
    bool asJSON;
    std::string out;
  } cases[] = {
      {"text form", client::MakeError(client::ParseAPIError(409, R"({"error":"conflict"})")), false, ""},
      {"code and status", client::MakeError(client::ParseAPIError(409, R"({"error":"conflict"})")), true,
       R"({"error":"remove resource: API request failed with status 409: conflict","errorCode":"conflict","status":409})"
       "\n"},
      {"status only", client::MakeError(client::ParseAPIError(502, "<html>")), true,
       R"({"error":"remove resource: API request failed with status 502","status":502})" "\n"},
      {"with issues", client::MakeError(client::ParseAPIError(
           422, R"({"error":"invalid","issues":[{"path":" name ","message":"too <long>"},{"path":"","message":"x"}]})")),
       true,
       R"j({"error":"remove resource: API request failed with status 422: invalid (name: too \u003clong\u003e; x)",)j"
       R"("errorCode":"invalid","status":422})"
       "\n"},
      {"no answer", Error("perform request DELETE /api/v1/resources/r: connection refused"), true,
       R"({"error":"remove resource: perform request DELETE /api/v1/resources/r: connection refused"})" "\n"},
  };
  for (const auto& c : cases) {
    // Fresh output for each row, since the stream is compared as a whole.
    TestDeps t;
    Error err = shareRequestError(t.deps, c.asJSON, "remove resource", c.cause);
    EXPECT_EQ(err.Message(), "remove resource: " + c.cause.Message()) << c.name;
    // The API error stays inspectable through the wrapping.
    EXPECT_EQ(err.As<client::APIError>() != nullptr, c.cause.As<client::APIError>() != nullptr) << c.name;
    EXPECT_EQ(t.out.str(), c.out) << c.name;
  }

  // Standard output that cannot be written: the error says so as well.
  TestDeps closed;
  std::ostringstream broken;
  // With badbit set every write to the stream fails, which stands for a closed standard output.
  broken.setstate(std::ios::badbit);
  closed.deps.Stdout = &broken;
  Error err = shareRequestError(closed.deps, true, "get share", Error("boom"));
  // The original cause stays in front and the write failure follows in brackets. Only the
  // beginning is compared, so the system's own wording of the failure is left open.
  EXPECT_THAT(err.Message(), ::testing::StartsWith("get share: boom (write JSON error: write /dev/stdout: "));
}

// The code serves as the whole error message and, with JSON, as the one member of the printed
// object. The first call prints nothing, so the second comparison sees exactly one line.
TEST(ShareErrorOutput, BindFailureIsTheCodeAndItsOnlyKey) {
  TestDeps t;
  EXPECT_EQ(shareBindFailure(t.deps, false, "SHARE_NOT_FOUND").Message(), "SHARE_NOT_FOUND");
  EXPECT_EQ(t.out.str(), "");
  EXPECT_EQ(shareBindFailure(t.deps, true, "SHARE_NOT_FOUND").Message(), "SHARE_NOT_FOUND");
  EXPECT_EQ(t.out.str(), "{\"errorCode\":\"SHARE_NOT_FOUND\"}\n");

  // A line that cannot be written is the failure reported instead.
  TestDeps closed;
  std::ostringstream broken;
  broken.setstate(std::ios::badbit);
  closed.deps.Stdout = &broken;
  // Unlike shareRequestError, which keeps the cause in front, the message here starts with the
  // write failure and not with FORBIDDEN.
  EXPECT_THAT(shareBindFailure(closed.deps, true, "FORBIDDEN").Message(), ::testing::StartsWith("write /dev/stdout: "));
}

}  // namespace
}  // namespace ravo::commands
