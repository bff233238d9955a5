/*
 * Packs a local directory into manifest entries and blobs, computes and checks the digests that
 * identify them, and converts manifests to and from JSON. PackTreeWithOptions walks the directory
 * first, recording entries and a list of files still to hash. It then hashes those files through
 * forEachLimit and copies the results into their entries, and only then takes the manifest digest,
 * which depends on them. The walk asks excludeRules about each name before it reads a link, enters
 * a directory or queues a file.
 */
#include "resource/tree_pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/fd.h"
#include "core/files.h"
#include "core/io.h"
#include "core/sha256.h"
#include "core/text.h"
#include "resource/worker_pool.h"

namespace ravo::resource {
namespace {

// 262144 bytes: the size of one read, and the file size above which read-ahead advice is given.
constexpr size_t kHashBufferBytes = size_t(256) << 10;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The names in `dir` (without "." and ".."), in byte order, with the kind
// the listing reports (DT_UNKNOWN where the file system does not say).
struct ListedName {
  std::string name;
  unsigned char type;
};

Result<std::vector<ListedName>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Unexpected(SysError("open", dir, errno));
  std::vector<ListedName> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      // Saved before closedir, which may overwrite errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return Unexpected(SysError("readdirent", dir, err));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back({std::string(name), e->d_type});
  }
  // The system lists names in no fixed order. Sorting makes the walk, the source chosen for a
  // shared blob and the error reported repeatable.
  std::sort(names.begin(), names.end(), [](const ListedName& a, const ListedName& b) { return a.name < b.name; });
  return names;
}

// A file of the walk still to be hashed: its entry and local path.
struct PendingFile {
  // An index into the tree's Entries, not a pointer: the vector still grows during the walk and
  // may move its elements.
  size_t entry;
  std::string path;
};

// Digests on every core, at most eight: a tree of many small files is bound
// by system calls, one of a few large files by hashing.
int DigestWorkers(size_t files) {
  // hardware_concurrency may return 0 when the count is unknown. With 16 cores, 3 files get 3
  // workers and 100 files get 8; no files give 0, which forEachLimit never uses because it returns
  // at once on an empty list.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return int(std::min<size_t>({files, cores, size_t(kDefaultConcurrency)}));
}

}  // namespace

std::string FormatDigest(const std::array<uint8_t, 32>& sum) { return std::string(kDigestPrefix) + HexDigest(sum); }

bool validSHA256Digest(std::string_view digest) {
  auto colon = digest.find(':');
  // The prefix must match in exact case. A second colon ends up in the hexadecimal part and fails
  // the digit check.
  if (colon == std::string_view::npos || digest.substr(0, colon) != "sha256") return false;
  std::string_view hex = digest.substr(colon + 1);
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), IsHexDigit);
}

Status verifySHA256Digest(std::string_view expected, const std::array<uint8_t, 32>& sum) {
  if (expected.empty()) return Fail("missing sha256 digest");
  std::string got = FormatDigest(sum);
  // An exact text comparison, so `expected` needs the prefix and lowercase digits to match.
  if (got != expected) return Failf("digest mismatch: got {}, want {}", got, expected);
  return {};
}

Result<FileDigest> digestFile(const std::string& path) {
  mode_t mode = 0;
  return digestRegularFile(path, mode);
}

Result<FileDigest> digestRegularFile(const std::string& path, mode_t& mode) {
  // O_NONBLOCK: a FIFO that took the file's place must not stall the walk.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Unexpected(SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Unexpected(SysError("stat", path, errno));
  // The check is made on the open descriptor, so the file examined is the one read even if the
  // path is replaced meanwhile. O_NOFOLLOW has already made a link in the last position fail to
  // open.
  if (!S_ISREG(st.st_mode)) return Unexpected(NotRegularFileError(path, st.st_mode));
  mode = st.st_mode;
  // Read-ahead advice pays only for files larger than one read.
  if (st.st_size > off_t(kHashBufferBytes)) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // One buffer per thread, allocated on its first file and reused for later ones, so parallel
  // workers never share it.
  thread_local std::string buffer(kHashBufferBytes, '\0');
  SHA256Hasher hasher;
  int64_t size = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal is tried again, unless Interrupted() holds; then it ends as
      // a read error.
      if (errno == EINTR && !Interrupted()) continue;
      return Unexpected(SysError("read", path, errno));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buffer.data(), size_t(n)));
    // Counts the bytes actually hashed rather than trusting st_size, which may be outdated if the
    // file changes during the read.
    size += n;
  }
  return FileDigest{FormatDigest(hasher.Finish()), size};
}

// Each entry becomes type, executable flag, blob digest, link target and path, separated by tabs.
// A directory "src" gives "dir", tab, "0", three tabs, "src". Newlines stand between lines only,
// with none after the last, and an empty list hashes the empty text.
std::string ComputeManifestDigest(const std::vector<ManifestEntryInput>& entries) {
  // Pointers are sorted so that the caller's entries are neither copied nor reordered.
  std::vector<const ManifestEntryInput*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  // std::string compares as unsigned bytes, which is the order of the text.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ManifestEntryInput* a, const ManifestEntryInput* b) { return a->Path < b->Path; });
  SHA256Hasher hasher;
  std::string line;
  bool first = true;
  for (const ManifestEntryInput* e : sorted) {
    line.clear();
    if (!first) line += '\n';
    first = false;
    line += e->Type;
    line += '\t';
    // An absent flag and false give the same text, as do an absent and an empty digest or target.
    // An input from ToManifestEntryInput, whose flag is always set, therefore hashes like one that
    // left a false flag out.
    line += e->Executable.value_or(false) ? '1' : '0';
    line += '\t';
    line += e->BlobDigest.value_or("");
    line += '\t';
    line += e->SymlinkTarget.value_or("");
    line += '\t';
    line += e->Path;
    hasher.Update(line);
  }
  return FormatDigest(hasher.Finish());
}

// "Build" gives the pattern "Build" for entries of every kind; "Build/" gives "build" for
// directories only. Blank values and a lone "/" give no rule.
std::optional<excludeRule> parseExcludeRule(std::string_view value) {
  std::string trimmed = Trim(value);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.back() != '/') return excludeRule{trimmed, false};
  std::string stripped = TrimRight(trimmed, '/');
  if (stripped.empty()) return std::nullopt;
  return excludeRule{ToLower(stripped), true};
}

excludeRules excludeRules::compile(const PackOptions& options) {
  excludeRules rules;
  for (const auto& value : options.ExcludeNames) {
    auto rule = parseExcludeRule(value);
    if (!rule) continue;
    (rule->dirOnly ? rules.dirNames_ : rules.names_).insert(rule->pattern);
  }
  for (const auto& value : options.ExcludePrefixes) {
    auto rule = parseExcludeRule(value);
    // Dropping empty values matters here: an empty prefix would match every name and exclude the
    // whole tree.
    if (!rule) continue;
    (rule->dirOnly ? rules.dirPrefixes_ : rules.prefixes_).push_back(rule->pattern);
  }
  return rules;
}

// Rules see a single name, not a path, so they apply at every depth. Rules without a slash compare
// exactly and cover all kinds; directory rules ignore letter case. So "build/" excludes a
// directory "Build" but keeps a file "build".
bool excludeRules::excludes(std::string_view name, bool isDir) const {
  if (names_.contains(name)) return true;
  for (const auto& p : prefixes_)
    if (name.starts_with(p)) return true;
  if (!isDir || (dirNames_.empty() && dirPrefixes_.empty())) return false;
  std::string lower = ToLower(name);
  if (dirNames_.contains(lower)) return true;
  for (const auto& p : dirPrefixes_)
    if (lower.starts_with(p)) return true;
  return false;
}

Result<PackedTree> PackTreeWithOptions(const std::string& rootDir, const PackOptions& options) {
  const excludeRules rules = excludeRules::compile(options);
  PackedTree tree;
  std::vector<PendingFile> files;

  // Depth first with an explicit stack, so a deeply nested tree cannot
  // exhaust the call stack: each frame is one listed directory.
  struct Frame {
    // `prefix` is the directory's path relative to the root, empty for the root itself, and `next`
    // is where its listing resumes once a subdirectory is finished.
    std::string dir;
    std::string prefix;
    std::vector<ListedName> names;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  RAVO_ASSIGN_OR_RETURN(auto rootNames, ListDir(rootDir));
  stack.push_back({rootDir, "", std::move(rootNames)});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    const ListedName& listed = frame.names[frame.next++];
    std::string local = JoinPath(frame.dir, listed.name);
    unsigned char type = listed.type;
    // lstat rather than stat, so a link is seen as a link and not as what it points to. Special
    // files stay DT_UNKNOWN and match no branch below.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(local.c_str(), &st) != 0) return Unexpected(SysError("lstat", local, errno));
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // Comes before any directory is opened, so an unreadable directory that is excluded cannot
    // fail the pack.
    if (rules.excludes(listed.name, type == DT_DIR)) continue;
    std::string rel = frame.prefix.empty() ? listed.name : frame.prefix + "/" + listed.name;

    if (type == DT_LNK) {
      std::string target(256, '\0');
      // readlink cuts a long target silently, so a result that fills the buffer may be incomplete.
      // A target of 300 bytes fills the first 256, and the second try with 512 returns it whole.
      for (;;) {
        ssize_t n = ::readlink(local.c_str(), target.data(), target.size());
        if (n < 0) return Unexpected(SysError("readlink", local, errno));
        if (size_t(n) < target.size()) {
          target.resize(size_t(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      tree.Entries.push_back({rel, "symlink", std::nullopt, std::nullopt, std::move(target)});
    } else if (type == DT_DIR) {
      tree.Entries.push_back({rel, "dir"});
      RAVO_ASSIGN_OR_RETURN(auto names, ListDir(local));
      stack.push_back({std::move(local), std::move(rel), std::move(names)});  // `frame` is stale from here
    } else if (type == DT_REG) {
      // The index must be taken before the entry is pushed, while size() is still the position
      // that entry will get.
      files.push_back({tree.Entries.size(), std::move(local)});
      tree.Entries.push_back({std::move(rel), "file"});
    }
    // Sockets, FIFOs and devices are not content: skipped.
  }

  // Files are hashed on a few workers; results land in their own slots and
  // are read back in walk order, so the tree (and which file is the source
  // of a shared blob, and which error is reported) never depends on timing.
  struct Hashed {
    // Empty when the file was never started, because the pool stopped on an earlier error;
    // otherwise the digest or its own error.
    std::optional<Result<FileDigest>> digest;
    bool executable = false;
  };
  // Sized before the workers start and never resized while they run, so each can write its own
  // slot without a lock.
  std::vector<Hashed> hashed(files.size());
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto hashOne = [&](size_t i) -> Status {
    // The mode comes from the opened file itself, the one whose bytes are hashed.
    mode_t mode = 0;
    hashed[i].digest = digestRegularFile(files[i].path, mode);
    if (!*hashed[i].digest) return Unexpected(hashed[i].digest->error());
    hashed[i].executable = (mode & 0111) != 0;
    return {};
  };
  Status hashing = forEachLimit(order, DigestWorkers(files.size()), hashOne);
  for (size_t i = 0; i < files.size(); ++i) {
    // Every file before the first failing one was hashed (see forEachLimit),
    // so the earliest failure in walk order is met before any gap.
    if (!hashed[i].digest) return Unexpected(hashing ? Error("file digest missing") : hashing.error());
    if (!*hashed[i].digest) return Unexpected(hashed[i].digest->error());
    const FileDigest& d = **hashed[i].digest;
    ManifestEntryInput& entry = tree.Entries[files[i].entry];
    entry.Executable = hashed[i].executable;
    entry.BlobDigest = d.Digest;
    tree.Blobs.try_emplace(d.Digest, BlobSource{files[i].path, d.Size});
  }
  // Must follow the loop above: the digest covers the executable flags and blob digests filled in
  // there.
  tree.ManifestDigest = ComputeManifestDigest(tree.Entries);
  return tree;
}

Json EncodeManifestEntryInput(const ManifestEntryInput& entry) {
  Json j = Json::object();
  j["path"] = entry.Path;
  j["type"] = entry.Type;
  // Tests presence, not value: a flag set to false is still written.
  if (entry.Executable) j["executable"] = *entry.Executable;
  if (entry.BlobDigest) j["blobDigest"] = *entry.BlobDigest;
  if (entry.SymlinkTarget) j["symlinkTarget"] = *entry.SymlinkTarget;
  return j;
}

Json EncodeManifestEntries(const std::vector<ManifestEntryInput>& entries) {
  Json array = Json::array();
  for (const auto& e : entries) array.push_back(EncodeManifestEntryInput(e));
  return array;
}

// Checks JSON types only. The stated digest is stored without being recomputed, and paths, entry
// types and digests are not validated here. Missing "entries" give an empty list.
Result<Manifest> DecodeManifest(const Json& value) {
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(value, "Manifest"));
  Manifest manifest;
  RAVO_TRY(r.String("digest", manifest.Digest));
  if (const Json* entries = r.Member("entries")) {
    if (!entries->is_array())
      return Failf("json: cannot unmarshal {} into field Manifest.entries of type array", JsonTypeName(*entries));
    manifest.Entries.reserve(entries->size());
    for (const Json& item : *entries) {
      RAVO_ASSIGN_OR_RETURN(auto e, JsonObjectReader::Open(item, "ManifestEntry"));
      ManifestEntry entry;
      RAVO_TRY(e.String("path", entry.Path));
      RAVO_TRY(e.String("type", entry.Type));
      RAVO_TRY(e.Bool("executable", entry.Executable));
      RAVO_TRY(e.OptionalString("blobDigest", entry.BlobDigest));
      RAVO_TRY(e.OptionalString("symlinkTarget", entry.SymlinkTarget));
      manifest.Entries.push_back(std::move(entry));
    }
  }
  return manifest;
}

Json EncodeManifest(const Manifest& manifest) {
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json entries = Json::array();
  for (const auto& e : manifest.Entries) {
    Json j = Json::object();
    j["path"] = e.Path;
    j["type"] = e.Type;
    j["executable"] = e.Executable;
    j["blobDigest"] = optional(e.BlobDigest);
    j["symlinkTarget"] = optional(e.SymlinkTarget);
    entries.push_back(std::move(j));
  }
  Json j = Json::object();
  j["digest"] = manifest.Digest;
  j["entries"] = std::move(entries);
  return j;
}

ManifestEntryInput ToManifestEntryInput(const ManifestEntry& entry) {
  // Fields are matched by position. The digest and the link target have the same type, so
  // reordering them in either struct's declaration needs care: swapping them in ManifestEntryInput
  // would still compile here.
  return {entry.Path, entry.Type, entry.Executable, entry.BlobDigest, entry.SymlinkTarget};
}

}  // namespace ravo::resource
