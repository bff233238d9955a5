// Content-addressed trees: packing a local directory into manifest entries
// and blobs, the file digest, and the manifest digest every pusher computes
// and every puller recomputes. The canonical text of the manifest digest is
// the contract with the hub, byte for byte.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace ravo::resource {

inline constexpr std::string_view kDigestPrefix = "sha256:";

// An entry as the CLI sends it.
struct ManifestEntryInput {
  std::string Path;  // relative, "/" separators
  std::string Type;  // "dir", "file" or "symlink"
  std::optional<bool> Executable;
  std::optional<std::string> BlobDigest;
  std::optional<std::string> SymlinkTarget;
};

// An entry as the hub returns it inside a Manifest.
struct ManifestEntry {
  std::string Path;
  std::string Type;
  bool Executable = false;
  std::optional<std::string> BlobDigest;
  std::optional<std::string> SymlinkTarget;
};

struct Manifest {
  std::string Digest;  // as stated by the hub
  std::vector<ManifestEntry> Entries;
};

// Keys in the order path, type, executable, blobDigest, symlinkTarget;
// absent optional fields are omitted.
Json EncodeManifestEntryInput(const ManifestEntryInput& entry);
Json EncodeManifestEntries(const std::vector<ManifestEntryInput>& entries);  // always an array
Result<Manifest> DecodeManifest(const Json& value);
// As the hub answers it: every entry with "executable", and its digest and
// link target as null when absent.
Json EncodeManifest(const Manifest& manifest);
// For verifying a downloaded manifest: Executable is always present.
ManifestEntryInput ToManifestEntryInput(const ManifestEntry& entry);

struct PackOptions {
  std::vector<std::string> ExcludeNames;     // --exclude
  std::vector<std::string> ExcludePrefixes;  // --exclude-prefix
};

struct BlobSource {
  std::string Path;  // local path of the first file met with this content
  int64_t Size = 0;  // bytes read while hashing it
};

struct PackedTree {
  std::string ManifestDigest;
  std::vector<ManifestEntryInput> Entries;  // walk order
  std::map<std::string, BlobSource> Blobs;  // by blob digest
};

// Walks `rootDir` into a tree: directories before their contents, names in
// byte order, links recorded verbatim and never followed, special files
// skipped, excluded names left out (and excluded directories not entered).
// Any file-system error aborts with that error; no partial tree is returned.
Result<PackedTree> PackTreeWithOptions(const std::string& rootDir, const PackOptions& options);

// SHA-256 over the sorted entries' canonical lines, in digest form.
std::string ComputeManifestDigest(const std::vector<ManifestEntryInput>& entries);

struct FileDigest {
  std::string Digest;
  int64_t Size = 0;
};
// Streams a file through SHA-256. Only a regular file is read (a FIFO or
// device put in its place is refused, never waited on).
Result<FileDigest> digestFile(const std::string& path);
// The same, also giving the file's mode as the opened file reports it.
Result<FileDigest> digestRegularFile(const std::string& path, mode_t& mode);

// "sha256:" + lowercase hex of `sum`.
std::string FormatDigest(const std::array<uint8_t, 32>& sum);
// "sha256" before the first ":", exactly 64 hexadecimal digits (any case) after it.
bool validSHA256Digest(std::string_view digest);
// Compares the digest form of `sum` with `expected`: "missing sha256 digest"
// when `expected` is empty, "digest mismatch: got %s, want %s" when they differ.
Status verifySHA256Digest(std::string_view expected, const std::array<uint8_t, 32>& sum);

// The exclusion rules of push, compiled.
struct excludeRule {
  std::string pattern;
  bool dirOnly = false;
};
std::optional<excludeRule> parseExcludeRule(std::string_view value);

class excludeRules {
 public:
  static excludeRules compile(const PackOptions& options);
  // `isDir` as the directory listing reports it: a link is never a directory.
  bool excludes(std::string_view name, bool isDir) const;

 private:
  std::set<std::string, std::less<>> names_;
  std::set<std::string, std::less<>> dirNames_;  // lowercased
  std::vector<std::string> prefixes_;
  std::vector<std::string> dirPrefixes_;  // lowercased
};

}  // namespace ravo::resource
