/*
 * Checks how a batch of resource pulls is read from JSON and then vetted. The reader takes its
 * text from a parameter, a file or standard input and reports source and parse errors. An empty
 * request list gets through it and is left for validation to refuse. Validation rewrites the
 * requests it is given: it trims fields, fills in a default ref and makes directories absolute,
 * then refuses destinations that overlap. A replaceable probe tells it how the file system
 * compares names, so one machine can stand in for several.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <fstream>

#include "commands/resource_pull_batch.h"
#include "support/error_matchers.h"
#include "support/test_deps.h"
#include "support/test_env.h"

namespace ravo::commands {
namespace {

using ravo::testing::FailsWithText;
using ravo::testing::IsOk;
using ravo::testing::TempDir;
using ravo::testing::TestDeps;

// Expected messages for relative directories are built from the process's own directory, so the
// tests hold wherever they are started. On failure the result is an empty string, since a
// std::string must not be built from the null that getcwd returns.
std::string WorkingDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

// Kind and resource ID are fixed because the cases vary only key, directory and ref. Sharing them
// is no conflict: batches of several such requests pass validation further down.
resourcePullBatchRequest Request(std::string key, std::string dir, std::string ref = "") {
  return {std::move(key), "skill", "r1", std::move(dir), std::move(ref)};
}

TEST(ResourcePullBatchValidation, FirstProblemWinsWithItsText) {
  // One past the limit. The copies also share a key and a directory, so the count has to be
  // checked first, or the message would name duplicate key "k".
  std::vector<resourcePullBatchRequest> tooMany(129, Request("k", "/tmp/x"));
  struct Case {
    const char* name;
    std::vector<resourcePullBatchRequest> requests;
    std::string want;
  } cases[] = {
      {"none", {}, "resource pull batch requires at least one request"},
      {"129", tooMany, "resource pull batch contains 129 requests; maximum is 128"},
      {"blank key", {Request("a", "/t/a"), Request("  ", "/t/b")}, "requests[1].key is required"},
      {"blank kind before blank id", {{"a", " ", "", "/t/a", ""}}, "requests[0].kind is required"},
      {"blank resource id", {{"a", "skill", "\t", "/t/a", ""}}, "requests[0].resourceId is required"},
      {"blank dir", {{"a", "skill", "r1", " ", ""}}, "requests[0].dir is required"},
      {"duplicate key after trimming", {Request("a", "/t/a"), Request(" a ", "/t/b")},
       "resource pull batch contains duplicate key \"a\""},
      {"duplicate before a later blank field", {Request("a", "/t/a"), Request("a", "/t/b"), Request("", "/t/c")},
       "resource pull batch contains duplicate key \"a\""},
      {"same directory spelled twice", {Request("a", "/t/v/x"), Request("b", "/t/v/./x/")},
       "resource pull batch destinations overlap: /t/v/x and /t/v/x"},
      {"inside another", {Request("a", "/t/a/b/c"), Request("b", "/t/a/b")},
       "resource pull batch destinations overlap: /t/a/b/c and /t/a/b"},
      {"relative and absolute", {Request("a", "v/x"), Request("b", WorkingDir() + "/v/./x/")},
       "resource pull batch destinations overlap: " + WorkingDir() + "/v/x and " + WorkingDir() + "/v/x"},
  };
  // The loop variable is not const because validation writes the cleaned values back into the
  // vector.
  for (auto& c : cases) EXPECT_THAT(validateResourcePullBatchRequests(c.requests), FailsWithText(c.want)) << c.name;
}

TEST(ResourcePullBatchValidation, CleansFieldsAndDirectories) {
  // A blank ref becomes "latest", while " main " is merely trimmed. "rel/../x" is resolved by its
  // text alone: rel need not exist for the result to be x in the working directory.
  std::vector<resourcePullBatchRequest> requests = {{" a ", " skill ", " r1 ", " /t/a/b/ ", "  "},
                                                    {"b", "skill", "r2", "/t/a/bc", " main "},
                                                    {"c", "skill", "r3", "rel/../x", ""}};
  ASSERT_THAT(validateResourcePullBatchRequests(requests), IsOk());
  EXPECT_EQ(requests[0].key, "a");
  EXPECT_EQ(requests[0].kind, "skill");
  EXPECT_EQ(requests[0].resourceID, "r1");
  EXPECT_EQ(requests[0].dir, "/t/a/b");
  EXPECT_EQ(requests[0].ref, "latest");
  EXPECT_EQ(requests[1].dir, "/t/a/bc");  // a sibling whose name only starts the same
  EXPECT_EQ(requests[1].ref, "main");
  EXPECT_EQ(requests[2].dir, WorkingDir() + "/x");
}

// Overlap goes by whole path components and in both directions. The root needs care: it already
// ends in a slash, so looking for the parent plus "/" would search for "//" and miss "/a".
TEST(ResourcePullBatchValidation, PathsOverlap) {
  EXPECT_TRUE(pathsOverlap("/a/b", "/a/b"));
  EXPECT_TRUE(pathsOverlap("/a/b", "/a/b/c"));
  EXPECT_TRUE(pathsOverlap("/a/b/c", "/a/b"));
  EXPECT_TRUE(pathsOverlap("/", "/a"));
  EXPECT_FALSE(pathsOverlap("/a/b", "/a/bc"));
  EXPECT_FALSE(pathsOverlap("/a/b", "/a/c"));
}

// Names that differ only in letter case or normalisation are one directory
// where the file system folds them, as the Mac's do.
TEST(ResourcePullBatchValidation, DestinationsOverlapAsTheirFileSystemComparesNames) {
  TempDir root;
  const std::string work = root.path() + "/work";
  // Validation changes its argument, so each check starts from a new batch. Requests a and b clash
  // only if case is folded, c and d only if composed and decomposed é count as one.
  auto batch = [&] {
    return std::vector<resourcePullBatchRequest>{Request("a", work + "/Skills/new"),
                                                 Request("b", work + "/skills/NEW/deeper"),
                                                 Request("c", work + "/caf\xc3\xa9"),
                                                 Request("d", work + "/cafe\xcc\x81")};
  };
  std::string probed;
  // The fake ignores the descriptor it is handed and notes the directory, which shows where
  // validation chose to probe.
  auto folds = [&](resource::NameFolding folding) {
    return [&probed, folding](int, const std::string& dir) -> Result<resource::NameFolding> {
      probed = dir;
      return folding;
    };
  };
  auto exact = batch();
  EXPECT_THAT(validateResourcePullBatchRequests(exact, folds({})), IsOk());
  EXPECT_EQ(probed, root.path());  // the nearest directory that exists
  auto apfs = batch();
  // With both foldings on, both pairs clash. The first pair in request order is reported, in the
  // spelling of the request and not the folded one.
  EXPECT_THAT(validateResourcePullBatchRequests(apfs, folds({true, true})),
              FailsWithText("resource pull batch destinations overlap: " + work + "/Skills/new and " + work +
                            "/skills/NEW/deeper"));
  auto normalizing = batch();
  // Without case folding, Skills/new and skills/NEW stay apart, so the second pair is the one
  // reported.
  EXPECT_THAT(validateResourcePullBatchRequests(normalizing, folds({false, true})),
              FailsWithText("resource pull batch destinations overlap: " + work + "/caf\xc3\xa9 and " + work +
                            "/cafe\xcc\x81"));
  // This machine's own file system, probed for real, takes these as four directories.
  auto here = batch();
  EXPECT_THAT(validateResourcePullBatchRequests(here), IsOk());
}

TEST(ResourcePullBatchInput, SourcesAndTheirErrors) {
  TempDir tmp;
  std::string file = tmp.path() + "/batch.json";
  std::ofstream(file) << R"({"requests":[{"key":"f","kind":"skill","resourceId":"r1","dir":"d"}]})";
  TestDeps fromStdin(R"({"requests":[{"key":"s","kind":"skill","resourceId":"r1","dir":"d","ref":"main"}]})");
  TestDeps none;

  // The parameters are the JSON text, then the file name. The name is trimmed before it is
  // compared with "-", which selects standard input.
  auto got = readResourcePullBatchInput(Context::Background(), fromStdin.deps, {"", " - "});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].key, "s");
  EXPECT_EQ((*got)[0].ref, "main");
  got = readResourcePullBatchInput(Context::Background(), none.deps, {"", file});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)[0].key, "f");
  got = readResourcePullBatchInput(Context::Background(), none.deps, {R"({"requests":[]})", ""});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());

  struct Case {
    resourcePullBatchParams params;
    std::string want;
  } cases[] = {
      {{" ", " "}, "--requests-json or --requests-file is required"},
      {{"{}", file}, "--requests-json and --requests-file are mutually exclusive"},
      {{"", tmp.path() + "/absent.json"}, "read resource pull batch JSON: "},
      {{"{\"requests\":", ""}, "parse resource pull batch JSON: "},
      {{R"({"requests":{}})", ""}, "parse resource pull batch JSON: "},
      {{R"({"requests":[{"key":7}]})", ""}, "parse resource pull batch JSON: "},
  };
  // Only the start of the message is compared, as what follows for a missing file or bad JSON is
  // detail from lower layers.
  for (auto& c : cases)
    EXPECT_THAT(readResourcePullBatchInput(Context::Background(), none.deps, c.params),
                FailsWithText(::testing::StartsWith(c.want)))
        << c.want;
}

}  // namespace
}  // namespace ravo::commands
