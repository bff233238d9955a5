/*
 * Exercises the store that remembers, as one small JSON file, which version of a resource a
 * directory was derived from. The fixture gives each test its own state directory and an empty
 * tree; Save writes a record with fixed resource, digest, source and time, so a test varies just
 * the API URL, directory, version or ref. The path lookup and the load are then asked about the
 * same four key parts: API URL, resource, ref and directory. A load answers with an optional, and
 * the tests expect it to be empty for a foreign key or an unusable file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "core/sha256.h"
#include "resource/derivation.h"
#include "support/error_matchers.h"
#include "support/test_env.h"

namespace ravo::resource {
namespace {

using ravo::testing::IsOk;
using ravo::testing::StateDir;
using ravo::testing::TempDir;

namespace fs = std::filesystem;

constexpr const char* kAPI = "https://api.example.test";

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// comparison.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Derivation : public ::testing::Test {
 protected:
  StateDir state_;
  TempDir work_;
  // Built from work_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string tree_ = work_ / "tree";
  void SetUp() override { fs::create_directories(tree_); }
  Status Save(const std::string& api, const std::string& dir, const std::string& version,
              const std::string& ref = "latest") {
    // The time is 05:00:06.789, while the record is expected to hold 05:00:06Z: the fraction is
    // cut off, where rounding would give 07.
    return saveResourceDerivation(api, "res-1", ref, dir, version, "sha256:" + std::string(64, 'a'), "push",
                                  std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(5) +
                                      std::chrono::milliseconds(6789));
  }
};

TEST_F(Derivation, WritesCompactRecordUnderHashedName) {
  ASSERT_THAT(Save(kAPI, tree_ + "/", "ver-1"), IsOk());
  std::string canonical = fs::canonical(tree_).string();
  // The key is joined with NUL characters so that neighbouring parts cannot run together. They are
  // added as char values; a "\0" literal would append nothing. The directory part is the canonical
  // path, without the slash that Save was given.
  std::string key = std::string(kAPI) + '\0' + "res-1" + '\0' + "latest" + '\0' + canonical;
  std::string expectedPath = state_.path() + "/resource-derived/" + HexDigest(SHA256(key)) + ".json";

  auto path = resourceDerivationPath(kAPI, "res-1", "latest", tree_);
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, expectedPath);
  EXPECT_EQ(Slurp(expectedPath),
            "{\"resourceId\":\"res-1\",\"ref\":\"latest\",\"dir\":\"" + canonical + "\",\"apiUrl\":\"" + kAPI +
                "\",\"versionId\":\"ver-1\",\"manifestDigest\":\"sha256:" + std::string(64, 'a') +
                "\",\"recordedAt\":\"2026-03-04T05:00:06Z\",\"source\":\"push\"}");

  struct stat st{};
  ASSERT_EQ(::stat(expectedPath.c_str(), &st), 0);
  // The mask drops the file type bits, leaving owner-only access for the record here and for its
  // directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((state_.path() + "/resource-derived").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto loaded = loadResourceDerivation(kAPI, "res-1", "latest", tree_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->VersionID, "ver-1");
  EXPECT_EQ(loaded->Dir, canonical);
  EXPECT_EQ(loaded->Source, "push");
}

TEST_F(Derivation, OneRecordPerPhysicalDirectoryAndEnvironment) {
  std::string link = work_ / "link";
  ASSERT_EQ(::symlink(tree_.c_str(), link.c_str()), 0);
  ASSERT_THAT(Save(kAPI, link, "ver-1"), IsOk());
  // The real path, a path with "." and ".." parts, and a relative path all
  // name the record written through the link.
  for (const std::string& name : {tree_, work_ / "tree/../tree/.", std::string("tree")}) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);
    auto loaded = loadResourceDerivation(kAPI, "res-1", "latest", name);
    // The working directory is restored before the result is asserted, because a failing ASSERT
    // returns at once and would leave the process inside work_.
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(loaded.has_value()) << name;
    EXPECT_EQ(loaded->VersionID, "ver-1");
  }
  // Three lookups that each change one part of the key: API URL, resource, then ref.
  EXPECT_FALSE(loadResourceDerivation("https://other.example.test", "res-1", "latest", tree_).has_value());
  EXPECT_FALSE(loadResourceDerivation(kAPI, "res-2", "latest", tree_).has_value());
  EXPECT_FALSE(loadResourceDerivation(kAPI, "res-1", "published", tree_).has_value());

  ASSERT_THAT(Save(kAPI, tree_, "ver-2"), IsOk());
  EXPECT_EQ(loadResourceDerivation(kAPI, "res-1", "latest", link)->VersionID, "ver-2");
  // Saving through the link and then through the real path must leave one entry, so the second
  // save replaced the first and left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(state_.path() + "/resource-derived"), fs::directory_iterator{}), 1);
}

TEST_F(Derivation, MissingDirectoryKeepsItsAbsoluteForm) {
  // Neither "not-yet" nor "gone" exists, so the ".." has to be resolved on the text of the path.
  std::string gone = work_ / "not-yet/../gone";
  ASSERT_THAT(Save(kAPI, gone, "ver-1"), IsOk());
  auto loaded = loadResourceDerivation(kAPI, "res-1", "latest", work_ / "gone");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Dir, work_ / "gone");
}

TEST_F(Derivation, UnusableRecordsCountAsNone) {
  auto path = resourceDerivationPath(kAPI, "res-1", "latest", tree_);
  ASSERT_THAT(path, IsOk());
  // No save has made the store yet, and ofstream creates no directories; without this the bodies
  // below would not be written.
  fs::create_directories(fs::path(*path).parent_path());
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"not json", "{"},
      {"not an object", "[1]"},
      {"wrong type", R"({"resourceId":"res-1","ref":"latest","versionId":7})"},
      {"other ref", R"({"resourceId":"res-1","ref":"published","versionId":"v"})"},
      {"other resource", R"({"resourceId":"res-9","ref":"latest","versionId":"v"})"},
      {"no version", R"({"resourceId":"res-1","ref":"latest","versionId":""})"},
      {"oversized", R"({"resourceId":"res-1","ref":"latest","versionId":"v","pad":")" + std::string(70000, 'x') +
                        "\"}"},
  };
  // Each body replaces the last at the exact path the load reads. The oversized one is otherwise a
  // valid record, so its padding of 70000 bytes is what must rule it out.
  for (const auto& c : cases) {
    std::ofstream(*path, std::ios::binary | std::ios::trunc) << c.body;
    EXPECT_FALSE(loadResourceDerivation(kAPI, "res-1", "latest", tree_).has_value()) << c.name;
  }
  // The counterpart to the refusals: three matching fields at the same path are enough to load.
  std::ofstream(*path, std::ios::binary | std::ios::trunc) << R"({"resourceId":"res-1","ref":"latest","versionId":"v"})";
  EXPECT_TRUE(loadResourceDerivation(kAPI, "res-1", "latest", tree_).has_value());

  fs::remove(*path);
  fs::create_directory(*path);  // a directory where the file should be
  EXPECT_FALSE(loadResourceDerivation(kAPI, "res-1", "latest", tree_).has_value());
}

TEST_F(Derivation, StoreThatCannotBeCreatedFails) {
  // The temporary stream closes at the end of this statement, so a plain file already holds the
  // store's name when Save runs.
  std::ofstream(state_.path() + "/resource-derived") << "a file in the way";
  auto saved = Save(kAPI, tree_, "ver-1");
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().Message(), ::testing::StartsWith("create derivation store: "));
}

}  // namespace
}  // namespace ravo::resource
