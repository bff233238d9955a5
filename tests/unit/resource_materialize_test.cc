/*
 * Pulls manifests into temporary directories from an in-memory hub and checks what is on disk
 * afterwards, which blobs were downloaded and what was left beside the destination. A pull
 * validates the manifest, gathers blobs from the existing destination, the cache or the hub,
 * builds a stage next to the destination and swaps it in. Most tests break one of those steps and
 * expect the previous tree to survive untouched. The fixture keeps the destination, the cache and
 * TMPDIR in separate directories, so leftovers in any of them can be seen. The last tests pull
 * several refs in one batch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "client/api_error.h"
#include "core/sha256.h"
#include "resource/materialize.h"
#include "resource/materialize_batch.h"
#include "support/error_matchers.h"
#include "support/test_env.h"

namespace ravo::resource {
namespace {

namespace fs = std::filesystem;
using ravo::testing::FailsWith;
using ravo::testing::FailsWithText;
using ravo::testing::IsOk;
using ravo::testing::ScopedEnv;
using ravo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::string DigestOf(std::string_view data) { return FormatDigest(SHA256(data)); }

// Creates missing parents and overwrites an existing file. The hub's download relies on this too,
// as the destination it is given may lie in a new directory.
void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A directory as text, links never followed: "dir", "file 644 <bytes>" or
// "link <target>" per relative path.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // A sorted map, so two trees compare equal whatever order the directory was read in, and a
  // failure prints in a stable order.
  std::map<std::string, std::string> out;
  struct stat st;
  // A missing root gives an empty map, the same as an empty directory; tests that care about the
  // difference check existence on their own.
  if (::lstat(root.c_str(), &st) != 0) return out;
  // lstat looks at the root itself, so a link to a directory is reported here as not a directory.
  // Comparing a destination with a list of files therefore also proves that it is a real
  // directory.
  if (!S_ISDIR(st.st_mode)) return {{".", "not a directory"}};
  // The iterator does not descend into directory links by default, so a link such as "l" -> "." is
  // listed once and does not recurse without end.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      // The mask keeps the permission bits and the format prints them in octal, so an executable
      // with the content "x" appears as "file 755 x".
      out[rel] = fmt::format("file {:o} {}", st.st_mode & 0777, std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  return out;
}

// Directory order is unspecified, so the names are sorted before the tests compare them with
// ordered matchers. Hidden names are included, which matters because stages and backups start with
// a dot.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// These helpers fill an entry in the order path, type, executable, blob digest, link target,
// leaving the fields that do not belong to the type empty. Tests that need a contradictory entry
// write the braces out themselves.
ManifestEntry Dir(std::string path) { return {std::move(path), "dir", false, std::nullopt, std::nullopt}; }
// The content is used for its digest alone; the hub has to be given the bytes separately through
// AddBlobs.
ManifestEntry File(std::string path, const std::string& content, bool executable = false) {
  return {std::move(path), "file", executable, DigestOf(content), std::nullopt};
}
ManifestEntry Link(std::string path, std::string target) {
  return {std::move(path), "symlink", false, std::nullopt, std::move(target)};
}

// A manifest stating the right digest of its entries.
Manifest ManifestOf(std::vector<ManifestEntry> entries) {
  // The inputs are built before the entries are moved into the result. Invalid entries get a
  // correct digest as well, so the hostile manifests below are refused for their content and not
  // for a digest mismatch.
  std::vector<ManifestEntryInput> inputs;
  for (const auto& e : entries) inputs.push_back(ToManifestEntryInput(e));
  return {ComputeManifestDigest(inputs), std::move(entries)};
}

// An in-memory hub with per-blob downloads only: blobs, manifests, one
// resource's refs and versions, and a log of downloads.
class FakeHub : public Hub {
 public:
  // Keyed by digest. A digest not listed here is answered with a 404.
  std::map<std::string, std::string> blobs;
  // Consulted after blobs has been found to hold the digest, so a forged answer needs an entry in
  // both maps.
  std::map<std::string, std::string> servedInstead;  // digest -> bytes the store sends
  std::map<std::string, Manifest> manifests;
  std::map<std::string, RefRecord> refs;
  std::vector<VersionRecord> versions;
  // Guards the download log, since blobs may be fetched from several threads.
  std::mutex mu;
  std::vector<std::string> downloads;

  // Publishes `files` (path -> content) plus `extra` entries as the next
  // version and points `ref` at it.
  VersionRecord Publish(const Manifest& m, const std::string& ref = "latest", bool embed = true) {
    // The manifest is stored under its stated digest and the version number is the count so far
    // plus one, so the first call yields "ver-1" with version 1 and the second "ver-2".
    manifests[m.Digest] = m;
    VersionRecord v{"ver-" + std::to_string(versions.size() + 1), "r1", int64_t(versions.size() + 1), m.Digest, "m",
                    "t"};
    versions.push_back(v);
    // Without embedding, the ref carries just the version's ID, and a pull has to look the record
    // up in the version list.
    refs[ref] = RefRecord{"r1", ref, v.ID, "t", "m", embed ? std::optional(v) : std::nullopt};
    return v;
  }
  void AddBlobs(std::initializer_list<std::string> contents) {
    for (const auto& c : contents) blobs[DigestOf(c)] = c;
  }

  Status DownloadBlobToFile(const Context&, const std::string&, const std::string& digest,
                            const std::string& destination) override {
    std::lock_guard lock(mu);
    // Logged before the lookup, so a failed download counts as well. Tests read this list to prove
    // that a blob came from the cache or the old tree instead.
    downloads.push_back(digest);
    auto it = blobs.find(digest);
    if (it == blobs.end()) return Unexpected(client::MakeError(client::APIError{404, "blob_not_found", "no blob", ""}));
    auto forged = servedInstead.find(digest);
    WriteFile(destination, forged != servedInstead.end() ? forged->second : it->second);
    return {};
  }
  Result<Manifest> GetManifest(const Context&, const std::string&, const std::string& digest) override {
    auto it = manifests.find(digest);
    if (it == manifests.end()) return Fail("manifest not found");
    return it->second;
  }
  Result<RefRecord> GetRef(const Context&, const std::string&, const std::string&, const std::string& ref) override {
    auto it = refs.find(ref);
    if (it == refs.end()) return Fail("ref not found");
    return it->second;
  }
  Result<std::vector<VersionRecord>> ListVersions(const Context&, const std::string&, const std::string&) override {
    return versions;
  }
  // A pull needs none of the publishing calls. They fail with "unused", so a pull that made one
  // would surface as an error.
  Status CommitUpload(const Context&, const std::string&, const std::vector<BlobDescriptor>&) override {
    return Fail("unused");
  }
  Result<std::vector<std::string>> FindMissingBlobs(const Context&, const std::string&,
                                                    const std::vector<std::string>&) override {
    return Fail("unused");
  }
  Result<PrepareUploadResult> PrepareUpload(const Context&, const std::string&,
                                            const std::vector<BlobDescriptor>&) override {
    return Fail("unused");
  }
  Result<VersionRecord> PublishVersion(const Context&, const std::string&, const std::string&,
                                       const PublishVersionInput&) override {
    return Fail("unused");
  }
  Status UploadFile(const Context&, const PreparedUpload&, const std::string&, int64_t) override {
    return Fail("unused");
  }
};

class Materialize : public ::testing::Test {
 protected:
  // Temporary files go to a directory of the test's own, so it can check afterwards that a pull
  // left none behind.
  void SetUp() override { env_.Set("TMPDIR", tmp_.path().c_str()); }

  // Registers the manifest under its stated digest and pulls it into dest_ with the fixture's
  // cache, unless the test supplied one. It takes dest_ at the time of the call, so a test changes
  // the target by assigning that member.
  Status Run(const Manifest& m, MaterializeOptions options = {}) {
    hub_.manifests[m.Digest] = m;
    if (!options.Cache) options.Cache = &cache_;
    return MaterializeTreeWithOptions(Context::Background(), hub_, "key", m.Digest, dest_, options);
  }
  // Only the destination (no staging or backup sibling) is left in its parent.
  void ExpectNoSiblings() { EXPECT_THAT(Names(work_.path()), ElementsAre("dest")); }

  // dest_ and cache_ are derived from work_ and state_, so they must be declared after the
  // directories they use.
  ScopedEnv env_;
  TempDir tmp_, work_, state_;
  std::string dest_ = work_ / "dest";
  BlobCache cache_{state_ / "blobs"};
  FakeHub hub_;
};

// Covers what a manifest can describe in one tree: listed and unlisted directories, an empty one,
// an executable, a link and two files that share one content.
TEST_F(Materialize, BuildsTheTreeInAnEmptyDestination) {
  hub_.AddBlobs({"hello\n", "#!/bin/sh\n"});
  Manifest m = ManifestOf({Dir("bin"), File("bin/run", "#!/bin/sh\n", true), File("docs/readme", "hello\n"),
                           File("copy", "hello\n"), Link("bin/readme", "../docs/readme"), Dir("empty")});
  ::umask(077);  // modes are set, not left to the umask
  // Under umask 077 a file created as 644 would end up as 600 and one created as 755 as 700, so
  // the modes expected below need an explicit step. The umask belongs to the process, so it is put
  // back before the assertion that may end the test.
  Status s = Run(m);
  ::umask(022);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(Snapshot(dest_), (std::map<std::string, std::string>{{"bin", "dir"},
                                                                  {"bin/readme", "link ../docs/readme"},
                                                                  {"bin/run", "file 755 #!/bin/sh\n"},
                                                                  {"copy", "file 644 hello\n"},
                                                                  {"docs", "dir"},
                                                                  {"docs/readme", "file 644 hello\n"},
                                                                  {"empty", "dir"}}));
  // Each distinct content crosses the network once, and lands in the cache.
  EXPECT_THAT(hub_.downloads, UnorderedElementsAre(DigestOf("hello\n"), DigestOf("#!/bin/sh\n")));
  // The downloaded content is stored under its digest, which is what lets the second pull below do
  // without the hub.
  EXPECT_TRUE(cache_.Has(DigestOf("hello\n")));
  ExpectNoSiblings();
  EXPECT_THAT(Names(tmp_.path()), IsEmpty());  // the prefetch directory is gone

  // Again, from the cache only, into a new directory.
  hub_.downloads.clear();
  // A new path has no old tree to reuse, so with an empty download log the bytes must have come
  // from the cache.
  dest_ = work_ / "second";
  ASSERT_THAT(Run(m), IsOk());
  EXPECT_THAT(hub_.downloads, IsEmpty());
  EXPECT_EQ(Snapshot(dest_), Snapshot(work_ / "dest"));
}

// Follows the four ways a local file can relate to the next version: unchanged, changed upstream,
// edited locally and no longer listed.
TEST_F(Materialize, ReusesUnchangedLocalFilesAndReplacesTheRest) {
  hub_.AddBlobs({"same", "old", "new", "edited"});
  ASSERT_THAT(Run(ManifestOf({File("keep", "same"), File("change", "old"), File("gone", "old"),
                              File("touched", "edited")})),
              IsOk());
  // The next manifest lists this file with its original content. The local edit gives it another
  // digest, so it must be replaced and not reused because of its matching path.
  WriteFile(dest_ + "/touched", "locally edited");
  WriteFile(dest_ + "/untracked", "x");
  hub_.downloads.clear();
  // The first pull filled the cache. Without this removal the cache could supply the blobs, and
  // the download list would say nothing about reuse.
  fs::remove_all(state_.path());  // no cache: only the destination can serve

  // "also-same" has no local file of that name, but its content exists under "keep". No download
  // for "same" is expected, so reuse goes by content and not by path.
  Manifest next = ManifestOf({File("keep", "same"), File("also-same", "same"), File("change", "new"),
                              File("touched", "edited")});
  ASSERT_THAT(Run(next), IsOk());
  EXPECT_EQ(Snapshot(dest_), (std::map<std::string, std::string>{{"also-same", "file 644 same"},
                                                                  {"change", "file 644 new"},
                                                                  {"keep", "file 644 same"},
                                                                  {"touched", "file 644 edited"}}));
  // "new" is not on disk anywhere and the original "edited" was overwritten, so these two are
  // fetched. "gone" and "untracked" vanish from the tree because the stage holds just what the
  // manifest lists.
  EXPECT_THAT(hub_.downloads, UnorderedElementsAre(DigestOf("new"), DigestOf("edited")));
  ExpectNoSiblings();

  // The same version again reuses everything.
  hub_.downloads.clear();
  // The previous pull filled the cache again, so it is emptied once more to leave the destination
  // as the sole local source.
  fs::remove_all(state_.path());
  ASSERT_THAT(Run(next), IsOk());
  EXPECT_THAT(hub_.downloads, IsEmpty());
}

// Both manifest paths already lead to the right bytes, but through links that leave the
// destination: "f" is itself a link and "d/f" lies below one. A pull that followed them would need
// no download.
TEST_F(Materialize, ReuseNeverReadsThroughLinksLeavingTheDestination) {
  hub_.AddBlobs({"secret"});
  WriteFile(work_ / "outside/f", "secret");
  fs::create_directories(dest_);
  fs::create_symlink(work_ / "outside/f", dest_ + "/f");
  fs::create_symlink(work_ / "outside", dest_ + "/d");
  Manifest m = ManifestOf({File("f", "secret"), File("d/f", "secret")});
  fs::remove_all(state_.path());
  ASSERT_THAT(Run(m), IsOk());
  // One download for two files, as they share a digest. Its presence shows that the bytes outside
  // were not used.
  EXPECT_THAT(hub_.downloads, ElementsAre(DigestOf("secret")));
  // The outside file keeps its content and its place, so the swap replaced the links and not what
  // they point to.
  EXPECT_EQ(Snapshot(work_ / "outside"), (std::map<std::string, std::string>{{"f", "file 644 secret"}}));
}

// The destination is a link to a directory that already holds the wanted file. The pull must put a
// real directory in place of the link and leave the target directory alone.
TEST_F(Materialize, ADestinationLinkIsReplacedAsALink) {
  hub_.AddBlobs({"a"});
  WriteFile(work_ / "real/a", "a");
  fs::create_symlink(work_ / "real", dest_);
  ASSERT_THAT(Run(ManifestOf({File("a", "a")})), IsOk());
  // The directory behind the link would give the same listing, but Snapshot reports a linked root
  // as not a directory, so a match means that the link is gone.
  EXPECT_EQ(Snapshot(dest_), (std::map<std::string, std::string>{{"a", "file 644 a"}}));
  EXPECT_FALSE(fs::is_symlink(dest_));
  EXPECT_EQ(Snapshot(work_ / "real"), (std::map<std::string, std::string>{{"a", "file 644 a"}}));
  EXPECT_THAT(hub_.downloads, ElementsAre(DigestOf("a")));  // nothing below a link is reused
}

// A relative path of `bytes` bytes: names of 254 bytes and a shorter last one.
std::string PathOfLength(size_t bytes) {
  // The loop adds 255 bytes at a time while more than 255 remain, which leaves 1 to 255 bytes for
  // the last name. For 4096 it runs 16 times, giving 4080 bytes, and ends with a name of 16; for
  // 4097 the last name has 17.
  std::string path;
  while (path.size() + 255 < bytes) path += std::string(254, 'n') + "/";
  return path + std::string(bytes - path.size(), 'n');
}

// l00 -> l01 -> ... -> l<n-1> -> ".".
std::vector<ManifestEntry> ChainOfLinks(int n) {
  // For n = 40 this gives l00 to l39, where l39 points to ".". Each link is valid by itself and
  // stays in the tree, so a refusal can come just from the length of the chain.
  std::vector<ManifestEntry> links;
  for (int i = 0; i < n; ++i)
    links.push_back(Link(fmt::format("l{:02}", i), i + 1 < n ? fmt::format("l{:02}", i + 1) : "."));
  return links;
}

// Every hostile manifest is refused before the destination or its parent
// changes at all.
TEST_F(Materialize, HostileManifestsAreRefusedBeforeAnythingIsWritten) {
  // "old" is what the destination holds and "x" is what the manifests ask for. Both are available,
  // so no case fails for want of a blob.
  hub_.AddBlobs({"x", "old"});
  // An existing tree makes the checks stronger: a refused pull has to leave this very content, not
  // merely an absent directory.
  WriteFile(dest_ + "/old", "old");
  const auto before = Snapshot(dest_);
  const std::string x = DigestOf("x");
  struct Case {
    // A link is judged by where it really leads. With "d/up" -> "..", the target "up/.." of "d/x"
    // reads as "d" when taken as text. Followed step by step, "up" leads from d to the root of the
    // tree and the ".." after it leaves the tree.
    std::vector<ManifestEntry> entries;
    // The full message, except for the "..data" case. Long names are shortened to their first 48
    // bytes in it, for instance "d/" plus 46 letters, so a huge path does not flood the output.
    std::string error;
  } cases[] = {
      {{File("a/../b", "x")}, "unsafe path escapes destination: a/../b"},
      {{File("../b", "x")}, "unsafe path escapes destination: ../b"},
      {{File("./a", "x")}, "unsafe path escapes destination: ./a"},
      {{File("a//b", "x")}, "unsafe path escapes destination: a//b"},
      {{File("a/", "x")}, "unsafe path escapes destination: a/"},
      {{File("/etc/passwd", "x")}, "unsafe path escapes destination: /etc/passwd"},
      {{File("c:x", "x")}, "unsafe path escapes destination: c:x"},
      {{File("a\\b", "x")}, "unsafe path escapes destination: a\\b"},
      {{File("a\tb", "x")}, "unsafe path escapes destination: a\tb"},
      {{File("a\xff", "x")}, "unsafe path escapes destination: a\xff"},
      {{File(".", "x")}, "unsafe path escapes destination: ."},
      {{Link("a/l", "../../x")}, "unsafe path escapes destination: ../../x"},
      {{Link("l", "/etc")}, "unsafe path escapes destination: /etc"},
      // A top-level name starting with two dots fails the join guard (which
      // names the staged path: checked by its end below).
      {{File("..data", "x")}, "/..data"},
      {{File("a", "x"), File("a", "x")}, "manifest contains duplicate path \"a\""},
      // A path through a link the tree itself creates.
      {{Link("l", "."), File("l/f", "x")}, "manifest path \"l/f\" has non-directory parent \"l\""},
      {{Link("l", "sub"), Dir("sub"), File("l/x/f", "x")}, "manifest path \"l/x/f\" has non-directory parent \"l\""},
      {{File("f", "x"), File("f/g", "x")}, "manifest path \"f/g\" has non-directory parent \"f\""},
      // Links each valid on its own that lead outside once the tree's own
      // links are followed.
      {{Link("d/up", ".."), Link("d/x", "up/..")},
       "unsafe path escapes destination: symlink \"d/x\" -> \"up/..\" leads outside the tree through its links"},
      {{Link("a/up", ".."), Link("a/b/up", "../up"), Link("a/b/x", "up/../etc")},
       "unsafe path escapes destination: symlink \"a/b/x\" -> \"up/../etc\" leads outside the tree through its "
       "links"},
      // A loop resolves nowhere, but what leads past one does not hide an escape.
      {{Link("a", "b"), Link("b", "a"), Link("d/up", ".."), Link("d/x", "up/..")},
       "unsafe path escapes destination: symlink \"d/x\" -> \"up/..\" leads outside the tree through its links"},
      {ChainOfLinks(40), "symlink \"l32\" leads through too many levels of symbolic links"},
      // Sizes no file system takes.
      {{File(PathOfLength(4097), "x")},
       "manifest path \"" + PathOfLength(4097).substr(0, 48) + "\"… is 4097 bytes long; a path may have at most 4096"},
      {{File("d/" + std::string(256, 'n'), "x")},
       "manifest path \"d/" + std::string(46, 'n') + "\"… has a name of 256 bytes; a name may have at most 255"},
      {{Link("l", std::string(300, 't'))},
       "symlink target \"" + std::string(48, 't') + "\"… has a name of 300 bytes; a name may have at most 255"},
      {{{"d", "dir", true, std::nullopt, std::nullopt}}, "directory \"d\" contains file or symlink metadata"},
      {{{"f", "file", false, "sha256:abc", std::nullopt}}, "file \"f\" has an invalid blob digest"},
      {{{"f", "file", false, x, "t"}}, "file \"f\" contains symlink metadata"},
      {{{"l", "symlink", false, std::nullopt, ""}}, "symlink \"l\" has an empty target"},
      {{{"l", "symlink", false, x, "t"}}, "symlink \"l\" contains file metadata"},
      {{{"p", "fifo", false, std::nullopt, std::nullopt}}, "manifest path \"p\" has unsupported type \"fifo\""},
  };
  // The cases run in sequence against the same destination, and the state is compared after every
  // one, so a stray write is attributed to the manifest that caused it.
  for (const auto& c : cases) {
    // The stage's name ends in a part that differs from pull to pull, so this message is checked
    // by its beginning and its end.
    if (c.error == "/..data")
      EXPECT_THAT(Run(ManifestOf(c.entries)),
                  FailsWithText(::testing::AllOf(
                      ::testing::StartsWith("unsafe path escapes destination: " + work_ / ".dest.ravo-stage-"),
                      ::testing::EndsWith("/..data"))));
    else
      EXPECT_THAT(Run(ManifestOf(c.entries)), FailsWith(c.error)) << c.error;
    EXPECT_EQ(Snapshot(dest_), before) << c.error;
    ExpectNoSiblings();
  }

  // A stated digest that is not the one asked for, and entries altered
  // under a correct stated digest.
  Manifest m = ManifestOf({File("a", "x")});
  // The copy states a digest other than the one requested while its entries stay the same, so it
  // is refused on the statement alone, before the entries are hashed.
  Manifest stated = m;
  stated.Digest = DigestOf("other manifest");
  EXPECT_THAT(validateManifest(m.Digest, stated),
              FailsWith("manifest response digest " + stated.Digest + " does not match requested digest " + m.Digest));
  Manifest altered = m;
  // One flag is flipped and the stated digest left as it was. Hashing the entries again gives
  // another value, and the error names that computed digest, not the stated one.
  altered.Entries[0].Executable = true;
  hub_.manifests[m.Digest] = altered;
  EXPECT_THAT(MaterializeTreeWithOptions(Context::Background(), hub_, "key", m.Digest, dest_, {}),
              FailsWith("manifest content digest " + ManifestOf(altered.Entries).Digest +
                        " does not match requested digest " + m.Digest));

  // Bytes that do not match their digest never reach the destination.
  hub_.servedInstead[x] = "forged";
  // The manifest is valid and the hub answers with success; the bytes alone are wrong, so the
  // check after the download has to catch it.
  EXPECT_THAT(Run(ManifestOf({File("a", "x")})),
              FailsWith("downloaded blob digest " + DigestOf("forged") + " does not match requested digest " + x));
  EXPECT_EQ(Snapshot(dest_), before);
  ExpectNoSiblings();
  // No earlier case got as far as storing "x", so its absence shows that the forged bytes were not
  // kept under the requested digest. Otherwise later pulls would find them there.
  EXPECT_FALSE(cache_.Has(x));
}

// The counterpart of the hostile cases: checks that are too strict would break trees that are odd
// but harmless.
TEST_F(Materialize, AcceptsLinksInsideTheTreeAndUnlistedParents) {
  // "a/l" points to "x" at the top of the tree, which does not exist, so dangling links are
  // allowed as long as they stay inside. "loop/through" passes a link that goes in a circle, and
  // read as text its target "a/../.." ends at the tree's root.
  hub_.AddBlobs({"x"});
  // Links that loop resolve nowhere, on any system: a tree may hold them.
  ASSERT_THAT(Run(ManifestOf({Dir("a"), Link("a/l", "../x"), Link("a/self", "./../a/."), File("p/q/f", "x"),
                              Link("loop/a", "b"), Link("loop/b", "a"), Link("loop/me", "me"),
                              Link("loop/through", "a/../..")})),
              IsOk());
  EXPECT_EQ(Snapshot(dest_), (std::map<std::string, std::string>{{"a", "dir"},
                                                                  {"a/l", "link ../x"},
                                                                  {"a/self", "link ./../a/."},
                                                                  {"loop", "dir"},
                                                                  {"loop/a", "link b"},
                                                                  {"loop/b", "link a"},
                                                                  {"loop/me", "link me"},
                                                                  {"loop/through", "link a/../.."},
                                                                  {"p", "dir"},
                                                                  {"p/q", "dir"},
                                                                  {"p/q/f", "file 644 x"}}));

  // The longest path and the longest name there may be (the deep one is
  // written below descriptors: its absolute path is too long to name).
  ASSERT_THAT(Run(ManifestOf({File(PathOfLength(4096), "x"), File(std::string(255, 'n'), "x")})), IsOk());
  // The second pull replaced the first tree. This file has a name of 255 bytes, the limit itself,
  // while the hostile case with 256 is refused.
  EXPECT_TRUE(fs::is_regular_file(dest_ + "/" + std::string(255, 'n')));
}

// The same hub with batch download authorisation.
class BatchHub : public FakeHub, public PreparedDownloadHub {
 public:
  // Ignores the prepared URL and goes through the per-blob download, so batch pulls appear in the
  // same log and honour servedInstead as well.
  Status DownloadPreparedBlobToFile(const Context& ctx, const PreparedDownload&, const std::string& digest,
                                    const std::string& destination) override {
    return DownloadBlobToFile(ctx, "key", digest, destination);
  }
  Result<PrepareDownloadResult> PrepareDownloads(const Context&, const std::string&,
                                                 const std::vector<std::string>& digests) override {
    PrepareDownloadResult r;
    for (const auto& d : digests) {
      if (blobs.contains(d))
        r.Downloads.push_back({d, "mem://" + d, "GET", 60});
      else
        r.Missing.push_back(d);
    }
    return r;
  }
};

// Two failures that come after validation: a download that breaks off, and blobs the hub reports
// as missing.
TEST_F(Materialize, MissingBlobsAndFailedDownloadsLeaveTheDestinationAlone) {
  hub_.AddBlobs({"old", "fine"});
  WriteFile(dest_ + "/old", "old");
  const auto before = Snapshot(dest_);
  MaterializeOptions failing;
  // Replaces the hub's download. It leaves half a file behind before it fails, so the pull must
  // rely on the returned status and not on the file's presence.
  failing.DownloadBlobToFile = [](const Context&, const std::string&, const std::string& path) -> Status {
    WriteFile(path, "half");
    return Fail("download blob from object store: connection reset");
  };
  EXPECT_THAT(Run(ManifestOf({File("a", "fine")}), failing),
              FailsWith("download blob from object store: connection reset"));

  BatchHub batch;
  batch.AddBlobs({"fine"});
  // The missing blobs are listed in reverse and with a present one between them, so the message
  // has to collect them and cannot stop at the first.
  Manifest m = ManifestOf({File("a", "absent-2"), File("b", "fine"), File("c", "absent-1")});
  batch.manifests[m.Digest] = m;
  std::vector<std::string> absent = {DigestOf("absent-1"), DigestOf("absent-2")};
  // The error lists digests in sorted order, and hashing does not keep the order of the names, so
  // the expected pair is sorted as well.
  std::sort(absent.begin(), absent.end());
  EXPECT_THAT(MaterializeTreeWithOptions(Context::Background(), batch, "key", m.Digest, dest_, {}),
              FailsWith("resource blobs are missing: [" + absent[0] + " " + absent[1] + "]"));
  EXPECT_EQ(Snapshot(dest_), before);
  ExpectNoSiblings();
  // The half-written file lay in the prefetch directory under TMPDIR, so an empty listing shows
  // that it was removed on failure too.
  EXPECT_THAT(Names(tmp_.path()), IsEmpty());
}

TEST_F(Materialize, RefusesTheRootAndDestinationsHoldingTheWorkingDirectory) {
  Manifest m = ManifestOf({Dir("d")});
  // The plain pull works first, so the refusals that follow are due to the working directory and
  // not to the manifest.
  EXPECT_THAT(Run(m, {}), IsOk());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  fs::create_directories(dest_ + "/inner");
  // The process now sits one level below the destination. Swapping the destination would leave it
  // in a directory that has been moved away or deleted.
  ASSERT_EQ(::chdir((dest_ + "/inner").c_str()), 0);
  Status inside = Run(m);
  // From dest/inner, ".." is the destination itself, so both pulls must give the same message with
  // the absolute path.
  dest_ = "..";  // relative, resolved against the working directory
  Status relative = Run(m);
  // The working directory belongs to the whole process, so it is restored before the results are
  // compared; the two statuses were kept for that reason.
  ASSERT_EQ(::chdir(cwd), 0);
  const std::string want = "refusing to replace destination " + work_ / "dest" +
                           " because it contains the current working directory; run the pull from its parent";
  EXPECT_THAT(inside, FailsWith(want));
  EXPECT_THAT(relative, FailsWith(want));
  // "inner" is not in the manifest, so its presence proves that neither pull replaced the tree.
  EXPECT_THAT(Names(work_ / "dest"), ElementsAre("d", "inner"));
  ExpectNoSiblings();
  // The root is refused by a message of its own, whatever the working directory is.
  dest_ = "/";
  EXPECT_THAT(Run(m), FailsWith("refusing to replace filesystem root /"));
}

// The hooks let a caller veto a pull or bind it to a certain directory. Each step puts the
// destination into the state the next one needs, so their order matters.
TEST_F(Materialize, HooksGuardTheSwap) {
  hub_.AddBlobs({"old", "new"});
  ASSERT_THAT(Run(ManifestOf({File("f", "old")})), IsOk());
  const auto before = Snapshot(dest_);
  Manifest next = ManifestOf({File("f", "new")});

  MaterializeOptions refusing;
  // Runs before the stage is made, and its error reaches the caller unchanged.
  refusing.BeforeStage = [](const std::string& d) -> Status { return Fail("not authorised: " + d); };
  EXPECT_THAT(Run(next, refusing), FailsWith("not authorised: " + dest_));

  // The directory authorised earlier was replaced by another one since.
  struct stat st;
  // lstat, so the identity is that of the entry at this path and not of something it links to.
  ASSERT_EQ(::lstat(dest_.c_str(), &st), 0);
  FileIdentity authorised = FileIdentity::Of(st);
  MaterializeOptions swapped;
  // Moves the authorised directory away and puts another with the same content in its place, then
  // returns the earlier identity. Names and contents match, so identity is all that can tell the
  // two apart.
  swapped.BeforeReplace = [&](const std::string& d) -> Result<std::optional<FileIdentity>> {
    fs::rename(d, work_ / "elsewhere");
    fs::create_directories(d);
    WriteFile(d + "/f", "old");
    return std::optional(authorised);
  };
  EXPECT_THAT(Run(next, swapped), FailsWith("replace destination: authorized directory identity changed"));
  // The substitute holds the same file as the original, so this shows that the unauthorised
  // directory was left in place and did not receive the new version.
  EXPECT_EQ(Snapshot(dest_), before);
  // Puts the original directory back under its name, since the next step authorises that identity
  // again.
  fs::remove_all(dest_);
  fs::rename(work_ / "elsewhere", dest_);
  ExpectNoSiblings();

  MaterializeOptions vanished;
  // Here the path is empty by the time of the swap. A missing destination is normally fine, but
  // not when a certain directory was authorised.
  vanished.BeforeReplace = [&](const std::string& d) -> Result<std::optional<FileIdentity>> {
    fs::remove_all(d);
    return std::optional(authorised);
  };
  EXPECT_THAT(Run(next, vanished), FailsWith("replace destination: authorized directory disappeared"));
  // The hook deleted the destination and the pull failed, so an empty parent means that the stage
  // was cleaned up and nothing was put in its place.
  EXPECT_THAT(Names(work_.path()), IsEmpty());

  ASSERT_THAT(Run(ManifestOf({File("f", "old")})), IsOk());
  // The tree was built anew and is another directory, so its identity has to be read again before
  // it can be authorised.
  ASSERT_EQ(::lstat(dest_.c_str(), &st), 0);
  MaterializeOptions checked;
  checked.BeforeReplace = [&](const std::string&) -> Result<std::optional<FileIdentity>> {
    return std::optional(FileIdentity::Of(st));
  };
  std::optional<FileIdentity> placed;
  // Receives the stat of the tree now in place. Comparing it with a fresh lstat below shows that
  // the reported identity is that of the new directory and not of the one it replaced.
  checked.AfterReplace = [&](const struct stat& now) { placed = FileIdentity::Of(now); };
  ASSERT_THAT(Run(next, checked), IsOk());
  struct stat after;
  ASSERT_EQ(::lstat(dest_.c_str(), &after), 0);
  EXPECT_EQ(placed, FileIdentity::Of(after));
  EXPECT_EQ(Snapshot(dest_), (std::map<std::string, std::string>{{"f", "file 644 new"}}));
  ExpectNoSiblings();
}

// Follows a ref to its version, its manifest and its blobs, and records the phases a pull reports
// on the way.
TEST_F(Materialize, ResolvesRefsAndReportsPhases) {
  hub_.AddBlobs({"x"});
  Manifest m = ManifestOf({File("f", "x")});
  VersionRecord v1 = hub_.Publish(m);
  std::vector<std::string> phases;
  std::mutex mu;
  MaterializeOptions options;
  options.Cache = &cache_;
  // A phase name is kept on its first appearance, because some may repeat per blob. The lock is
  // needed as observations may come from several threads.
  options.Observe = [&](const MaterializeObservation& o) {
    std::lock_guard lock(mu);
    if (std::find(phases.begin(), phases.end(), o.Name) == phases.end()) phases.push_back(o.Name);
  };
  auto result = MaterializeRefWithResult(Context::Background(), hub_, "key", "r1", "latest", dest_, options);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->VersionID, v1.ID);
  EXPECT_EQ(result->Version, 1);
  EXPECT_EQ(result->ManifestDigest, m.Digest);
  // The order is part of the expectation: validation comes before any blob work, and the
  // downloaded bytes are verified before they enter the cache.
  EXPECT_THAT(phases, ElementsAre("resolve_ref", "get_manifest", "validate_manifest", "blob_cache_lookup",
                                  "download_blob", "verify_downloaded_blob", "store_blob_cache",
                                  "materialize_snapshot", "replace_snapshot"));

  // Without an embedded version the version list answers.
  VersionRecord v2 = hub_.Publish(ManifestOf({File("g", "x")}), "main", /*embed=*/false);
  phases.clear();
  result = MaterializeRefWithResult(Context::Background(), hub_, "key", "r1", "main", dest_, options);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->VersionID, v2.ID);
  // Right after resolve_ref, in the place get_manifest had before: the manifest digest is known
  // just after the version has been found in the list.
  EXPECT_EQ(phases[1], "list_versions_fallback");
  EXPECT_EQ(Snapshot(dest_), (std::map<std::string, std::string>{{"g", "file 644 x"}}));

  // The ref has no embedded record and the list holds ver-1 and ver-2, so this ID cannot be
  // resolved.
  hub_.refs["main"].VersionID = "ver-404";
  EXPECT_THAT(MaterializeRefWithResult(Context::Background(), hub_, "key", "r1", "main", dest_, options),
              FailsWith("ref main points at unknown version ver-404"));
  // The "latest" ref still embeds version 1 while its ID now names version 2. Taking either one
  // silently could install the wrong tree, so the disagreement is an error.
  hub_.refs["latest"].VersionID = v2.ID;
  EXPECT_THAT(MaterializeRefWithResult(Context::Background(), hub_, "key", "r1", "latest", dest_, options),
              FailsWith("ref latest resolved inconsistent version " + v1.ID));
  // The tree from the "main" pull is still there, so both failures came before the destination was
  // touched.
  EXPECT_EQ(Snapshot(dest_), (std::map<std::string, std::string>{{"g", "file 644 x"}}));
}

// Pins the path helpers on their own, so a change in how they treat text shows up here before it
// shows up as a refused or accepted manifest.
TEST(ManifestPaths, CleanAndContain) {
  struct {
    const char* in;
    const char* clean;
  } cleans[] = {{"", "."}, {"a//b/", "a/b"}, {"./a/./b", "a/b"}, {"a/../..", ".."}, {"/../a", "/a"}, {"/", "/"}};
  // An empty path becomes ".", a relative path keeps a leading ".." that it cannot cancel, and at
  // the root a ".." has nowhere to go and is dropped, so "/../a" becomes "/a".
  for (const auto& c : cleans) EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
  EXPECT_THAT(safeJoin("/r", "a/b"), ::testing::Optional(std::string("/r/a/b")));
  EXPECT_THAT(safeJoin("/r", ""), ::testing::Optional(std::string("/r")));
  // An absolute path is accepted when it already lies below the root; it is not appended to it.
  EXPECT_THAT(safeJoin("/r", "/r/x"), ::testing::Optional(std::string("/r/x")));
  // "/rx" starts with the text "/r" but is a sibling. The containment check has to stop at a
  // separator, and a bare prefix comparison would let this one through.
  EXPECT_THAT(safeJoin("/r", "../rx"), FailsWith("unsafe path escapes destination: /rx"));
  EXPECT_THAT(safeJoin("/r", "/etc"), FailsWith("unsafe path escapes destination: /etc"));
  // A target is read from the link's own directory. From a/b, "../../x" climbs two levels to the
  // top and stays inside; from a, the same target climbs one level too far.
  EXPECT_THAT(validateSymlinkTarget("a/b/l", "../../x"), IsOk());
  EXPECT_THAT(validateSymlinkTarget("a/l", "../../x"), FailsWith("unsafe path escapes destination: ../../x"));
  EXPECT_THAT(validateSymlinkTarget("l", "c:/x"), FailsWith("unsafe path escapes destination: c:/x"));
}

// A cache entry whose bytes went bad while its size and modification time
// stayed (restored by a backup tool, or a disk fault) still has a matching
// stamp. The pull must neither copy those bytes nor fail for good: the entry
// is a miss and the blob comes from the hub again.
TEST_F(Materialize, ACorruptCacheEntryWithAMatchingStampIsAMissNotAFailure) {
  hub_.AddBlobs({"hello\n"});
  Manifest m = ManifestOf({File("a", "hello\n")});
  ASSERT_THAT(Run(m), IsOk());
  const std::string digest = DigestOf("hello\n");
  // The entry's own file is altered in place below, behind the cache's back.
  const std::string cached = *cache_.PathFor(digest);
  // Taken before the change, as the old times have to be written back afterwards.
  struct stat before;
  ASSERT_EQ(::stat(cached.c_str(), &before), 0);
  ::chmod(cached.c_str(), 0600);
  // The chmod before this gives the owner write access, so the entry can be overwritten whatever
  // mode it was stored with. Both contents are 6 bytes long.
  WriteFile(cached, "HELLO\n");  // same size
  // The order is access time, then modification time. Writing has just moved the modification
  // time, and without restoring it the entry would differ in its stamp, which is the easy case.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, cached.c_str(), times, 0), 0);

  hub_.downloads.clear();
  // A fresh destination, so the good copy in the first tree cannot be reused and the pull has to
  // turn to the cache entry.
  dest_ = work_ / "second";
  EXPECT_THAT(Run(m), IsOk());
  EXPECT_EQ(Snapshot(dest_), (std::map<std::string, std::string>{{"a", "file 644 hello\n"}}));
  // The pull succeeded with one download, so the altered bytes were recognised by their digest
  // while being used and the hub served as the fallback.
  EXPECT_THAT(hub_.downloads, ElementsAre(digest));

  // And a later pull is not stuck on the same entry.
  dest_ = work_ / "third";
  EXPECT_THAT(Run(m), IsOk());
}

// A stand-in for a macOS volume: names compared with letter case and Unicode
// normalisation folded. The checks that depend on it run before anything of
// the tree is written.
TEST_F(Materialize, NamesAreComparedAsTheStageFileSystemComparesThem) {
  hub_.AddBlobs({"x", "y", "old"});
  WriteFile(dest_ + "/old", "old");
  const auto before = Snapshot(dest_);
  MaterializeOptions apfs;
  // Replaces the probe of the real file system and claims both kinds of folding, so the checks can
  // be tested on a system that does neither.
  apfs.ProbeNameFolding = [](int, const std::string&) -> Result<NameFolding> { return NameFolding{true, true}; };
  struct Case {
    std::vector<ManifestEntry> entries;
    // The message names the two spellings in byte order and not in manifest order: "k" comes
    // before the Kelvin sign U+212A although the manifest lists it second. A clash can also
    // involve a directory that is merely implied, such as "l" from "l/f".
    std::string error;
  } cases[] = {
      {{File("README", "x"), File("readme", "y")}, "manifest paths \"README\" and \"readme\" differ only in letter case"},
      {{File("xt_DSCP.c", "x"), File("xt_dscp.c", "y")},
       "manifest paths \"xt_DSCP.c\" and \"xt_dscp.c\" differ only in letter case"},
      // A link and a directory under the other spelling: the file would
      // land wherever the link points.
      {{Link("L", "."), File("l/f", "x")}, "manifest paths \"L\" and \"l\" differ only in letter case"},
      {{File("caf\u00e9", "x"), File("cafe\u0301", "y")},
       "manifest paths \"cafe\u0301\" and \"caf\u00e9\" differ only in Unicode normalization"},
      {{File("\u212A", "x"), File("k", "y")}, "manifest paths \"k\" and \"\u212A\" differ only in letter case"},
      {{File("\u00c9t\u00e9", "x"), File("e\u0301te\u0301", "y")},
       "manifest paths \"e\u0301te\u0301\" and \"\u00c9t\u00e9\" differ only in letter case and Unicode normalization"},
      // Links followed under the folded names.
      {{Link("d/UP", ".."), Link("d/x", "up/..")},
       "unsafe path escapes destination: symlink \"d/x\" -> \"up/..\" leads outside the tree through its links"},
  };
  for (const auto& c : cases) {
    // In the last case the target "up/.." finds the link "d/UP" once case is folded, which leads
    // to the root and then outside. A lookup by exact spelling would find no such link and miss
    // the escape.
    EXPECT_THAT(Run(ManifestOf(c.entries), apfs), FailsWith(c.error)) << c.error;
    EXPECT_EQ(Snapshot(dest_), before) << c.error;
    ExpectNoSiblings();
  }

  // Where the file system keeps both spellings (as here), both arrive.
  ASSERT_THAT(Run(ManifestOf({File("xt_DSCP.c", "x"), File("xt_dscp.c", "y"), Link("L", "."), File("l/f", "x"),
                              File("caf\u00e9", "x"), File("cafe\u0301", "y")})),
              IsOk());
  // No probe is replaced here, so the real file system decides. The link "L" and the directory "l"
  // stay separate, and "l/f" lands in the directory and not at the top of the tree. This expects
  // the test's own file system to keep case and normalisation apart.
  EXPECT_EQ(Snapshot(dest_), (std::map<std::string, std::string>{{"L", "link ."},
                                                                  {"cafe\u0301", "file 644 y"},
                                                                  {"caf\u00e9", "file 644 x"},
                                                                  {"l", "dir"},
                                                                  {"l/f", "file 644 x"},
                                                                  {"xt_DSCP.c", "file 644 x"},
                                                                  {"xt_dscp.c", "file 644 y"}}));
}

// Another process (or the tree itself, on a volume that folds names) puts a
// link into the stage while the pull runs: nothing is written through it.
TEST_F(Materialize, ALinkPlantedInTheStageIsNeverWrittenThrough) {
  hub_.AddBlobs({"x"});
  fs::create_directories(work_ / "outside");
  // At the top and below, in place of a directory of the manifest or of one
  // only implied by a file's or a link's path.
  for (const char* planted : {"sub", "d", "d/e", "links"}) {
    // Built anew for each round, since the hook refers to the name planted in that round.
    MaterializeOptions options;
    // The download is the point where the stage already exists but the files are not yet written
    // into it, so the hook uses it to change the stage from within.
    options.DownloadBlobToFile = [&](const Context&, const std::string& digest, const std::string& path) -> Status {
      for (const auto& e : fs::directory_iterator(work_.path()))
        if (e.path().filename().string().starts_with(".dest.ravo-stage-") && !fs::is_symlink(e.path() / planted)) {
          // The real directory, if there is one, is removed first because a link cannot be created
          // over it. The test for an existing link keeps a second call from replacing its own
          // plant.
          fs::remove_all(e.path() / planted);
          fs::create_directory_symlink(work_ / "outside", e.path() / planted);
        }
      // The right bytes are delivered, so the digest check passes and the pull goes on to write
      // into the altered stage.
      WriteFile(path, hub_.blobs.at(digest));
      return {};
    };
    fs::remove_all(state_.path());  // no cache: the blob is downloaded
    // "d" is listed, "d/e" and "sub" are implied by files, and "links" is implied by a link, so
    // each of the planted names stands for a different way the stage's directories come about.
    Status s = Run(ManifestOf({Dir("d"), File("d/e/f", "x"), File("sub/f", "x"), Link("links/l", "../sub/f")}),
                   options);
    EXPECT_THAT(s, FailsWithText(::testing::AllOf(
                       ::testing::StartsWith("unsafe path escapes destination: " + work_ / ".dest.ravo-stage-"),
                       ::testing::EndsWith(std::string("/") + planted + " is a symbolic link"))))
        << planted;
    // The link led here, so an empty directory shows that no file, directory or link was created
    // through it.
    EXPECT_THAT(Names(work_ / "outside"), IsEmpty()) << planted;
    EXPECT_FALSE(fs::exists(dest_)) << planted;
    // "outside" is the sole entry left: the stage was removed, and removing it did not follow the
    // planted link.
    EXPECT_THAT(Names(work_.path()), ElementsAre("outside")) << planted;
  }
}

TEST_F(Materialize, RefusesDestinationsWhoseLossCannotBeUndoneBeforeAnyRequest) {
  // The state directory exists in two places: the usual one below the home directory and another
  // that ZUV_HOME will name.
  const std::string home = work_ / "home", state = work_ / "home/.zuv", other = work_ / "other-state";
  fs::create_directories(state);
  fs::create_directories(other);
  WriteFile(state + "/config.json", "{}");
  WriteFile(work_ / "file", "keep");
  fs::create_symlink(work_ / "file", work_ / "link-to-file");
  fs::create_symlink(work_ / "gone", work_ / "dangling");
  fs::create_symlink(home, work_ / "link-to-home");
  env_.Set("HOME", home.c_str());
  // With this set, other-state is the state directory. The last step unsets it to reach the
  // default.
  env_.Set("ZUV_HOME", other.c_str());
  struct Case {
    std::string dir, error;
  };
  const std::string notDir = " because it exists and is not a directory";
  // The parent of the home directory is refused just like the home itself, since swapping it would
  // move the home along. Links are resolved for the comparison, but the message keeps the path as
  // given, without a trailing slash. A dangling link counts as existing and not a directory.
  const std::vector<Case> cases = {
      {home, "refusing to replace destination " + home + " because it contains the home directory " + home},
      {work_.path(), "refusing to replace destination " + work_.path() + " because it contains the home directory " + home},
      {work_ / "link-to-home",
       "refusing to replace destination " + work_ / "link-to-home" + " because it contains the home directory " + home},
      {work_ / "other-state/",
       "refusing to replace destination " + other + " because it contains the state directory " + other},
      {work_ / "file", "refusing to replace destination " + work_ / "file" + notDir},
      {work_ / "link-to-file", "refusing to replace destination " + work_ / "link-to-file" + notDir},
      {work_ / "dangling", "refusing to replace destination " + work_ / "dangling" + notDir},
  };
  for (const auto& c : cases) {
    // The hub knows no ref at all: reaching it would fail differently.
    auto result = MaterializeRefWithResult(Context::Background(), hub_, "key", "r1", "latest", c.dir, {});
    // The hub has no ref named "latest", so the destination's message instead of "ref not found"
    // proves that the check runs before the first request.
    EXPECT_THAT(result, FailsWith(c.error)) << c.dir;
  }
  env_.Set("ZUV_HOME", nullptr);  // the state directory defaults to ~/.zuv
  EXPECT_THAT(MaterializeRefWithResult(Context::Background(), hub_, "key", "r1", "latest", home + "/.zuv", {}),
              FailsWith("refusing to replace destination " + state + " because it contains the state directory " +
                        state));
  // Nothing below the home was changed by any of the refusals, including the ones that reached it
  // through a link.
  EXPECT_EQ(Snapshot(home), (std::map<std::string, std::string>{{".zuv", "dir"}, {".zuv/config.json", "file 644 {}"}}));
  EXPECT_EQ(fs::read_symlink(work_ / "link-to-file"), work_ / "file");

  // A directory beside them, or a new one, is fine.
  EXPECT_THAT(Run(ManifestOf({Dir("d")})), IsOk());
}

// A home or state directory that is missing now is still refused: a pull
// killed inside its swap may have left it under a backup name, and the
// next pull puts a backup back before it replaces the destination.
TEST_F(Materialize, TheHomeAndStateDirectoriesAreRefusedWhileMissingToo) {
  const std::string home = work_ / "home";
  // The form a real backup has: a dot, the destination's name, the marker and 16 hex digits. A
  // pull into home would take it for its own leftover.
  const std::string backup = work_ / ".home.ravo-backup-0123456789abcdef";
  WriteFile(backup + "/.zuv/config.json", "{}");
  // A second way to spell the home directory's path. As the home itself is missing, the match has
  // to come from resolving its parent.
  fs::create_directory_symlink(work_.path(), work_ / "via");
  env_.Set("HOME", home.c_str());
  env_.Set("ZUV_HOME", nullptr);
  hub_.AddBlobs({"x"});
  Manifest m = ManifestOf({File("f", "x")});
  hub_.Publish(m);
  for (const std::string& dir : {home, work_ / "via/home"}) {
    auto result = MaterializeRefWithResult(Context::Background(), hub_, "key", "r1", "latest", dir, {});
    EXPECT_THAT(result, FailsWith("refusing to replace destination " + dir + " because it contains the home directory " +
                                  home))
        << dir;
  }
  // Now home is neither the home directory nor the state directory, but the state directory lies
  // inside it, although neither exists at the moment.
  env_.Set("ZUV_HOME", (home + "/.zuv").c_str());
  env_.Set("HOME", (work_ / "elsewhere").c_str());
  EXPECT_THAT(MaterializeRefWithResult(Context::Background(), hub_, "key", "r1", "latest", home, {}),
              FailsWith("refusing to replace destination " + home + " because it contains the state directory " +
                        home + "/.zuv"));
  EXPECT_FALSE(fs::exists(home));
  // The backup still has its name and its content, so the refusal came before the step that
  // restores or removes leftovers.
  EXPECT_EQ(Snapshot(backup), (std::map<std::string, std::string>{{".zuv", "dir"}, {".zuv/config.json", "file 644 {}"}}));
}

// Another pull settling leftovers beside the destination, over and over,
// while pulls run: a stage it finds before its pull could lock it is given
// up by that pull, never written into while it is being removed.
TEST_F(Materialize, SettlingNeverTakesTheStageOfARunningPull) {
  hub_.AddBlobs({"a", "b", "c"});
  Manifest m = ManifestOf({Dir("d"), File("d/a", "a"), File("d/e/b", "b"), File("c", "c"), File("f", "a")});
  // Fills the cache, so the pulls in the loop need no downloads and spend their time on staging
  // and swapping. It runs before the thread starts, because an early return with a running thread
  // would end the process.
  ASSERT_THAT(Run(m), IsOk());
  const auto want = Snapshot(dest_);
  std::atomic<bool> stop{false};
  // Does nothing but settle leftovers, without a pause, and drops the notices. It competes with
  // the main thread for the moment between creating a stage and locking it.
  std::thread settler([&] {
    while (!stop) recoverInterruptedPulls(dest_, [](const std::string&) {});
  });
  // The window is narrow, so many rounds are needed to hit it with some likelihood.
  for (int i = 0; i < 300; ++i) {
    Status s = Run(m);
    // A success is not enough: the tree is compared as well, since a stage that lost files while
    // being filled could still be swapped in.
    if (!s || Snapshot(dest_) != want) {
      ADD_FAILURE() << "pull " << i << ": " << (s ? "a partial tree" : s.error().Message());
      // Leaves the loop instead of returning, so the thread is still stopped and joined.
      break;
    }
  }
  stop = true;
  settler.join();
}

// The content is already in the cache, so a failed write while copying it could be mistaken for a
// bad cache entry. That would drop the entry and download the blob again, which does not help a
// full disk.
TEST_F(Materialize, AFullDiskWhileStagingIsReportedAsItselfAndLeavesTheCacheAlone) {
  hub_.AddBlobs({"hello\n"});
  Manifest m = ManifestOf({File("a", "hello\n")});
  ASSERT_THAT(Run(m), IsOk());
  const std::string digest = DigestOf("hello\n");
  ASSERT_TRUE(cache_.Has(digest));
  hub_.downloads.clear();

  MaterializeOptions full;
  // Replaces the write into the stage. It reports failure the way a system call does, through
  // errno, which the error message is built from.
  full.WriteStaged = [](int, std::string_view) {
    errno = ENOSPC;
    return false;
  };
  dest_ = work_ / "second";
  Status s = Run(m, full);
  // The message names the staged file and the system's reason. The stage's name differs from pull
  // to pull, so the middle is left open.
  EXPECT_THAT(s, FailsWithText(::testing::AllOf(::testing::StartsWith("write " + work_ / ".second.ravo-stage-"),
                                                ::testing::EndsWith("/a: no space left on device"))));
  EXPECT_TRUE(cache_.Has(digest));
  // An empty log shows that the pull did not take the failure for a cache miss and turn to the
  // hub.
  EXPECT_THAT(hub_.downloads, IsEmpty());
  EXPECT_FALSE(fs::exists(dest_));
  // "dest" is the tree from the first pull; the stage of the failed one has been removed although
  // the disk was reported full.
  EXPECT_THAT(Names(work_.path()), ElementsAre("dest"));
}

// What a pull killed inside its swap leaves: the previous tree under a
// backup name, with or without the destination, and its stage.
TEST_F(Materialize, TheNextPullSettlesLeftoversOfAKilledOneAndSaysSo) {
  hub_.AddBlobs({"old", "new"});
  // Names a pull could have given itself: the destination's name, stage or backup, and 16
  // lower-case hex digits.
  const std::string backup = work_ / ".dest.ravo-backup-0123456789abcdef",
                    stage = work_ / ".dest.ravo-stage-fedcba9876543210",
                    olderBackup = work_ / ".dest.ravo-backup-00000000000000aa";
  std::vector<std::string> notices;
  MaterializeOptions options;
  // Collects the lines a user would see. A pull that settles something has to say so, and one that
  // leaves something alone stays silent.
  options.Notice = [&](const std::string& line) { notices.push_back(line); };

  // Killed between moving the destination aside and putting the stage in
  // its place: the newest backup comes back, and is reused.
  WriteFile(olderBackup + "/f", "older");
  WriteFile(backup + "/f", "old");
  WriteFile(stage + "/f", "ol");
  // The pause keeps the time of the rename apart from the time the older backup was written.
  // Without it both could carry the same time, and which one is the newest would be open.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  fs::rename(backup, backup + ".x");  // a rename marks it the newer one
  fs::rename(backup + ".x", backup);
  ASSERT_THAT(Run(ManifestOf({File("f", "old"), File("g", "new")}), options), IsOk());
  EXPECT_EQ(Snapshot(dest_), (std::map<std::string, std::string>{{"f", "file 644 old"}, {"g", "file 644 new"}}));
  // "old" was not downloaded although neither the cache nor a destination held it, so it was taken
  // from the restored backup.
  EXPECT_THAT(hub_.downloads, ElementsAre(DigestOf("new")));
  ExpectNoSiblings();
  // One line for each leftover: the newer backup is restored, the half-filled stage and the older
  // backup are removed.
  EXPECT_THAT(notices, UnorderedElementsAre("warning: restored " + dest_ + " from " + backup + " left by an interrupted pull",
                                            "warning: removed " + stage + " left by an interrupted pull",
                                            "warning: removed " + olderBackup + " left by an interrupted pull"));

  // Killed after the swap: the new tree is in place, the backup only goes.
  notices.clear();
  // The destination exists this time, so the backup is out of date and must not replace it.
  WriteFile(backup + "/f", "stale");
  ASSERT_THAT(Run(ManifestOf({File("f", "new")}), options), IsOk());
  EXPECT_EQ(Snapshot(dest_), (std::map<std::string, std::string>{{"f", "file 644 new"}}));
  EXPECT_THAT(notices, ElementsAre("warning: removed " + backup + " left by an interrupted pull"));
  ExpectNoSiblings();

  // Not provably ours: other names, a file under our name, a stage another
  // pull still holds (and, while it runs, the backups beside it).
  notices.clear();
  // These fail the name check in different ways: 4 digits instead of 16, upper-case digits,
  // another destination's name, and 17 digits.
  const std::vector<std::string> foreign = {work_ / ".dest.ravo-stage-0123", work_ / ".dest.ravo-stage-0123456789ABCDEF",
                                            work_ / ".other.ravo-backup-0123456789abcdef",
                                            work_ / ".dest.ravo-stage-0123456789abcdef0"};
  for (const auto& f : foreign) fs::create_directories(f);
  // The name fits but it is a regular file, while stages and backups are directories, so it is
  // left alone.
  WriteFile(work_ / ".dest.ravo-backup-aaaaaaaaaaaaaaaa", "a file");
  WriteFile(backup + "/f", "in use");
  fs::create_directories(stage);
  // A lock taken with flock belongs to the open file and not to the process, so the pull's own
  // attempt through another descriptor fails even though it runs in the same process.
  int held = ::open(stage.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The pull itself still succeeds; a leftover in use is no reason to stop, just a reason not to
  // touch it.
  ASSERT_THAT(Run(ManifestOf({File("f", "new")}), options), IsOk());
  ::close(held);
  EXPECT_THAT(notices, IsEmpty());
  for (const auto& f : foreign) EXPECT_TRUE(fs::is_directory(f)) << f;
  EXPECT_TRUE(fs::is_regular_file(work_ / ".dest.ravo-backup-aaaaaaaaaaaaaaaa"));
  // This backup is not locked itself. It stays because the locked stage shows that a pull is still
  // running, and that pull may need it to undo its swap.
  EXPECT_TRUE(fs::exists(backup + "/f"));
  EXPECT_TRUE(fs::exists(stage));
  // Removed so that the next step depends on the locked backup alone and not on a stage that
  // happens to be there.
  fs::remove_all(stage);

  // Another pull settling has locked the newest backup of a missing
  // destination: the older one is not put back in its place.
  fs::remove_all(dest_);
  WriteFile(olderBackup + "/f", "older");
  held = ::open(backup.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The destination is missing and one backup is held, so the pull restores nothing and builds the
  // tree from the manifest.
  ASSERT_THAT(Run(ManifestOf({File("f", "new")}), options), IsOk());
  ::close(held);
  EXPECT_THAT(notices, IsEmpty());
  // The unlocked backup keeps its place and content: it was neither moved to the destination nor
  // cleared away while the other one was held.
  EXPECT_EQ(Snapshot(olderBackup), (std::map<std::string, std::string>{{"f", "file 644 older"}}));
  EXPECT_TRUE(fs::exists(backup + "/f"));
}

}  // namespace
}  // namespace ravo::resource

namespace ravo::resource {
namespace {

// Batch authorisation that logs the size of each request and can refuse
// the membership re-check (the request with no digests).
class LoggingBatchHub : public BatchHub {
 public:
  // One number per request in order of arrival, so a test can read off the chunks and the
  // re-checks, which show up as 0.
  std::vector<size_t> prepareSizes;
  bool refuseRecheck = false;
  Result<PrepareDownloadResult> PrepareDownloads(const Context& ctx, const std::string& key,
                                                 const std::vector<std::string>& digests) override {
    {
      // The lock ends with the block and covers the log entry alone; the base class does its work
      // without it.
      std::lock_guard lock(mu);
      prepareSizes.push_back(digests.size());
    }
    if (digests.empty() && refuseRecheck)
      return Unexpected(client::MakeError(client::APIError{403, "not_workspace_member", "no longer a member", ""}));
    return BatchHub::PrepareDownloads(ctx, key, digests);
  }
};

// The three items use 300 blobs between them, but "a" holds numbers 0 to 99 and "b" 50 to 149, and
// the third item repeats "a". The union is 150 blobs, which is what should be authorised and
// downloaded.
TEST_F(Materialize, BatchFetchesTheUnionOnceInChunksAndChecksMembershipOnce) {
  LoggingBatchHub hub;
  std::vector<ManifestEntry> a, b;
  for (int i = 0; i < 150; ++i) {
    std::string content = "blob " + std::to_string(i);
    // Written straight into the map, because AddBlobs takes a fixed list.
    hub.blobs[DigestOf(content)] = content;
    if (i < 100) a.push_back(File("f" + std::to_string(i), content));
    if (i >= 50) b.push_back(File("g" + std::to_string(i), content));
  }
  Manifest ma = ManifestOf(a), mb = ManifestOf(b);
  hub.Publish(ma, "a");
  hub.Publish(mb, "b");
  MaterializeOptions options;
  options.Cache = &cache_;
  auto results = MaterializeRefsBatch(Context::Background(), hub, "key",
                                      {{"r1", "a", work_ / "x"}, {"r1", "b", work_ / "y"}, {"r1", "a", work_ / "z"}},
                                      options);
  ASSERT_EQ(results.size(), 3u);
  // Err is read for its message just when the expectation fails, so a success with an empty Err
  // does not dereference it.
  for (const auto& r : results) EXPECT_FALSE(r.Err) << r.Err->Message();
  EXPECT_EQ(results[1].Materialized.ManifestDigest, mb.Digest);
  EXPECT_EQ(hub.downloads.size(), 150u);  // each distinct blob once, however many items use it
  // 150 digests split into 64, 64 and 22. The 0 is the membership check made before replacing,
  // shared by the three items.
  EXPECT_THAT(hub.prepareSizes, ElementsAre(64, 64, 22, 0));  // the union in chunks, one re-check
  EXPECT_EQ(Snapshot(work_ / "y")["g149"], "file 644 blob 149");
  // Two items of the same ref get full trees of their own, even though their blobs were fetched
  // once.
  EXPECT_EQ(Snapshot(work_ / "z"), Snapshot(work_ / "x"));
  EXPECT_THAT(Names(tmp_.path()), IsEmpty());

  // A refused re-check: nothing more is replaced, and every item says why.
  hub.refuseRecheck = true;
  // Moves the ref to a new manifest, so x would change if the batch went ahead.
  hub.Publish(ManifestOf({File("new", "blob 1")}), "a");
  auto before = Snapshot(work_ / "x");
  // Another cache directory, so nothing the first batch stored can serve "blob 1" from there. The
  // options hold a pointer to cache_, which stays valid because the object is assigned in place.
  cache_ = BlobCache(state_ / "other");
  results = MaterializeRefsBatch(Context::Background(), hub, "key",
                                 {{"r1", "a", work_ / "x"}, {"r1", "a", work_ / "w"}}, options);
  for (const auto& r : results) {
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->Message(), "API request failed with status 403: not_workspace_member");
  }
  EXPECT_EQ(Snapshot(work_ / "x"), before);
  // w did not exist before, so its absence shows that the refusal also stops items with nothing to
  // replace.
  EXPECT_FALSE(fs::exists(work_ / "w"));
}

TEST_F(Materialize, BatchRechecksMembershipAtMostEvery15SecondsAndARefusalStopsTheRest) {
  LoggingBatchHub hub;
  hub.AddBlobs({"one"});
  hub.Publish(ManifestOf({File("f", "one")}), "a");
  // A clock the test moves by hand, so the 15 seconds pass without waiting. It has to outlive the
  // batch calls, as the hooks refer to it.
  Clock::time_point clock{};
  MaterializeOptions options;
  // Each swap takes 8 s: the second reuses the first check, the third asks again.
  options.BeforeReplace = [&](const std::string&) -> Result<std::optional<FileIdentity>> {
    clock += std::chrono::seconds(8);
    // No identity is returned, so the swap is not tied to a certain directory; the hook is there
    // to let time pass.
    return std::nullopt;
  };
  options.Now = [&] { return clock; };
  std::vector<MaterializeRefRequest> requests;
  // Four destinations of one ref, so the blob is authorised once, which is the 1 at the front of
  // the expected sizes.
  for (const char* name : {"p", "q", "r", "s"}) requests.push_back({"r1", "a", work_ / name});
  auto results = MaterializeRefsBatch(Context::Background(), hub, "key", requests, options);
  for (const auto& r : results) EXPECT_FALSE(r.Err);
  EXPECT_THAT(hub.prepareSizes, ElementsAre(1, 0, 0));  // checks at 8 s and 24 s; 16 s and 32 s are within 15 s of one

  // Refused at the second check: what was swapped stays, nothing after it changes.
  hub.prepareSizes.clear();
  clock = {};
  std::vector<MaterializeRefRequest> again;
  // New names, so a directory that exists afterwards was created by this batch.
  for (const char* name : {"p2", "q2", "r2", "s2"}) again.push_back({"r1", "a", work_ / name});
  options.BeforeReplace = [&](const std::string&) -> Result<std::optional<FileIdentity>> {
    clock += std::chrono::seconds(8);
    // The refusal is switched on from the second swap, at 16 s. That swap falls 8 s after the
    // check at 8 s and does not ask again, so it still goes through; the third, at 24 s, is 16 s
    // after it, asks and is refused.
    hub.refuseRecheck = clock > Clock::time_point(std::chrono::seconds(8));
    return std::nullopt;
  };
  results = MaterializeRefsBatch(Context::Background(), hub, "key", again, options);
  EXPECT_FALSE(results[0].Err);
  EXPECT_FALSE(results[1].Err);
  // The fourth item gets the third one's error without a swap of its own, so a caller sees for
  // each item why it was not done.
  for (size_t i : {2, 3}) {
    ASSERT_TRUE(results[i].Err);
    EXPECT_EQ(results[i].Err->Message(), "API request failed with status 403: not_workspace_member");
  }
  // Completed before the refusal and not rolled back.
  EXPECT_TRUE(fs::exists(work_ / "q2/f"));
  EXPECT_FALSE(fs::exists(work_ / "r2"));
  EXPECT_FALSE(fs::exists(work_ / "s2"));
}

}  // namespace
}  // namespace ravo::resource
