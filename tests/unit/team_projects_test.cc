/*
 * Covers the team-projects commands from their arguments to the printed line, and the record
 * decoding and encoding beneath them. Direct tests check how upsert parameters become a request
 * body, how a record is printed again, and how a wrong type is reported. The command tests build a
 * new fixture for each case, run it against a scripted transport, and compare the output, the
 * error and the recorded request. Together they fix an order: arguments are checked first, then
 * the sign-in, then one request is sent and its answer is decoded before anything is printed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/team_projects.h"
#include "commands/team_projects.h"
#include "support/error_matchers.h"
#include "support/signed_in_commands.h"

namespace ravo::commands {
namespace {

using ravo::testing::FailsWith;
using ravo::testing::IsOk;

constexpr const char* kAPI = "http://api.test";
// In the argument tests this error is the sign that the argument checks were passed.
constexpr const char* kNotSignedIn = "profile \"local\" is not logged in; run `ravo login`";
// Spelled exactly as the encoder prints it, so it serves both as an answer and as expected output.
// The project id has a space and a slash to exercise path escaping. The number in metadata is 2^64
// + 1, which neither a 64-bit integer nor a double holds exactly, so it survives only if metadata
// is kept as text.
constexpr const char* kRecord =
    R"({"id":"tp-1","workspaceId":"ws-1","projectId":"a b/c","resourceId":"r-1","ownerMemberId":"m-1",)"
    R"("displayName":"Deck","visibility":"team","syncState":"synced","lastSyncedVersionId":null,)"
    R"("publishedVersionId":"ver-2","metadata":{"n":18446744073709551617},"createdAt":"t0","updatedAt":"t1",)"
    R"("access":{"canView":true,"canComment":true,"canEdit":false,"frozen":true}})";

// A profile whose platform is a scripted transport.
struct Catalog : ravo::testing::SignedInCommands {
  // Each case constructs its own, so no queued reply, recorded request or output carries over to
  // the next.
  explicit Catalog(bool signedIn = true) : SignedInCommands("team-projects", kAPI, signedIn) {}
};

// Folds both outcomes into one string, so a case needs a single expected column; the "error: "
// prefix keeps a message from being taken for a body.
std::string upsertBody(const teamProjectsUpsertParams& params) {
  auto input = buildUpsertTeamProjectInput(params);
  if (!input) return "error: " + input.error().Message();
  return client::EncodeUpsertTeamProjectInput(*input);
}

TEST(TeamProjectsUpsert, BodyCarriesOnlyNonEmptyTrimmedValuesAndObjectMetadata) {
  struct Case {
    // In order: project id, resource id, display name, sync state, last synced version id,
    // metadata text.
    teamProjectsUpsertParams params;
    std::string body;
  } cases[] = {
      {{" p ", " r-1 ", " ", "\t", "", ""}, R"({"resourceId":"r-1"})"},
      {{"p", "r-1", " Deck <1> ", " synced ", " ver-9 ", " null "},
       R"({"resourceId":"r-1","displayName":"Deck \u003c1\u003e","syncState":"synced","lastSyncedVersionId":"ver-9"})"},
      // Metadata is passed on as compact text: every digit, its own key order.
      {{"p", "r-1", "", "", "", R"( { "z": 18446744073709551617, "a": [1.50, "&"] } )"},
       R"({"resourceId":"r-1","metadata":{"z":18446744073709551617,"a":[1.50,"\u0026"]}})"},
      {{"p", "r-1", "", "", "", "{}"}, R"({"resourceId":"r-1","metadata":{}})"},
      // The checks, first failure wins.
      {{" ", " ", "", "", "", "[]"}, "error: projectId is required"},
      {{"p", " ", "", "", "", "[]"}, "error: --resource-id is required"},
      {{"p", "r-1", "", "", "", "[1]"},
       "error: --metadata-json must be a JSON object: json: cannot unmarshal array into value of type object"},
      {{"p", "r-1", "", "", "", R"("x")"},
       "error: --metadata-json must be a JSON object: json: cannot unmarshal string into value of type object"},
  };
  for (const auto& c : cases) EXPECT_EQ(upsertBody(c.params), c.body) << c.params.metadataJSON;

  // Text that is no JSON at all is refused under the same prefix.
  EXPECT_THAT(upsertBody({"p", "r-1", "", "", "", "{"}),
              ::testing::StartsWith("error: --metadata-json must be a JSON object: "));
}

// The profile is signed out, so any error other than kNotSignedIn shows that the argument check
// ran first. Visibility is trimmed but compared case-sensitively: " team " gets as far as the
// sign-in, "Team" does not.
TEST(TeamProjectsCommands, ArgumentsAreCheckedBeforeTheProfileIsRead) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"get", " "}, "projectId is required"},
      {{"get"}, "accepts 1 arg(s), received 0"},
      {{"upsert", "p"}, "--resource-id is required"},
      {{"upsert", "p", "--resource-id", "r", "--metadata-json", "[]"},
       "--metadata-json must be a JSON object: json: cannot unmarshal array into value of type object"},
      {{"ensure-private", "\t"}, "projectId is required"},
      {{"visibility", " ", "team"}, "projectId is required"},
      {{"visibility", "p", "Team"}, "visibility must be private or team"},
      {{"visibility", "p", "PRIVATE"}, "visibility must be private or team"},
      {{"visibility", "p", "public"}, "visibility must be private or team"},
      {{"visibility", "p"}, "accepts 2 arg(s), received 1"},
      {{"register-resource", " ", "r"}, "projectId is required"},
      {{"register-resource", "p", " "}, "resourceId is required"},
      {{"remove", ""}, "projectId is required"},
      {{"list", "extra"}, "accepts 0 arg(s), received 1"},
      // Past the checks, the missing sign-in is what stops the command.
      {{"list"}, kNotSignedIn},
      {{"visibility", "p", " team "}, kNotSignedIn},
      {{"visibility", "p", "private"}, kNotSignedIn},
      {{"register-resource", "p", "r"}, kNotSignedIn},
  };
  for (const auto& c : cases) {
    Catalog catalog(/*signedIn=*/false);
    EXPECT_THAT(catalog.Run(c.args), FailsWith(c.error)) << c.args[0];
    // The error is returned to the caller and is not written to the output.
    EXPECT_EQ(catalog.t.out.str(), "") << c.args[0];
    // A refused command must not have reached the network.
    EXPECT_TRUE(catalog.transport->Requests().empty()) << c.args[0];
  }
}

TEST(TeamProjectRecord, PrintedInDeclarationOrderWithAbsentMembersAsTheRecordSaysThem) {
  struct Case {
    const char* name;
    std::string answer;
    std::string printed;
  } cases[] = {
      {"complete, in another order, with unknown members",
       R"({"access":{"frozen":true,"canEdit":false,"canComment":true,"canView":true,"extra":1},"updatedAt":"t1",)"
       R"("createdAt":"t0","metadata":{"n":18446744073709551617},"publishedVersionId":"ver-2",)"
       R"("lastSyncedVersionId":null,"syncState":"synced","visibility":"team","displayName":"Deck",)"
       R"("ownerMemberId":"m-1","resourceId":"r-1","projectId":"a b/c","workspaceId":"ws-1","id":"tp-1","new":[]})",
       kRecord},
      // Absent: "publishedVersionId" left out, nullable members null, the rest zero.
      {"empty", "{}",
       R"({"id":"","workspaceId":"","projectId":"","resourceId":"","ownerMemberId":"","displayName":null,)"
       R"("visibility":"","syncState":"","lastSyncedVersionId":null,"metadata":null,"createdAt":"","updatedAt":"",)"
       R"("access":{"canView":false,"canComment":false,"canEdit":false,"frozen":false}})"},
      // A published version id the server sent is kept as it came: null, a number, an object.
      {"published null", R"({"publishedVersionId":null,"metadata":null,"access":null})",
       R"({"id":"","workspaceId":"","projectId":"","resourceId":"","ownerMemberId":"","displayName":null,)"
       R"("visibility":"","syncState":"","lastSyncedVersionId":null,"publishedVersionId":null,"metadata":null,)"
       R"("createdAt":"","updatedAt":"","access":{"canView":false,"canComment":false,"canEdit":false,"frozen":false}})"},
      {"published number", R"({"id":"x\u001b[2J\r\n","publishedVersionId": 12345678901234567890 ,"displayName":"<&>"})",
       R"({"id":"x\u001b[2J\r\n","workspaceId":"","projectId":"","resourceId":"","ownerMemberId":"",)"
       R"("displayName":"\u003c\u0026\u003e","visibility":"","syncState":"","lastSyncedVersionId":null,)"
       R"("publishedVersionId":12345678901234567890,"metadata":null,"createdAt":"","updatedAt":"",)"
       R"("access":{"canView":false,"canComment":false,"canEdit":false,"frozen":false}})"},
  };
  for (const auto& c : cases) {
    auto record = client::DecodeTeamProjectRecord(c.answer);
    ASSERT_THAT(record, IsOk()) << c.name;
    EXPECT_EQ(client::EncodeTeamProjectRecord(*record), c.printed) << c.name;
  }

  auto removed = client::DecodeDeleteTeamProjectResponse(R"({"ok":true})");
  ASSERT_THAT(removed, IsOk());
  // A project missing from the answer is printed as null, not left out.
  EXPECT_EQ(client::EncodeDeleteTeamProjectResponse(*removed), R"({"ok":true,"project":null})");
  auto listed = client::DecodeTeamProjectListResponse(R"({"workspaceId":"ws-1","projects":null})");
  ASSERT_THAT(listed, IsOk());
  // A null list is printed as an empty array, so a reader of the output can always iterate over
  // it.
  EXPECT_EQ(client::EncodeTeamProjectListResponse(*listed), R"({"workspaceId":"ws-1","projects":[]})");
}

// A wrong member is reported with the type that directly holds it, so "frozen" is named under
// TeamProjectAccess and not under the record. When a whole value is wrong there is no field to
// name, and the message gives the type alone. Metadata sent as the string "{}" is refused: its
// content is not parsed.
TEST(TeamProjectRecord, WrongTypesAreRefusedNamingTheField) {
  struct Case {
    std::string answer;
    std::string error;
  } cases[] = {
      {R"({"metadata":[1]})", "json: cannot unmarshal array into field TeamProjectRecord.metadata of type object"},
      {R"({"metadata":"{}"})", "json: cannot unmarshal string into field TeamProjectRecord.metadata of type object"},
      {R"({"access":true})", "json: cannot unmarshal bool into field TeamProjectRecord.access of type object"},
      {R"({"access":{"frozen":"no"}})",
       "json: cannot unmarshal string into field TeamProjectAccess.frozen of type bool"},
      {R"({"displayName":7})", "json: cannot unmarshal number into field TeamProjectRecord.displayName of type string"},
      {R"([])", "json: cannot unmarshal array into value of type TeamProjectRecord"},
  };
  for (const auto& c : cases) EXPECT_THAT(client::DecodeTeamProjectRecord(c.answer), FailsWith(c.error)) << c.answer;
  EXPECT_THAT(client::DecodeTeamProjectListResponse(R"({"projects":{}})"),
              FailsWith("json: cannot unmarshal object into field TeamProjectListResponse.projects of type array"));
  // The list itself has the right type here, so the error is that of decoding the element as a
  // record.
  EXPECT_THAT(client::DecodeTeamProjectListResponse(R"({"projects":[1]})"),
              FailsWith("json: cannot unmarshal number into value of type TeamProjectRecord"));
}

// The project id is trimmed before it is escaped, as " a b/c " and "a b/c" reach the same path. An
// id of ".." goes out as %2E%2E, so it does not stand in the path as a bare step to the parent.
// For register-resource the printed line is fixed and does not repeat the answer's "ok" value.
TEST(TeamProjectsCommands, EachCommandMakesItsOneRequestAndPrintsOneLine) {
  // "a b/c" as one path segment: the space becomes %20 and the slash %2F.
  constexpr const char* kPath = "/api/v1/team-projects/a%20b%2Fc";
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    std::string method, path;
    // nullopt means that the request has no body at all, which is different from an empty one.
    std::optional<std::string> body;
    // Expected value of bodyNotResendable. It is true for the two POST commands, even though
    // ensure-private has no body, and false for GET, PUT, PATCH and DELETE.
    bool sentOnce;
    std::string out;
  } cases[] = {
      {{"list"}, std::string(R"({"workspaceId":"ws-1","projects":[)") + kRecord + "," + kRecord + "]}", "GET",
       "/api/v1/team-projects", std::nullopt, false,
       std::string(R"({"workspaceId":"ws-1","projects":[)") + kRecord + "," + kRecord + "]}\n"},
      {{"get", " a b/c ", "--json"}, kRecord, "GET", kPath, std::nullopt, false, std::string(kRecord) + "\n"},
      {{"upsert", "a b/c", "--resource-id", " r-1 ", "--sync-state", "synced", "--metadata-json", "null"}, kRecord,
       "PUT", kPath, R"({"resourceId":"r-1","syncState":"synced"})", false, std::string(kRecord) + "\n"},
      {{"ensure-private", "a b/c"}, kRecord, "POST", std::string(kPath) + "/ensure-private", std::nullopt, true,
       std::string(kRecord) + "\n"},
      {{"visibility", "a b/c", "team"}, kRecord, "PATCH", std::string(kPath) + "/visibility",
       R"({"visibility":"team"})", false, std::string(kRecord) + "\n"},
      {{"register-resource", "a b/c", " r/2 "}, R"({"ok":false})", "POST", std::string(kPath) + "/resources",
       R"({"resourceId":"r/2"})", true, "{\"ok\":true}\n"},
      {{"remove", ".."}, R"({"ok":true,"project":null})", "DELETE", "/api/v1/team-projects/%2E%2E", std::nullopt,
       false, "{\"ok\":true,\"project\":null}\n"},
  };
  for (const auto& c : cases) {
    Catalog catalog;
    // Set before Run, with spaces around it; the header check at the end of the loop expects the
    // trimmed "ws-1".
    catalog.state.env().Set("RAVO_WORKSPACE_ID", " ws-1 ");
    catalog.transport->Reply(200, {{"Content-Type", "application/json"}}, c.answer);
    EXPECT_THAT(catalog.Run(c.args), IsOk()) << c.args[0];
    EXPECT_EQ(catalog.t.out.str(), c.out) << c.args[0];
    auto sent = catalog.transport->Requests();
    // One request per command, and the guard for the sent[0] lines below.
    ASSERT_EQ(sent.size(), 1u) << c.args[0];
    EXPECT_EQ(sent[0].method, c.method) << c.args[0];
    EXPECT_EQ(sent[0].url, kAPI + c.path) << c.args[0];
    EXPECT_EQ(sent[0].body, c.body) << c.args[0];
    EXPECT_EQ(sent[0].bodyNotResendable, c.sentOnce) << c.args[0];
    EXPECT_THAT(sent[0].headers,
                ::testing::Contains(std::pair<std::string, std::string>("x-ravo-workspace-id", "ws-1")));
  }
}

// An API failure always gives the status, followed by the code from the answer's "error" member if
// there is one; "<html>" has none, so the message ends at 500. A 200 answer can fail too, when its
// body is empty or has the wrong shape.
TEST(TeamProjectsCommands, FailuresAreWrappedAsEachCommandSays) {
  // The "message" text does not appear in any expected error; only the code is shown.
  constexpr const char* kRefused = R"({"error":"team_project_not_found","message":"no"})";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string answer;
    std::string error;
  } cases[] = {
      {{"list"}, 500, "<html>", "list team projects: API request failed with status 500"},
      {{"get", "p"}, 404, kRefused, "get team project: API request failed with status 404: team_project_not_found"},
      {{"get", "p"}, 200, "", "get team project: decode response JSON: unexpected end of JSON input"},
      {{"upsert", "p", "--resource-id", "r"}, 400, R"({"error":"invalid_request"})",
       "upsert team project: API request failed with status 400: invalid_request"},
      {{"remove", "p"}, 403, R"({"error":"forbidden"})",
       "remove team project: API request failed with status 403: forbidden"},
      // These three return the call's failure as it is.
      {{"ensure-private", "p"}, 404, kRefused, "API request failed with status 404: team_project_not_found"},
      {{"visibility", "p", "private"}, 404, kRefused, "API request failed with status 404: team_project_not_found"},
      {{"register-resource", "p", "r"}, 200, "[]",
       "decode response JSON: json: cannot unmarshal array into value of type RegisterTeamProjectResourceResponse"},
  };
  for (const auto& c : cases) {
    Catalog catalog;
    catalog.transport->Reply(c.status, {{"Content-Type", "application/json"}}, c.answer);
    EXPECT_THAT(catalog.Run(c.args), FailsWith(c.error)) << c.args[0];
    // Nothing is printed on failure, not even when the status was 200 and only decoding failed.
    EXPECT_EQ(catalog.t.out.str(), "") << c.args[0];
  }
}

}  // namespace
}  // namespace ravo::commands
