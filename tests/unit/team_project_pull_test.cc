/*
 * Checks the authorization for pulling a team project, which comes in two steps: a plan with a
 * manifest and downloads, then a receipt that must bind the same facts. Most tests start from one
 * valid plan and change a copy, so a refusal can be traced to the change. The freshness check
 * takes the current time as an argument, which keeps its results independent of the real clock.
 * The last test sends both calls through a recording transport, where the binding taken from the
 * plan becomes the body of the receipt request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "resource/team_project_pull.h"
#include "core/json.h"
#include "core/text.h"
#include "support/error_matchers.h"
#include "support/recording_transport.h"

namespace ravo::resource {
namespace {

using namespace std::chrono_literals;
using ravo::testing::FailsWith;
using ravo::testing::IsOk;

// Same instant as authorizedAt in kPlanJSON. The quarter second puts the end of the window between
// whole seconds, so a comparison that drops fractions would fail the cases below.
constexpr const char* kAuthorizedAt = "2027-01-04T14:00:00.25Z";
// Written without spaces and in the order the encoder uses, because the round trip compares the
// text byte for byte. The values also satisfy every validation rule: resourceTeamId equals
// workspaceId, the viewer is not the owner, the state is active, and the window from 00.25 to
// 02.25 is exactly 2 s.
constexpr const char* kPlanJSON =
    R"({"schemaVersion":1,"workspaceId":"ws-1","resourceTeamId":"ws-1","viewerMemberId":"member-viewer",)"
    R"("ownerMemberId":"member-owner","projectId":"proj/1","resourceId":"res-1","ref":"published","version":3,)"
    R"("versionId":"ver-3","manifestDigest":"sha256:abc","lifecycleState":"active",)"
    R"("authorizedAt":"2027-01-04T14:00:00.25Z","expiresAt":"2027-01-04T14:00:02.25Z",)"
    R"("manifest":{"digest":"sha256:abc","entries":[{"path":"a","type":"file","executable":false,)"
    R"("blobDigest":"sha256:def","symlinkTarget":null}]},)"
    R"("downloads":[{"digest":"sha256:def","url":"https://store/a","method":"GET","expiresInSeconds":60}]})";

// Decodes anew on each call, so a test can change its copy without touching the next case.
TeamProjectPullAuthorization Plan() {
  auto decoded = DecodeTeamProjectPullAuthorization(*ParseJSON(kPlanJSON));
  EXPECT_THAT(decoded, IsOk());
  return *decoded;
}

// Takes well-formed literals only, since the parse result is dereferenced at once. Malformed
// stamps under test are stored in the authorization as strings and do not come through here.
std::chrono::system_clock::time_point At(const char* rfc3339) { return ParseRFC3339(rfc3339)->ToSystem(); }

// Agrees with kPlanJSON in project, ref, version and workspace. Changing either one alone makes
// the unchanged plan fail.
const TeamProjectPullRequest kRequest{"proj/1", "published", 3, "ws-1"};

TEST(TeamProjectPullAuthorization, DecodesAndEncodesInDeclarationOrder) {
  TeamProjectPullAuthorization plan = Plan();
  // The binding holds the ten identity fields. Lifecycle, times, manifest and downloads are not
  // part of it.
  EXPECT_EQ(plan.Binding(), (TeamProjectPullBinding{"ws-1", "ws-1", "member-viewer", "member-owner", "proj/1", "res-1",
                                                    "published", 3, "ver-3", "sha256:abc"}));
  ASSERT_TRUE(plan.Manifest);
  EXPECT_EQ(plan.Manifest->Entries.size(), 1u);
  EXPECT_EQ(plan.Downloads.at(0).URL, "https://store/a");
  EXPECT_EQ(EncodeJSON(EncodeTeamProjectPullAuthorization(plan)), kPlanJSON);

  // The receipt as the pull prints it: no manifest or downloads, the count
  // last, a null lifecycle kept.
  TeamProjectPullAuthorization receipt = plan;
  receipt.Manifest.reset();
  receipt.Downloads.clear();
  receipt.LifecycleState.reset();
  receipt.ManifestEntryCount = 1;
  std::string text = EncodeJSON(EncodeTeamProjectPullAuthorization(receipt));
  // Matching the end of the text shows that nothing stands between expiresAt and the count, so the
  // cleared manifest and downloads leave no empty members behind.
  EXPECT_THAT(text, ::testing::EndsWith(
                        R"("lifecycleState":null,"authorizedAt":"2027-01-04T14:00:00.25Z",)"
                        R"("expiresAt":"2027-01-04T14:00:02.25Z","manifestEntryCount":1})"));
  EXPECT_EQ(EncodeJSON(EncodeTeamProjectPullBinding(plan.Binding())),
            R"({"workspaceId":"ws-1","resourceTeamId":"ws-1","viewerMemberId":"member-viewer",)"
            R"("ownerMemberId":"member-owner","projectId":"proj/1","resourceId":"res-1","ref":"published",)"
            R"("version":3,"versionId":"ver-3","manifestDigest":"sha256:abc"})");
}

TEST(TeamProjectPullAuthorization, RefusesWrongTypes) {
  // Every body is well-formed JSON, so ParseJSON succeeds and the refusal comes from the decoder's
  // type checks.
  for (const char* body : {R"({"version":"3"})", R"({"downloads":{}})", R"({"manifest":[]})", R"([])",
                           R"({"lifecycleState":1})", R"({"manifestEntryCount":1.5})"}) {
    EXPECT_FALSE(DecodeTeamProjectPullAuthorization(*ParseJSON(body))) << body;
  }
}

// Checks run from schema version to request match, complete binding, workspace and lifecycle, and
// the first failure is reported. With the workspace and team ids both empty, the workspace also
// differs from the "ws-1" asked for, yet the error is the incomplete binding, because that check
// comes first. The "ws-2" case changes both ids together, since changing one alone would already
// break the binding.
TEST(TeamProjectPullAuthorization, ChecksEachRuleInOrder) {
  struct Case {
    const char* name;
    // Applied to a fresh valid plan.
    std::function<void(TeamProjectPullAuthorization&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"schema 2", [](auto& a) { a.SchemaVersion = 2; }, "unsupported schema version"},
      {"schema 2 beats every other fault", [](auto& a) { a.SchemaVersion = 2, a.ProjectID = "x", a.LifecycleState.reset(); },
       "unsupported schema version"},
      {"another project", [](auto& a) { a.ProjectID = "proj/2"; }, "project, ref, or version mismatch"},
      {"another ref", [](auto& a) { a.Ref = "latest"; }, "project, ref, or version mismatch"},
      {"another version", [](auto& a) { a.Version = 4; }, "project, ref, or version mismatch"},
      {"viewer is the owner", [](auto& a) { a.ViewerMemberID = a.OwnerMemberID; }, "incomplete authorization binding"},
      {"no viewer", [](auto& a) { a.ViewerMemberID.clear(); }, "incomplete authorization binding"},
      {"no owner", [](auto& a) { a.OwnerMemberID.clear(); }, "incomplete authorization binding"},
      {"resource of another team", [](auto& a) { a.ResourceTeamID = "team-other"; },
       "incomplete authorization binding"},
      {"no workspace", [](auto& a) { a.WorkspaceID.clear(), a.ResourceTeamID.clear(); },
       "incomplete authorization binding"},
      {"no resource", [](auto& a) { a.ResourceID.clear(); }, "incomplete authorization binding"},
      {"no version id", [](auto& a) { a.VersionID.clear(); }, "incomplete authorization binding"},
      {"no manifest digest", [](auto& a) { a.ManifestDigest.clear(); }, "incomplete authorization binding"},
      {"another workspace than asked", [](auto& a) { a.WorkspaceID = a.ResourceTeamID = "ws-2"; },
       "workspace mismatch"},
      {"lifecycle absent", [](auto& a) { a.LifecycleState.reset(); }, "workspace is not active"},
      {"lifecycle suspended", [](auto& a) { a.LifecycleState = "suspended"; }, "workspace is not active"},
      {"lifecycle Active", [](auto& a) { a.LifecycleState = "Active"; }, "workspace is not active"},
  };
  // The unchanged plan must pass first; otherwise the refusals below could have a cause other than
  // the change.
  EXPECT_THAT(validateTeamProjectPullAuthorization(Plan(), kRequest), IsOk());
  for (const auto& c : cases) {
    TeamProjectPullAuthorization a = Plan();
    c.change(a);
    EXPECT_THAT(validateTeamProjectPullAuthorization(a, kRequest), FailsWith(c.error)) << c.name;
  }
}

// Fresh means that now is strictly before expiresAt and that the window is longer than zero and at
// most 2 s. From 00.25 to 02.25 is 2 s and allowed; one nanosecond more is refused, even with now
// well inside. The cases at 13:00 lie before both stamps, so it is the empty or negative window
// that refuses them.
TEST(TeamProjectPullAuthorization, IsFreshOnlyWithinItsOwnShortWindow) {
  struct Case {
    const char* authorizedAt;
    const char* expiresAt;
    const char* now;
    const char* error;  // nullptr: fresh
  };
  const Case cases[] = {
      {kAuthorizedAt, "2027-01-04T14:00:02.25Z", "2027-01-04T14:00:01Z", nullptr},
      {kAuthorizedAt, "2027-01-04T14:00:02.25Z", "2027-01-04T14:00:02.249999999Z", nullptr},
      // Another offset for the same instants; a window of exactly 2 s.
      {"2027-01-04T15:00:00.25+01:00", "2027-01-04T14:00:02.25Z", "2027-01-04T14:00:01Z", nullptr},
      {kAuthorizedAt, "2027-01-04T14:00:01Z", "2027-01-04T14:00:00.5Z", nullptr},
      // A 3 s window is refused though it has not yet run out.
      {kAuthorizedAt, "2027-01-04T14:00:03.25Z", "2027-01-04T14:00:01Z", "authorization expired"},
      {kAuthorizedAt, "2027-01-04T14:00:02.250000001Z", "2027-01-04T14:00:01Z", "authorization expired"},
      {kAuthorizedAt, "2027-01-04T14:00:02.25Z", "2027-01-04T14:00:02.25Z", "authorization expired"},
      {kAuthorizedAt, "2027-01-04T14:00:02.25Z", "2027-01-04T14:05:00Z", "authorization expired"},
      {kAuthorizedAt, kAuthorizedAt, "2027-01-04T13:00:00Z", "authorization expired"},
      {kAuthorizedAt, "2027-01-04T13:59:59Z", "2027-01-04T13:00:00Z", "authorization expired"},
      {"2027-01-04 14:00:00Z", "2027-01-04T14:00:02Z", "2027-01-04T14:00:01Z", "invalid authorizedAt"},
      {"", "2027-01-04T14:00:02Z", "2027-01-04T14:00:01Z", "invalid authorizedAt"},
      {kAuthorizedAt, "tomorrow", "2027-01-04T14:00:01Z", "invalid expiresAt"},
  };
  for (const auto& c : cases) {
    TeamProjectPullAuthorization a = Plan();
    a.AuthorizedAt = c.authorizedAt;
    a.ExpiresAt = c.expiresAt;
    auto fresh = validateFreshPullAuthorization(a, At(c.now));
    // The else belongs to this if: the gtest macros are built so that they cannot capture it.
    if (c.error)
      EXPECT_THAT(fresh, FailsWith(c.error)) << c.authorizedAt << " " << c.expiresAt << " " << c.now;
    else
      EXPECT_THAT(fresh, IsOk()) << c.authorizedAt << " " << c.expiresAt << " " << c.now;
  }
}

TEST(TeamProjectPullAuthorization, ReceiptMustBindWhatThePlanBound) {
  TeamProjectPullAuthorization plan = Plan();
  TeamProjectPullAuthorization receipt = plan;
  receipt.Manifest.reset();
  receipt.Downloads.clear();
  receipt.AuthorizedAt = "2027-01-04T14:00:05Z";  // a receipt has its own window
  // Passes although the new AuthorizedAt is later than the plan's expiresAt of 14:00:02.25, so
  // this check does not compare times.
  EXPECT_THAT(validateMatchingPullReceipt(plan, receipt), IsOk());

  // Each call changes its own copy of the good receipt while the plan stays fixed.
  auto changed = [&](auto change) {
    TeamProjectPullAuthorization r = receipt;
    change(r);
    return validateMatchingPullReceipt(plan, r);
  };
  EXPECT_THAT(changed([](auto& r) { r.VersionID = "ver-4"; }), FailsWith("authorization binding changed"));
  EXPECT_THAT(changed([](auto& r) { r.ViewerMemberID = "member-else"; }), FailsWith("authorization binding changed"));
  // Lifecycle and schema version are outside the binding, so a receipt that differs in them gets
  // its own message instead of "authorization binding changed".
  EXPECT_THAT(changed([](auto& r) { r.LifecycleState = "suspended"; }), FailsWith("workspace is not active"));
  EXPECT_THAT(changed([](auto& r) { r.SchemaVersion = 2; }), FailsWith("unsupported schema version"));
}

TEST(TeamProjectPullAuthorization, PlanAndReceiptArePostedOnceToEscapedPaths) {
  auto transport = std::make_shared<ravo::testing::RecordingTransport>();
  // Replies are used in the order they are queued: plan, receipt, then the refusal for the third
  // call.
  transport->Reply(200, {}, kPlanJSON).Reply(200, {}, kPlanJSON).Reply(403, {}, R"({"error":"not_team_member"})");
  client::Client c = client::Client::New("http://platform.test", transport).WithWorkspaceID("ws-1");
  auto plan = GetTeamProjectPullPlan(Context::Background(), c, "ck", "proj/1", 3, "published");
  ASSERT_THAT(plan, IsOk());
  // Sends back the binding of the plan just received, so the ASSERT on the plan has to come first.
  auto receipt = GetTeamProjectPullReceipt(Context::Background(), c, "ck", "proj/1", plan->Binding());
  ASSERT_THAT(receipt, IsOk());
  EXPECT_THAT(GetTeamProjectPullPlan(Context::Background(), c, "ck", "proj/1", 3, "published"),
              FailsWith("API request failed with status 403: not_team_member"));

  auto requests = transport->Requests();
  // Three calls and three requests: the 403 is not tried again.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  // The slash in "proj/1" becomes %2F, which keeps the id in one path segment.
  EXPECT_EQ(requests[0].url, "http://platform.test/api/v1/team-projects/proj%2F1/pull-plan");
  EXPECT_EQ(requests[0].body, R"({"expectedVersion":3,"ref":"published"})");
  EXPECT_EQ(requests[1].url, "http://platform.test/api/v1/team-projects/proj%2F1/pull-receipt");
  EXPECT_EQ(requests[1].body, EncodeJSON(EncodeTeamProjectPullBinding(plan->Binding())));
  for (const auto& r : requests) {
    // Holds for the refused request too, as the mark is set on sending and does not depend on the
    // answer.
    EXPECT_TRUE(r.bodyNotResendable) << r.url;
    EXPECT_THAT(r.headers, ::testing::Contains(std::pair<std::string, std::string>("x-ravo-workspace-id", "ws-1")));
  }
}

}  // namespace
}  // namespace ravo::resource
