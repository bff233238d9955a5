/*
 * Checks how a directory becomes a packed tree: a list of entries in walk order, a map of distinct
 * file contents by digest, and one manifest digest over all entries. The first tests fix the exact
 * text behind the manifest digest, because pushed and downloaded trees must hash alike. The rest
 * build small trees on disk and cover links, exclusion rules, shared contents, execute bits,
 * special files and read errors. The last one covers the form and the comparison of single
 * digests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/sha256.h"
#include "resource/tree_pack.h"
#include "support/error_matchers.h"
#include "support/test_env.h"

namespace ravo::resource {
namespace {

using ravo::testing::FailsWith;
using ravo::testing::IsOk;
using ravo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::Field;

// The digest of the three bytes "abc", as the last test confirms by hashing them.
constexpr const char* kABC = "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The mode is set after writing, so the umask has no say in it and even mode 0000 can be given to
// a file with contents.
void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Keeps the order of the entries, so comparing the result checks the walk order as well.
std::vector<std::string> Paths(const PackedTree& tree) {
  std::vector<std::string> out;
  for (const auto& e : tree.Entries) out.push_back(e.Path);
  return out;
}

TEST(ComputeManifestDigest, ReproducesTheCanonicalTextByteForByte) {
  // The digest is the SHA-256 of the sorted entries' lines, so the expected
  // values follow from the text itself as well as from the known figures.
  auto entries = [](const std::string& linkPath) {
    // Deliberately out of order: the function has to sort before it hashes.
    return std::vector<ManifestEntryInput>{
        {"a.txt", "file", true, kABC, std::nullopt},
        {"a", "dir"},
        {linkPath, "symlink", std::nullopt, std::nullopt, "../a.txt"},
    };
  };
  for (const char* link : {"a/ridu", "a/link"}) {
    // Each line holds type, execute flag, blob digest, link target and path, split by tabs. Unset
    // fields stay empty and an unset flag counts as 0. Lines are joined by newlines with none at
    // the end, so a trailing one would change every digest.
    std::string text = std::string("dir\t0\t\t\ta\nfile\t1\t") + kABC + "\t\ta.txt\nsymlink\t0\t\t../a.txt\t" + link;
    EXPECT_EQ(ComputeManifestDigest(entries(link)), "sha256:" + HexDigest(SHA256(text))) << link;
  }
  EXPECT_EQ(ComputeManifestDigest(entries("a/ridu")),
            "sha256:ca438fe91c3ddc7ce2b5caf81d728fa16041cd547b8553be8f5aa672be656454");
  EXPECT_EQ(ComputeManifestDigest(entries("a/link")),
            "sha256:fa965d9c1b9a37c725f27bd30dc1eb7e10b4b2c5b58e68eb4ba8ed8bf4654772");
  // No entries give an empty text, so this is the SHA-256 of zero bytes.
  EXPECT_EQ(ComputeManifestDigest({}), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ComputeManifestDigest, DownloadedEntriesHashLikeThePushedOnes) {
  std::vector<ManifestEntryInput> pushed{
      {"a", "dir"}, {"a/ridu", "symlink", std::nullopt, std::nullopt, "../a.txt"}, {"a.txt", "file", false, kABC}};
  // The three entries give the execute flag as false, leave it out, and give it as false again;
  // null and absent fields must decode alike for the digests to agree.
  auto manifest = DecodeManifest(*ParseJSON(
      R"({"digest":"x","entries":[{"path":"a","type":"dir","executable":false,"blobDigest":null,"symlinkTarget":null},
          {"path":"a/ridu","type":"symlink","symlinkTarget":"../a.txt"},
          {"path":"a.txt","type":"file","executable":false,"blobDigest":")" +
      std::string(kABC) + R"("}]})"));
  ASSERT_THAT(manifest, IsOk());
  std::vector<ManifestEntryInput> downloaded;
  for (const auto& e : manifest->Entries) downloaded.push_back(ToManifestEntryInput(e));
  EXPECT_EQ(ComputeManifestDigest(downloaded), ComputeManifestDigest(pushed));
  // Encoding leaves unset fields out, but a flag that is set to false is written.
  EXPECT_EQ(EncodeJSON(EncodeManifestEntries(pushed)),
            R"([{"path":"a","type":"dir"},{"path":"a/ridu","type":"symlink","symlinkTarget":"../a.txt"},)"
            R"({"path":"a.txt","type":"file","executable":false,"blobDigest":")" +
                std::string(kABC) + R"("}])");
  // An empty list must still be an array.
  EXPECT_EQ(EncodeJSON(EncodeManifestEntries({})), "[]");
}

TEST(PackTree, PacksTheWorkedExampleInWalkOrder) {
  TempDir root;
  WriteFile(root / "a.txt", "abc", 0755);
  std::filesystem::create_directory(root / "a");
  std::filesystem::create_symlink("../a.txt", root / "a/ridu");

  auto tree = PackTreeWithOptions(root.path(), {});
  ASSERT_THAT(tree, IsOk());
  // The contents of a directory follow it at once. Sorting whole paths by bytes would put a.txt
  // before a/ridu, since the dot sorts before the slash.
  EXPECT_THAT(Paths(*tree), ElementsAre("a", "a/ridu", "a.txt"));
  // The same figure as in the first test, although the entries are in another order here: the
  // digest does not depend on the walk.
  EXPECT_EQ(tree->ManifestDigest, "sha256:ca438fe91c3ddc7ce2b5caf81d728fa16041cd547b8553be8f5aa672be656454");
  EXPECT_EQ(tree->Entries[1].SymlinkTarget, "../a.txt");
  EXPECT_EQ(tree->Entries[1].Executable, std::nullopt);
  EXPECT_EQ(tree->Entries[2].Executable, true);
  EXPECT_EQ(tree->Entries[2].BlobDigest, kABC);
  ASSERT_EQ(tree->Blobs.size(), 1u);
  // A blob keeps the path it is read from on disk, not the path within the tree.
  EXPECT_EQ(tree->Blobs.at(kABC).Path, root / "a.txt");
  EXPECT_EQ(tree->Blobs.at(kABC).Size, 3);
}

TEST(PackTree, EmptyRootPacksToTheEmptyDigest) {
  TempDir root;
  auto tree = PackTreeWithOptions(root.path(), {});
  ASSERT_THAT(tree, IsOk());
  EXPECT_TRUE(tree->Entries.empty());
  EXPECT_TRUE(tree->Blobs.empty());
  EXPECT_EQ(tree->ManifestDigest, ComputeManifestDigest({}));
}

TEST(PackTree, LinksAreRecordedVerbatimAndNeverFollowed) {
  TempDir root;
  std::filesystem::create_directories(root / "real/inside");
  WriteFile(root / "real/inside/f", "x");
  std::filesystem::create_directory_symlink("real", root / "dist");  // a link to a directory
  // An absolute target, one that climbs out of the root and one that does not exist are all plain
  // text to the packer.
  std::filesystem::create_symlink("/etc/passwd", root / "outside");
  std::filesystem::create_symlink("../../../escape", root / "up");
  std::filesystem::create_symlink("missing-target", root / "dangling");

  // "dist/" only removes directories; the link is not one.
  auto tree = PackTreeWithOptions(root.path(), {.ExcludeNames = {"dist/"}});
  ASSERT_THAT(tree, IsOk());
  // f appears only below real; nothing is listed below dist, which is the link to it.
  EXPECT_THAT(Paths(*tree), ElementsAre("dangling", "dist", "outside", "real", "real/inside", "real/inside/f", "up"));
  EXPECT_EQ(tree->Entries[1].Type, "symlink");
  EXPECT_EQ(tree->Entries[1].SymlinkTarget, "real");
  EXPECT_EQ(tree->Entries[2].SymlinkTarget, "/etc/passwd");
  EXPECT_EQ(tree->Entries[6].SymlinkTarget, "../../../escape");
  // Only the regular file contributes a blob.
  EXPECT_EQ(tree->Blobs.size(), 1u);
}

TEST(PackTree, ExclusionRules) {
  TempDir root;
  // Names that differ only in case sit side by side, so this test needs a file system that tells
  // them apart.
  for (const char* f : {"node_modules/x", "Node_Modules/x", "dist/x", "keep/x", ".git/x", "DerivedData-1/x",
                        "keep/dist", "dist.txt", ".github", ".gitignore", "deriveddata-file"})
    WriteFile(root / f, f);
  // Walk order, with capitals before small letters. Expected results are cut from this list, so
  // they keep the order.
  const std::vector<std::string> all = {
      ".git", ".git/x", ".github", ".gitignore", "DerivedData-1", "DerivedData-1/x", "Node_Modules",
      "Node_Modules/x", "deriveddata-file", "dist", "dist/x", "dist.txt", "keep", "keep/dist", "keep/x",
      "node_modules", "node_modules/x"};
  // Without a trailing slash a rule respects case and covers files too: node_modules leaves
  // Node_Modules alone. With one it covers directories only, so DerivedData-/ keeps
  // deriveddata-file. Names must match as a whole, which is why dist.txt survives Dist/.
  struct Case {
    PackOptions options;
    std::set<std::string> excluded;
  } cases[] = {
      {{.ExcludeNames = {"node_modules"}}, {"node_modules", "node_modules/x"}},
      // Directories only, in any case; the file keep/dist stays.
      {{.ExcludeNames = {"Dist/"}}, {"dist", "dist/x"}},
      {{.ExcludePrefixes = {".git"}}, {".git", ".git/x", ".github", ".gitignore"}},
      {{.ExcludePrefixes = {"DerivedData-/"}}, {"DerivedData-1", "DerivedData-1/x"}},
      // Rules match names at any depth; an excluded directory takes its contents along.
      {{.ExcludeNames = {"x"}}, {".git/x", "DerivedData-1/x", "Node_Modules/x", "dist/x", "keep/x", "node_modules/x"}},
      // Blank values and values of slashes alone are ignored; white space is trimmed.
      {{.ExcludeNames = {"", "  ", "/", "//", " keep "}, .ExcludePrefixes = {" ", "///"}},
       {"keep", "keep/dist", "keep/x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kept;
    for (const auto& p : all)
      if (!c.excluded.contains(p)) kept.push_back(p);
    auto tree = PackTreeWithOptions(root.path(), c.options);
    ASSERT_THAT(tree, IsOk());
    EXPECT_EQ(Paths(*tree), kept);
  }
}

TEST(PackTree, IdenticalContentsShareOneBlobSourcedFromTheFirstFile) {
  TempDir root;
  WriteFile(root / "b/copy", "same");
  WriteFile(root / "a", "same");
  WriteFile(root / "c", "other");
  auto tree = PackTreeWithOptions(root.path(), {});
  ASSERT_THAT(tree, IsOk());
  ASSERT_THAT(Paths(*tree), ElementsAre("a", "b", "b/copy", "c"));
  // Entries 0 and 2 are a and b/copy.
  EXPECT_EQ(tree->Entries[0].BlobDigest, tree->Entries[2].BlobDigest);
  EXPECT_EQ(tree->Blobs.size(), 2u);
  // b/copy was written first, but a comes first in the walk, and that decides the source.
  EXPECT_EQ(tree->Blobs.at(*tree->Entries[0].BlobDigest).Path, root / "a");
}

TEST(PackTree, AnyExecuteBitMakesAFileExecutable) {
  TempDir root;
  // The last three modes carry one execute bit each: for others, for the group and for the owner.
  struct Case {
    const char* name;
    mode_t mode;
    bool executable;
  } cases[] = {{"m0600", 0600, false}, {"m0644", 0644, false}, {"m0645", 0645, true}, {"m0654", 0654, true},
               {"m0744", 0744, true}};  // in walk order
  for (const auto& c : cases) WriteFile(root / c.name, c.name, c.mode);
  auto tree = PackTreeWithOptions(root.path(), {});
  ASSERT_THAT(tree, IsOk());
  ASSERT_EQ(tree->Entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(tree->Entries[i].Executable, cases[i].executable) << cases[i].name;
}

TEST(PackTree, SpecialFilesAreSkippedSilently) {
  TempDir root;
  WriteFile(root / "file", "x");
  // An empty directory is an entry in its own right, unlike the special files beside it.
  std::filesystem::create_directory(root / "empty");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = root / "sock";
  // Strictly less, because the terminating zero must fit into the fixed array as well.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  // Binding alone creates the socket file; nothing has to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto tree = PackTreeWithOptions(root.path(), {});
  ::close(sock);
  ASSERT_THAT(tree, IsOk());
  EXPECT_THAT(Paths(*tree), ElementsAre("empty", "file"));
  // Read directly, a FIFO is refused at once instead of waited on.
  EXPECT_THAT(digestFile(root / "fifo"), FailsWith(root / "fifo" + " is not a regular file"));
}

TEST(PackTree, FileSystemErrorsAbortWithTheFirstFailureInWalkOrder) {
  TempDir root;
  EXPECT_THAT(PackTreeWithOptions(root / "absent", {}),
              FailsWith("open " + root / "absent" + ": no such file or directory"));

  // Root reads anything, so the permission cases run as an unprivileged user.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  for (int i = 0; i < 40; ++i) WriteFile(root / fmt::format("f{:02}", i), "x");
  // Both files were created readable by the loop and are now closed to everyone but root. f10 must
  // be the one reported, whichever is met first.
  WriteFile(root / "f10", "secret", 0000);
  WriteFile(root / "f30", "secret", 0000);
  auto packAsNobody = [&](const std::string& dir) {
    // This runs in the child process of EXPECT_EXIT, so the test itself keeps its rights. The
    // group goes first, since after giving up the user id it could no longer be changed. Code 90
    // marks a failed switch, apart from 0 and 1.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
    auto tree = PackTreeWithOptions(dir, {});
    fprintf(stderr, "%s\n", tree ? "packed" : tree.error().Message().c_str());
    _exit(tree ? 0 : 1);
  };
  EXPECT_EXIT(packAsNobody(root.path()), ::testing::ExitedWithCode(1),
              "^open " + root / "f10" + ": permission denied\n$");
  // With the unreadable files gone, the locked directory is the only thing left that can fail.
  std::filesystem::remove(root / "f10");
  std::filesystem::remove(root / "f30");
  std::filesystem::create_directory(root / "locked");
  ASSERT_EQ(::chmod((root / "locked").c_str(), 0000), 0);
  EXPECT_EXIT(packAsNobody(root.path()), ::testing::ExitedWithCode(1),
              "^open " + root / "locked" + ": permission denied\n$");
}

TEST(Digests, WellFormedAndVerified) {
  std::string hex(64, 'a');
  EXPECT_TRUE(validSHA256Digest("sha256:" + hex));
  // Hex digits may be capitals, but the prefix may not, as the list below shows.
  EXPECT_TRUE(validSHA256Digest("sha256:" + std::string(64, 'A')));
  // One digit short, one too many, wrong prefixes, a letter beyond f, no prefix, a doubled colon,
  // and nothing at all.
  for (std::string bad : {"sha256:" + hex.substr(1), "sha256:" + hex + "0", "SHA256:" + hex, "sha512:" + hex,
                          "sha256:" + std::string(63, 'a') + "g", hex, "sha256::" + hex.substr(1), std::string()})
    EXPECT_FALSE(validSHA256Digest(bad)) << bad;

  auto sum = SHA256("abc");
  EXPECT_THAT(verifySHA256Digest(kABC, sum), IsOk());
  EXPECT_THAT(verifySHA256Digest("", sum), FailsWith("missing sha256 digest"));
  std::string upper = kABC;
  // Starts at 7 to leave "sha256:" as it is. The result is well formed, yet verification compares
  // the text exactly and refuses it.
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = char(std::toupper(static_cast<unsigned char>(upper[i])));
  EXPECT_THAT(verifySHA256Digest(upper, sum), FailsWith(std::string("digest mismatch: got ") + kABC + ", want " + upper));
}

}  // namespace
}  // namespace ravo::resource
