/*
 * Follows a model list from the request path through decoding, validation and canonical form to
 * the written output. The first tests call those steps directly with tables of cases; the last
 * three run the model commands as a whole, with a fake Ridu server for model list and bundled data
 * for model preset. Entry supplies a valid model that a test then spoils or extends in one place.
 * Error texts are compared in full, because they name the request and the index of the bad entry.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "client/api_error.h"
#include "client/models.h"
#include "commands/model.h"
#include "commands/root.h"
#include "support/error_matchers.h"
#include "support/fake_server.h"
#include "support/test_deps.h"
#include "support/test_env.h"

namespace ravo::commands {
namespace {

using client::Model;
using ravo::testing::FailsWith;
using ravo::testing::FakeServer;
using ravo::testing::IsOk;
using ravo::testing::StateDir;
using ravo::testing::TestDeps;

// The arguments start with the subcommand, without a program name. Each call gets its own command
// tree, so no parsed flag survives into the next run.
Status RunRavo(TestDeps& t, std::vector<std::string> args) {
  auto root = NewRootCommand(t.deps);
  return ExecuteCommand(*root, Context::Background(), std::move(args));
}

// Fills in what validation asks for, id, object and owner, and leaves the optional members unset
// so that a test can tell unset from false or empty.
Model Entry(std::string id, int64_t created = 0, std::string owner = "zuv") {
  Model m;
  m.ID = std::move(id);
  m.Object = "model";
  m.Created = created;
  m.OwnedBy = std::move(owner);
  return m;
}

// The path leaves out /v1 when the last segment of the base URL is already v1, so the two joined
// give it once. Trailing slashes do not matter and the segment is compared after decoding, so
// %76%31 counts as v1 while v10 and xv1 do not. A base that is not a URL keeps the prefix, even if
// it ends in /v1.
TEST(RiduModelsPath, PrefixAndQuery) {
  struct Case {
    std::string url;
    bool all, internal;
    std::string path;
  } cases[] = {
      {"https://ridu.example", false, false, "/v1/models"},
      {"https://ridu.example/", false, false, "/v1/models"},
      {"https://ridu.example/v1", false, false, "/models"},
      {"https://ridu.example/v1/", false, false, "/models"},
      {"https://ridu.example/v1//", false, false, "/models"},
      {"https://ridu.example/gateway/v1", false, false, "/models"},
      {"https://ridu.example/gateway", false, false, "/v1/models"},
      {"https://ridu.example/v10", false, false, "/v1/models"},
      {"https://ridu.example/xv1", false, false, "/v1/models"},
      {"https://ridu.example/%76%31", false, false, "/models"},
      {"https://ridu.example/v1", true, false, "/models?all=true"},
      {"https://ridu.example", false, true, "/v1/models?include_internal=true"},
      {"https://ridu.example/v1/", true, true, "/models?all=true&include_internal=true"},
      {"://not a url/v1", false, false, "/v1/models"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client::riduModelsPath(c.url, c.all, c.internal), c.path) << c.url << " " << c.all << c.internal;
}

TEST(ModelListResponse, ChecksNameTheLabelAndIndexInOrder) {
  // The label is put in front of each message unchanged, which is how an error comes to name the
  // exact request, query included.
  const std::string label = "/v1/models?all=true";
  struct Case {
    const char* body;
    std::string error;  // empty: valid
  } cases[] = {
      {R"({"object":"list","data":[]})", ""},
      {R"({"object":"list","data":[{"id":"a","object":"model","owned_by":"zuv"}]})", ""},
      {R"({"object":"List","data":[]})", label + " response object must be list"},
      {R"({"data":[]})", label + " response object must be list"},
      {R"({"object":"list"})", label + " response missing data"},
      {R"({"object":"list","data":null})", label + " response missing data"},
      {R"({"object":"list","data":[{"id":"a","object":"model","owned_by":"z"},{"id":" \t","object":"model","owned_by":"z"}]})",
       label + " response data[1].id is required"},
      {R"({"object":"list","data":[null]})", label + " response data[0].id is required"},
      {R"({"object":"list","data":[{"id":"a","object":"models","owned_by":"z"}]})",
       label + " response data[0].object must be model"},
      {R"({"object":"list","data":[{"id":"a","owned_by":"z"}]})", label + " response data[0].object must be model"},
      {R"({"object":"list","data":[{"id":"a","object":"model","owned_by":"z"},{"id":"b","object":"model"}]})",
       label + " response data[1].owned_by is required"},
      // The id is checked before the entry's object.
      {R"({"object":"list","data":[{"object":"x"}]})", label + " response data[0].id is required"},
  };
  for (const auto& c : cases) {
    auto decoded = client::DecodeModelListResponse(*ParseJSON(c.body));
    // Every body here must decode: absent and null members are left to validation, and a null
    // entry becomes an empty model that fails on its id. The decoded value still has to tell
    // missing data from an empty array, since the empty array is valid.
    ASSERT_THAT(decoded, IsOk()) << c.body;
    auto checked = client::validateModelListResponse(*decoded, label);
    if (c.error.empty())
      EXPECT_THAT(checked, IsOk()) << c.body;
    else
      EXPECT_THAT(checked, FailsWith(c.error)) << c.body;
  }
}

// A wrong type is reported while decoding, before any required member is checked; several of these
// entries lack object and owned_by too. The number 9223372036854775808 is one more than a signed
// 64-bit integer can hold, so it is refused like 1.5 is.
TEST(ModelListResponse, WrongTypesFailToDecode) {
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {R"([])", "json: cannot unmarshal array into value of type ModelListResponse"},
      {R"({"object":"list","data":{}})", "json: cannot unmarshal object into field ModelListResponse.data of type array"},
      {R"({"object":"list","data":["a"]})", "json: cannot unmarshal string into value of type Model"},
      {R"({"object":"list","data":[{"id":"a","created":1.5}]})",
       "json: cannot unmarshal number into field Model.created of type int"},
      {R"({"object":"list","data":[{"id":"a","created":9223372036854775808}]})",
       "json: cannot unmarshal number into field Model.created of type int"},
      {R"({"object":"list","data":[{"id":"a","enabled":"yes"}]})",
       "json: cannot unmarshal string into field Model.enabled of type bool"},
      {R"({"object":"list","data":[{"id":"a","metadata":{"cost":3}}]})",
       "json: cannot unmarshal number into field ModelMetadata.cost of type string"},
  };
  for (const auto& c : cases) EXPECT_THAT(client::DecodeModelListResponse(*ParseJSON(c.body)), FailsWith(c.error));
}

TEST(ModelOutput, FormatIsTrimmedAndComparedExactly) {
  struct Case {
    std::string raw, format, error;
  } cases[] = {
      {"", "text", ""},
      {"  ", "text", ""},
      {"text", "text", ""},
      {" json ", "json", ""},
      {"JSON", "", "unsupported format \"JSON\"; expected text or json"},
      {" yaml ", "", "unsupported format \"yaml\"; expected text or json"},
  };
  for (const auto& c : cases) {
    // On an unexpected failure value_or yields "?", which equals no format, so the case fails with
    // its input shown instead of reading a missing value.
    if (c.error.empty())
      EXPECT_EQ(normalizeModelOutputFormat(c.raw).value_or("?"), c.format) << c.raw;
    else
      EXPECT_THAT(normalizeModelOutputFormat(c.raw), FailsWith(c.error)) << c.raw;
  }
}

TEST(ModelOutput, CanonicalListRenamesDropsNamesAndSorts) {
  Model named = Entry("gpt-5.5", 7);
  named.Name = "GPT 5.5";
  named.Metadata = client::ModelMetadata{"standard", ""};
  named.Enabled = false;
  named.Default = true;
  // The three claude entries come in the order 30, 10, 20 to show that equal ids are sorted by
  // creation time. Ids compare by byte, so the capital in Zeta puts it before claude.
  std::vector<Model> input = {named, Entry("claude", 30), Entry("claude", 10), Entry("Zeta"), Entry("claude", 20)};
  auto out = canonicalRemoteModelList(input);
  ASSERT_THAT(out, IsOk());
  std::vector<std::pair<std::string, int64_t>> order;
  for (const auto& m : *out) {
    order.emplace_back(m.ID, m.Created);
    EXPECT_EQ(m.OwnedBy, "Mirelo ZUV");
    EXPECT_EQ(m.Name, "");
  }
  EXPECT_EQ(order, (std::vector<std::pair<std::string, int64_t>>{
                       {"Zeta", 0}, {"claude", 10}, {"claude", 20}, {"claude", 30}, {"gpt-5.5", 7}}));
  const Model& kept = out->back();
  // Tests that the optional members are present, not their values: Enabled holds false and still
  // has to survive. It also guards the reads that follow.
  ASSERT_TRUE(kept.Metadata && kept.Enabled && kept.Default);
  EXPECT_EQ(kept.Metadata->Cost, "standard");
  EXPECT_FALSE(*kept.Enabled);
  EXPECT_TRUE(*kept.Default);

  // The input has to be validated before the owner is overwritten, or the blank owner would go
  // unnoticed.
  EXPECT_THAT(canonicalRemoteModelList({Entry("a"), Entry("b", 0, " ")}),
              FailsWith("model list data[1].owned_by is required"));
}

TEST(ModelOutput, JsonKeepsKeyOrderAndOmissionsTextIsTabSeparated) {
  // 9007199254740993 is 2 to the power of 53 plus 1, which a double cannot represent. Passing
  // through floating point would print a number ending in 992.
  Model full = Entry("m1", 9007199254740993, "Mirelo ZUV");
  full.Name = "kept when given";
  full.Metadata = client::ModelMetadata{"", "vision <&>"};
  full.Enabled = true;
  // Set to false, so it must be printed; the bare model leaves it unset and has no such key.
  full.Default = false;
  Model bare = Entry("m2", -1, "Mirelo ZUV");
  // Present but empty metadata is written as {}, which differs from metadata that was not given.
  bare.Metadata = client::ModelMetadata{};

  std::ostringstream json;
  ASSERT_THAT(writeModelList(json, {full, bare}, "remote", "json"), IsOk());
  EXPECT_EQ(json.str(),
            R"({"object":"list","source":"remote","data":[)"
            R"({"id":"m1","name":"kept when given","object":"model","created":9007199254740993,"owned_by":"Mirelo ZUV",)"
            R"("metadata":{"capability":"vision \u003c\u0026\u003e"},"enabled":true,"default":false},)"
            R"({"id":"m2","object":"model","created":-1,"owned_by":"Mirelo ZUV","metadata":{}}]})"
            "\n");

  std::ostringstream text;
  // A raw line break in an id would look like a second model in the line-based format, so it must
  // come out as a backslash and an n.
  Model hostile = Entry("evil\nline", 0, "Mirelo ZUV");
  ASSERT_THAT(writeModelList(text, {full, hostile}, "remote", "text"), IsOk());
  EXPECT_EQ(text.str(), "m1\tMirelo ZUV\nevil\\nline\tMirelo ZUV\n");

  std::ostringstream emptyText, emptyJSON, invalid;
  ASSERT_THAT(writeModelList(emptyText, {}, "remote", "text"), IsOk());
  EXPECT_EQ(emptyText.str(), "No models available.\n");
  ASSERT_THAT(writeModelList(emptyJSON, {}, "preset", "json"), IsOk());
  EXPECT_EQ(emptyJSON.str(), "{\"object\":\"list\",\"source\":\"preset\",\"data\":[]}\n");
  Model wrongObject = Entry("x");
  wrongObject.Object = "list";
  // The first entry is fine and the second is not. The empty output below shows that the whole
  // list is checked before the first line is written.
  EXPECT_THAT(writeModelList(invalid, {Entry("a"), wrongObject}, "remote", "text"),
              FailsWith("model list data[1].object must be model"));
  EXPECT_EQ(invalid.str(), "");
}

TEST(ModelList, FormatIsRefusedBeforeAnyRequestAndTheRiduPrefixIsNotDoubled) {
  StateDir state;
  FakeServer ridu;
  ridu.Reply("GET", "/v1/models", 200,
             R"({"object":"list","data":[{"id":"b","object":"model","owned_by":"zuv","name":"B"},)"
             R"({"id":"a","object":"model","owned_by":"zuv","created":5}]})");
  state.env().Set("RAVO_RUNTIME_KEY", "rk-secret");
  // The base already ends in /v1/, so a doubled prefix would ask for /v1/v1/models, for which the
  // fake has no reply.
  state.env().Set("RAVO_RIDU_URL", (ridu.url() + "/v1/").c_str());

  TestDeps refused;
  EXPECT_THAT(RunRavo(refused, {"model", "list", "--format", "JSON"}),
              FailsWith("unsupported format \"JSON\"; expected text or json"));
  // A bad format costs no network call: it is refused while the server's request log is still
  // empty.
  EXPECT_TRUE(ridu.received().empty());

  TestDeps listed;
  // Format and workspace id are padded to show that both are trimmed, the latter before it goes
  // into the header.
  ASSERT_THAT(RunRavo(listed, {"model", "list", "--format", " json ", "--all", "--workspace-id", " ws-9 "}), IsOk());
  // The entries come back sorted, without names, with the fixed owner, and with created written as
  // 0 where the server gave none.
  EXPECT_EQ(listed.out.str(),
            R"({"object":"list","source":"remote","data":[)"
            R"({"id":"a","object":"model","created":5,"owned_by":"Mirelo ZUV"},)"
            R"({"id":"b","object":"model","created":0,"owned_by":"Mirelo ZUV"}]})"
            "\n");
  auto received = ridu.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/v1/models?all=true");
  EXPECT_EQ(received[0].Header("Authorization"), "Bearer rk-secret");
  EXPECT_EQ(received[0].Header("x-ravo-workspace-id"), "ws-9");
}

TEST(ModelList, SuspendedAccountIsTwoLinesAndOtherFailuresNameTheStep) {
  StateDir state;
  FakeServer ridu;
  ridu.Reply("GET", "/v1/models", 403,
             R"({"error":{"code":"forbidden_api_key","message":"This account has been suspended."}})");
  state.env().Set("RAVO_RUNTIME_KEY", "rk-secret");
  state.env().Set("RAVO_RIDU_URL", ridu.url().c_str());
  // Cleared so that a value from the surrounding environment cannot change the address in the
  // expected text.
  state.env().Set("RAVO_SUPPORT_EMAIL", nullptr);
  TestDeps t;
  auto run = RunRavo(t, {"model", "list"});
  ASSERT_FALSE(run);
  EXPECT_EQ(ErrorLine(run.error()),
            "Error: Account temporarily suspended\nWe detected abnormal payment risk on this account and have "
            "temporarily suspended account access. If you believe this is a mistake, please contact "
            "support@zuv.design and we will help investigate.\n");
  // The suspension message stands alone, without the step prefix that the other failure below
  // carries.
  EXPECT_EQ(run.error().Message(), client::AccountSuspendedMessage());
  EXPECT_EQ(t.out.str(), "");

  FakeServer broken;
  broken.Reply("GET", "/v1/models", 200, R"({"object":"list","data":[{"id":"a","object":"model"}]})");
  // The address is read again on each run, so changing the variable is enough to send the next
  // command to the other server.
  state.env().Set("RAVO_RIDU_URL", broken.url().c_str());
  TestDeps invalid;
  // Three parts are joined here: the failed step, the request path with its query as label, and
  // the entry at fault.
  EXPECT_THAT(RunRavo(invalid, {"model", "list", "--include-internal"}),
              FailsWith("list Ridu models: /v1/models?include_internal=true response data[0].owned_by is required"));
  EXPECT_EQ(invalid.out.str(), "");
}

TEST(ModelPreset, ElevenBundledEntriesWithArgumentsIgnored) {
  StateDir state;
  TestDeps t;
  // The stray argument is ignored, yet the flag after it is still recognised.
  ASSERT_THAT(RunRavo(t, {"model", "preset", "anything", "--format=json"}), IsOk());
  Json out = *ParseJSON(t.out.str());
  EXPECT_EQ(out["source"], "preset");
  ASSERT_EQ(out["data"].size(), 11u);
  // Compares the whole object, so an additional member such as a name would fail the test.
  EXPECT_EQ(out["data"][0], Json::parse(R"({"id":"gpt-5.5","object":"model","created":0,"owned_by":"Mirelo ZUV"})"));
  EXPECT_EQ(out["data"][10]["id"], "minimax-m2.7");
  // The bundled list has to satisfy the same rules as a remote one.
  EXPECT_THAT(validateModelList(presetModels()), IsOk());

  // After "--" everything is an argument, flag-like or not.
  TestDeps afterSeparator;
  ASSERT_THAT(RunRavo(afterSeparator, {"model", "preset", "--", "--format", "-x"}), IsOk());
  // The first line is 19 characters long: 7 for the id, a tab, 10 for the owner and a line break.
  // Text output also proves that --format was not taken as a flag.
  EXPECT_EQ(afterSeparator.out.str().substr(0, 19), "gpt-5.5\tMirelo ZUV\n");

  TestDeps unknownFlag;
  // Ignoring arguments does not extend to flags: an unknown one before any separator is still an
  // error.
  EXPECT_THAT(RunRavo(unknownFlag, {"model", "preset", "x", "--bogus"}),
              FailsWith("The following argument was not expected: --bogus"));
  EXPECT_EQ(unknownFlag.out.str(), "");
}

}  // namespace
}  // namespace ravo::commands
