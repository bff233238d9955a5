/*
 * Exercises, on real directories under a temporary root, the life of an empty stage directory
 * beside a live one: validation, the recheck before it is replaced, the check of the tree swapped
 * in, and cleanup. validateAuthorizedPullStage returns an object that records cleaned paths and
 * file identities, and later calls compare the disk with that record. adoptReplaced points the
 * record at a new directory, after which removeIfOwned accepts a filled tree. The tests change the
 * disk behind the object's back and expect a specific refusal or success; the cleanup tests also
 * look at what is left.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "resource/authorized_pull_stage.h"
#include "support/error_matchers.h"
#include "support/test_env.h"

namespace ravo::resource {
namespace {

namespace fs = std::filesystem;
using ravo::testing::FailsWith;
using ravo::testing::FailsWithText;
using ravo::testing::IsOk;
using ravo::testing::TempDir;
using ::testing::HasSubstr;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller's next filesystem step.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A project parent with a live directory holding one file, and an empty
// stage beside it.
struct Project {
  // Declared first because members initialise in declaration order and the paths below are built
  // from it.
  TempDir tmp;
  // Resolved up front so that it can be compared as text with the canonicalParent that validation
  // records, even where the temporary directory is itself reached through a link.
  std::string parent = fs::canonical(tmp.path()).string() + "/projects";
  std::string live = parent + "/site";
  std::string stage = parent + "/.site.mz-pull-stage-1";
  // The order matters: create_directories also makes the parent, while create_directory makes a
  // single level and needs that parent to exist.
  Project() {
    fs::create_directories(live);
    fs::create_directory(stage);
    WriteFile(live + "/index.html", "live");
  }
  // Yields an empty string when the file cannot be opened, so a comparison with "live" fails for a
  // deleted file as well as for a changed one.
  std::string liveContent() const {
    std::ifstream in(live + "/index.html");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Some cases carry two faults at once, and the expected text pins which check comes first. For
// example, a relative live directory with a wrong stage name is reported as not absolute.
TEST(AuthorizedPullStage, ValidationRefusesInOrderWithItsTexts) {
  struct Case {
    const char* name;
    std::function<void(Project&)> arrange;
    // A function rather than fixed strings, since the temporary paths are not known until the loop
    // has built that case's Project.
    std::function<std::pair<std::string, std::string>(const Project&)> args;  // stage, live
    std::string error;  // an exact text, or the start of one ending in "…"
  };
  auto standard = [](const Project& p) { return std::pair(p.stage, p.live); };
  auto none = [](Project&) {};
  const Case cases[] = {
      {"no stage", none, [](const Project& p) { return std::pair(std::string("  "), p.live); },
       "stageDir and --live-dir are required"},
      {"no live dir", none, [](const Project& p) { return std::pair(p.stage, std::string()); },
       "stageDir and --live-dir are required"},
      {"relative stage", none, [](const Project& p) { return std::pair(std::string(".site.mz-pull-stage-1"), p.live); },
       "stageDir and --live-dir must be absolute"},
      {"relative live dir, stage name wrong too", none,
       [](const Project& p) { return std::pair(p.parent + "/other", std::string("site")); },
       "stageDir and --live-dir must be absolute"},
      {"live dir is the root", none, [](const Project&) { return std::pair(std::string("/.mz"), std::string("/..")); },
       "--live-dir must not be a filesystem root"},
      {"not siblings", none,
       [](const Project& p) { return std::pair(p.live + "/.site.mz-pull-stage-1", p.live); },
       "stageDir must be a sibling of --live-dir"},
      {"parent missing", none,
       [](const Project& p) {
         // Both paths are siblings under the same absent directory, so the sibling check passes
         // and resolving the parent is the step that fails.
         return std::pair(p.parent + "/gone/.site.mz-pull-stage-1", p.parent + "/gone/site");
       },
       "resolve project parent: realpath …"},
      {"wrong stage name", none, [](const Project& p) { return std::pair(p.parent + "/.other.mz-pull-stage-1", p.live); },
       "stageDir must start with \".site.mz-pull-stage-\""},
      {"stage named exactly as the live dir", none, [](const Project& p) { return std::pair(p.live, p.live); },
       "stageDir must start with \".site.mz-pull-stage-\""},
      {"live dir a file (and the stage not empty)",
       [](Project& p) {
         // The stage is filled as well, to show that the type of the live directory is judged
         // before the stage's emptiness.
         fs::remove_all(p.live);
         WriteFile(p.live, "x");
         WriteFile(p.stage + "/f", "x");
       },
       standard, "--live-dir must be a real directory"},
      {"live dir a link to a directory",
       [](Project& p) {
         // The link's target is relative and resolves from the link's own directory, so it does
         // reach the moved directory. A check that followed links would accept it.
         fs::rename(p.live, p.parent + "/real");
         fs::create_directory_symlink("real", p.live);
       },
       standard, "--live-dir must be a real directory"},
      {"stage missing", [](Project& p) { fs::remove(p.stage); }, standard, "inspect stageDir: lstat …"},
      {"stage a link to an empty directory",
       [](Project& p) {
         // The target exists and is empty, so the link itself is the sole reason for refusal.
         fs::remove(p.stage);
         fs::create_directory(p.parent + "/empty");
         fs::create_directory_symlink("empty", p.stage);
       },
       standard, "stageDir must be a real directory"},
      {"stage a file",
       [](Project& p) {
         fs::remove(p.stage);
         WriteFile(p.stage, "");
       },
       standard, "stageDir must be a real directory"},
      {"stage not empty", [](Project& p) { fs::create_directory(p.stage + "/.hidden"); }, standard,
       "stageDir must be empty"},
  };
  for (const auto& c : cases) {
    Project p;
    // Runs before validation because it alters the disk; args merely builds the two path strings.
    c.arrange(p);
    auto [stage, live] = c.args(p);
    auto validated = validateAuthorizedPullStage(stage, live);
    // The ellipsis takes three bytes in UTF-8, hence the 3 cut off below: "inspect stageDir: lstat
    // …" becomes the prefix "inspect stageDir: lstat ", leaving the path and system error open.
    if (c.error.ends_with("…"))
      EXPECT_THAT(validated, FailsWithText(::testing::StartsWith(c.error.substr(0, c.error.size() - 3)))) << c.name;
    else
      EXPECT_THAT(validated, FailsWith(c.error)) << c.name;
  }
}

TEST(AuthorizedPullStage, RecordsCleanPathsTheResolvedParentAndIdentities) {
  Project p;
  fs::create_directory_symlink(p.parent, p.tmp / "via-link");
  fs::remove_all(p.live);  // a live directory not made yet is fine
  // The division binds tighter than the plus, so the blank is put in front of the finished path.
  // Blanks, "/./", a doubled slash and a trailing slash must all disappear from the recorded
  // paths.
  auto stage = validateAuthorizedPullStage(" " + p.tmp / "via-link/./.site.mz-pull-stage-1/ ",
                                           p.tmp / "via-link//site");
  ASSERT_THAT(stage, IsOk());
  // Cleaning is textual here: via-link stays in stageDir and liveDir, and is resolved in
  // canonicalParent alone.
  EXPECT_EQ(stage->stageDir, p.tmp / "via-link/.site.mz-pull-stage-1");
  EXPECT_EQ(stage->liveDir, p.tmp / "via-link/site");
  EXPECT_EQ(stage->canonicalParent, p.parent);
  // Taken through the resolved path, not through via-link; the identities must match because both
  // names lead to the same directories.
  struct stat st;
  ASSERT_EQ(::lstat(p.stage.c_str(), &st), 0);
  EXPECT_EQ(stage->identity, FileIdentity::Of(st));
  ASSERT_EQ(::lstat(p.parent.c_str(), &st), 0);
  EXPECT_EQ(stage->parentIdentity, FileIdentity::Of(st));
  EXPECT_FALSE(stage->containsSnapshot);
}

TEST(AuthorizedPullStage, RecheckBeforeReplaceCatchesEachChange) {
  struct Case {
    const char* name;
    std::function<void(Project&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"a file dropped into the stage", [](Project& p) { WriteFile(p.stage + "/dropped", "x"); },
       "stageDir became non-empty"},
      {"the stage swapped for another directory",
       [](Project& p) {
         // The replacement is empty too, so the emptiness check cannot tell the difference; the
         // recorded identity does.
         fs::rename(p.stage, p.parent + "/moved");
         fs::create_directory(p.stage);
       },
       "stageDir identity changed"},
      {"the stage replaced by a link to itself",
       [](Project& p) {
         // Following this link leads to the original directory with its original identity, so the
         // recheck has to examine the link itself.
         fs::rename(p.stage, p.parent + "/moved");
         fs::create_directory_symlink("moved", p.stage);
       },
       "stageDir identity changed"},
      {"the stage gone", [](Project& p) { fs::remove(p.stage); }, "inspect stageDir before replace: lstat …"},
      {"the live dir replaced by a link",
       [](Project& p) {
         fs::rename(p.live, p.parent + "/real");
         fs::create_directory_symlink("real", p.live);
       },
       "--live-dir must be a real directory"},
      {"the parent swapped for another directory",
       [](Project& p) {
         // create_directories rebuilds the parent and the stage at the old paths. Both now have
         // new identities, and the expected text shows that the parent is compared first.
         fs::rename(p.parent, p.tmp / "old-projects");
         fs::create_directories(p.stage);
       },
       "project parent identity changed"},
      {"the parent replaced by a link",
       [](Project& p) {
         // The link still leads to the same parent directory, so its identity matches; what
         // differs is the resolved path, which now ends in old-projects.
         fs::rename(p.parent, p.tmp / "old-projects");
         fs::create_directory_symlink("old-projects", p.parent);
       },
       "project parent path changed"},
      {"the parent gone", [](Project& p) { fs::remove_all(p.parent); }, "resolve project parent before replace: …"},
  };
  for (const auto& c : cases) {
    Project p;
    auto stage = validateAuthorizedPullStage(p.stage, p.live);
    ASSERT_THAT(stage, IsOk()) << c.name;
    // Passing once on the untouched disk ties the later failure to the change, and shows that the
    // recheck can be repeated.
    EXPECT_THAT(stage->revalidateBeforeReplace(p.stage), IsOk()) << c.name;
    c.change(p);
    auto rechecked = stage->revalidateBeforeReplace(p.stage);
    if (c.error.ends_with("…"))
      EXPECT_THAT(rechecked, FailsWithText(::testing::StartsWith(c.error.substr(0, c.error.size() - 3)))) << c.name;
    else
      EXPECT_THAT(rechecked, FailsWith(c.error)) << c.name;
  }
  Project p;
  auto stage = validateAuthorizedPullStage(p.stage, p.live);
  ASSERT_THAT(stage, IsOk());
  // The destination must be the validated stage, even if another name would fit the required
  // prefix. It is cleaned before comparison, so the odd spelling below is accepted.
  EXPECT_THAT(stage->revalidateBeforeReplace(p.parent + "/.site.mz-pull-stage-2"),
              FailsWith("materializer destination changed"));
  EXPECT_THAT(stage->revalidateBeforeReplace(p.parent + "/./.site.mz-pull-stage-1/"), IsOk());
}

TEST(AuthorizedPullStage, CleanupRemovesOnlyItsOwnStage) {
  {  // Its own empty stage goes, and nothing else in the parent appears or goes.
    Project p;
    auto stage = validateAuthorizedPullStage(p.stage, p.live);
    ASSERT_THAT(stage, IsOk());
    EXPECT_THAT(stage->removeIfOwned(), IsOk());
    EXPECT_FALSE(fs::exists(p.stage));
    // The one remaining entry is the live directory, so a leftover quarantine directory would also
    // fail this count.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.parent), fs::directory_iterator()), 1);
    EXPECT_EQ(p.liveContent(), "live");
    EXPECT_THAT(stage->removeIfOwned(), IsOk());  // already gone: nothing to do
  }
  {  // A stage that gained a file from elsewhere is left as it is.
    Project p;
    auto stage = validateAuthorizedPullStage(p.stage, p.live);
    ASSERT_THAT(stage, IsOk());
    WriteFile(p.stage + "/theirs", "x");
    EXPECT_THAT(stage->removeIfOwned(), FailsWith("stageDir became non-empty; refusing cleanup"));
    EXPECT_TRUE(fs::exists(p.stage + "/theirs"));
  }
  {  // A directory swapped in under the stage's name is not the pull's.
    Project p;
    auto stage = validateAuthorizedPullStage(p.stage, p.live);
    ASSERT_THAT(stage, IsOk());
    fs::rename(p.stage, p.parent + "/moved");  // kept, so its inode is not reused
    fs::create_directory(p.stage);
    EXPECT_THAT(stage->removeIfOwned(), FailsWith("stageDir identity changed; refusing cleanup"));
    EXPECT_TRUE(fs::is_directory(p.stage));
  }
  {  // Nor is anything under a parent that moved.
    Project p;
    auto stage = validateAuthorizedPullStage(p.stage, p.live);
    ASSERT_THAT(stage, IsOk());
    // The old stage path still works through the link and reaches the same directory, yet cleanup
    // refuses because the parent no longer resolves to its recorded path.
    fs::rename(p.parent, p.tmp / "old-projects");
    fs::create_directory_symlink("old-projects", p.parent);
    EXPECT_THAT(stage->removeIfOwned(), FailsWith("project parent path changed; refusing cleanup"));
    EXPECT_TRUE(fs::is_directory(p.tmp / "old-projects/.site.mz-pull-stage-1"));
  }
}

TEST(AuthorizedPullStage, CleanupOfAStagedTreeRemovesItWithoutFollowingLinks) {
  Project p;
  auto stage = validateAuthorizedPullStage(p.stage, p.live);
  ASSERT_THAT(stage, IsOk());
  // What a swap leaves: a new directory in the stage's place, adopted.
  std::string staged = p.parent + "/.staged";
  // Built while the old stage still exists, so the two directories cannot share an inode and the
  // identity check below has a real difference to find.
  fs::create_directories(staged + "/a/b");
  WriteFile(staged + "/a/b/file", "x");
  // Both links point at live content by absolute path. Removal must unlink them; descending into
  // this one would delete index.html, which the liveContent check would reveal.
  fs::create_directory_symlink(p.live, staged + "/a/to-live");
  fs::create_symlink(p.live + "/index.html", staged + "/to-index");
  fs::remove(p.stage);
  fs::rename(staged, p.stage);
  struct stat st;
  ASSERT_EQ(::lstat(p.stage.c_str(), &st), 0);
  // Until it is adopted, the new tree is someone else's.
  EXPECT_THAT(stage->removeIfOwned(), FailsWith("stageDir identity changed; refusing cleanup"));
  // Makes the new directory the recorded one. Cleanup then removes it although it is full, whereas
  // an unadopted stage with a file in it is refused.
  stage->adoptReplaced(st);
  EXPECT_TRUE(stage->containsSnapshot);
  // Adoption does not relax this recheck, which still demands an empty stage, so a second
  // replacement is refused.
  EXPECT_THAT(stage->revalidateBeforeReplace(p.stage), FailsWith("stageDir became non-empty"));
  EXPECT_THAT(stage->removeIfOwned(), IsOk());
  EXPECT_FALSE(fs::exists(p.stage));
  EXPECT_EQ(p.liveContent(), "live");
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent), fs::directory_iterator()), 1);
}

// A directory put in the staged tree's place before the pull reports it is
// not the authorised version: the pull says so and leaves it alone.
TEST(AuthorizedPullStage, AStagedTreeSwappedBeforeTheOutputIsRefusedAndKept) {
  Project p;
  auto stage = validateAuthorizedPullStage(p.stage, p.live);
  ASSERT_THAT(stage, IsOk());
  EXPECT_THAT(stage->revalidateStaged(), FailsWith("stageDir identity changed"));  // nothing swapped in yet
  std::string staged = p.parent + "/.staged";
  fs::create_directory(staged);
  WriteFile(staged + "/index.html", "authorised");
  fs::remove(p.stage);
  fs::rename(staged, p.stage);
  struct stat st;
  ASSERT_EQ(::lstat(p.stage.c_str(), &st), 0);
  stage->adoptReplaced(st);
  // Unlike revalidateBeforeReplace, this check expects the adopted tree and accepts its contents.
  EXPECT_THAT(stage->revalidateStaged(), IsOk());
  // Another party swaps in a directory of its own.
  std::string other = p.parent + "/.other";
  fs::create_directory(other);
  WriteFile(other + "/index.html", "someone else's");
  // The adopted tree is moved aside rather than deleted, so it still exists when the other
  // directory takes its name.
  fs::rename(p.stage, p.parent + "/.moved-away");
  fs::rename(other, p.stage);
  EXPECT_THAT(stage->revalidateStaged(), FailsWith("stageDir identity changed"));
  EXPECT_THAT(stage->removeIfOwned(), FailsWith("stageDir identity changed; refusing cleanup"));
  std::ifstream in(p.stage + "/index.html");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's");
  EXPECT_EQ(p.liveContent(), "live");
}

// What changes while the stage sits under its quarantine name is put back
// under the stage's name, never removed.
TEST(AuthorizedPullStage, CleanupPutsBackWhatChangedInQuarantine) {
  {  // A file dropped in after the emptiness check stays, with the stage.
    Project p;
    auto stage = validateAuthorizedPullStage(p.stage, p.live);
    ASSERT_THAT(stage, IsOk());
    std::string seen;
    // The hook runs inside removeIfOwned, once the stage has been renamed and before the final
    // checks. It captures locals by reference, so they must outlive that call.
    stage->afterQuarantine = [&](const std::string& quarantine) {
      seen = quarantine;
      WriteFile(quarantine + "/theirs", "x");
    };
    EXPECT_THAT(stage->removeIfOwned(), FailsWith("stageDir became non-empty; refusing cleanup"));
    // The quarantine name is a dot, the stage's own name and ".cleanup-" plus a suffix; as the
    // stage name already starts with a dot, two appear in a row.
    EXPECT_THAT(seen, ::testing::StartsWith(p.parent + "/..site.mz-pull-stage-1.cleanup-"));
    EXPECT_TRUE(fs::exists(p.stage + "/theirs"));
    EXPECT_FALSE(fs::exists(seen));
  }
  {  // Another directory put under the quarantine name goes back, untouched.
    Project p;
    auto stage = validateAuthorizedPullStage(p.stage, p.live);
    ASSERT_THAT(stage, IsOk());
    stage->afterQuarantine = [&](const std::string& quarantine) {
      // Frees the quarantine name so that a different directory can take it. Cleanup must notice
      // the new identity and rename that directory back to the stage path without deleting its
      // file.
      fs::rename(quarantine, p.parent + "/ours");
      fs::create_directory(quarantine);
      WriteFile(quarantine + "/theirs", "x");
    };
    EXPECT_THAT(stage->removeIfOwned(), FailsWith("stage identity changed during cleanup"));
    EXPECT_TRUE(fs::exists(p.stage + "/theirs"));
  }
  {  // Gone from the quarantine name: nothing to put back, and it says where.
    Project p;
    auto stage = validateAuthorizedPullStage(p.stage, p.live);
    ASSERT_THAT(stage, IsOk());
    std::string seen;
    stage->afterQuarantine = [&](const std::string& quarantine) {
      seen = quarantine;
      // Leaves nothing under the quarantine name, so the attempt to restore fails too, and the
      // expected error joins both failures with the path used.
      fs::rename(quarantine, p.parent + "/elsewhere");
    };
    auto removed = stage->removeIfOwned();
    EXPECT_THAT(removed,
                FailsWith("stage identity changed during cleanup; restore: rename " + seen +
                          ": no such file or directory; directory retained at " + seen));
    // The directory that was moved away must survive under its new name; cleanup does not go
    // looking for it.
    EXPECT_TRUE(fs::is_directory(p.parent + "/elsewhere"));
  }
}

}  // namespace
}  // namespace ravo::resource
