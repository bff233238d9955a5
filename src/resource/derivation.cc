/*
 * Keeps one small JSON record per API URL, resource, ref and directory. The file name is a hash of
 * those four values, so finding a record needs no index or directory scan. Saving brings the
 * directory to its canonical form, stores that form in the record and hashes the same form into
 * the name. Loading hashes its own arguments the same way, reads a bounded amount, decodes it and
 * then checks the content against the request. Both sides must therefore agree on canonicalisation
 * and key layout: a change to either leaves existing records unfound.
 */
#include "resource/derivation.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "config/config.h"
#include "core/files.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"

namespace ravo::resource {
namespace {

constexpr const char* kStoreDirName = "resource-derived";
// A record is a few hundred bytes; anything much larger is not one of ours.
constexpr size_t kMaxRecordBytes = 64 << 10;

// The absolute, lexically cleaned form of `dir` (no "." or ".." parts, no
// trailing slash), as the same directory named in different ways must give
// one record.
Result<std::string> absoluteDir(const std::string& dir) {
  // An empty `dir` counts as relative, so joining it to the working directory names the working
  // directory itself.
  std::filesystem::path p(dir);
  if (p.is_relative()) {
    // With a null buffer getcwd allocates the result, so it is owned here and released with free,
    // not delete.
    std::unique_ptr<char, decltype(&free)> cwd(::getcwd(nullptr, 0), &free);
    if (!cwd) return Unexpected(SysError("getwd", ".", errno));
    p = std::filesystem::path(cwd.get()) / p;
  }
  // Normalising "/a/b/." yields "/a/b/", which the loop below cuts to "/a/b". The size check keeps
  // the root "/" from becoming empty.
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// realpath fails for a path that does not exist, among other reasons; the lexical form is then
// used, so a directory can still be keyed before it is created.
std::string resolveLinks(const std::string& abs) {
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(abs.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : abs;
}

Result<std::string> storeDir() {
  auto dir = config::DirPath();
  if (!dir) return Wrapped("resolve derivation store", dir.error());
  return JoinPath(*dir, kStoreDirName);
}

// The NUL after each of the first three parts keeps their boundaries in the hash: "ab" then "c"
// and "a" then "bc" give different keys. They are the 3 extra bytes reserved. Hashing also keeps
// slashes in a URL, ref or directory out of the file name.
std::string recordFileName(const std::string& apiURL, const std::string& resourceID, const std::string& ref,
                           const std::string& canonicalDir) {
  std::string key;
  key.reserve(apiURL.size() + resourceID.size() + ref.size() + canonicalDir.size() + 3);
  key.append(apiURL).push_back('\0');
  key.append(resourceID).push_back('\0');
  key.append(ref).push_back('\0');
  key.append(canonicalDir);
  return HexDigest(SHA256(key)) + ".json";
}

// Takes a directory that is already canonical and hashes it as it stands, unlike
// resourceDerivationPath, which resolves it first.
Result<std::string> pathFor(const std::string& apiURL, const std::string& resourceID, const std::string& ref,
                            const std::string& canonicalDir) {
  RAVO_ASSIGN_OR_RETURN(std::string store, storeDir());
  return JoinPath(store, recordFileName(apiURL, resourceID, ref, canonicalDir));
}

Result<resourceDerivation> decodeRecord(const std::string& text) {
  RAVO_ASSIGN_OR_RETURN(Json json, ParseJSON(text));
  if (!json.is_object()) return Fail("derivation record is not a JSON object");
  RAVO_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Open(json, "resourceDerivation"));
  resourceDerivation rec;
  RAVO_TRY(r.String("resourceId", rec.ResourceID));
  RAVO_TRY(r.String("ref", rec.Ref));
  RAVO_TRY(r.String("dir", rec.Dir));
  RAVO_TRY(r.String("apiUrl", rec.APIURL));
  RAVO_TRY(r.String("versionId", rec.VersionID));
  RAVO_TRY(r.String("manifestDigest", rec.ManifestDigest));
  RAVO_TRY(r.String("recordedAt", rec.RecordedAt));
  RAVO_TRY(r.String("source", rec.Source));
  return rec;
}

}  // namespace

// The keys must stay the same as those decodeRecord reads, or saved records come back without
// their values.
std::string encodeResourceDerivation(const resourceDerivation& record) {
  Json j = Json::object();
  j["resourceId"] = record.ResourceID;
  j["ref"] = record.Ref;
  j["dir"] = record.Dir;
  j["apiUrl"] = record.APIURL;
  j["versionId"] = record.VersionID;
  j["manifestDigest"] = record.ManifestDigest;
  j["recordedAt"] = record.RecordedAt;
  j["source"] = record.Source;
  return EncodeJSON(j);
}

std::string canonicalDerivationDir(const std::string& dir) {
  auto abs = absoluteDir(dir);
  if (!abs) return dir;
  return resolveLinks(*abs);
}

// An absolute form that cannot be computed is an error here, with no fallback to `dir` as given.
Result<std::string> resourceDerivationPath(const std::string& apiURL, const std::string& resourceID,
                                           const std::string& ref, const std::string& dir) {
  RAVO_ASSIGN_OR_RETURN(std::string store, storeDir());
  auto abs = absoluteDir(dir);
  if (!abs) return Wrapped("resolve derivation directory", abs.error());
  return JoinPath(store, recordFileName(apiURL, resourceID, ref, resolveLinks(*abs)));
}

std::optional<resourceDerivation> loadResourceDerivation(const std::string& apiURL, const std::string& resourceID,
                                                         const std::string& ref, const std::string& dir) {
  auto path = resourceDerivationPath(apiURL, resourceID, ref, dir);
  if (!path) return std::nullopt;
  auto fd = OpenForInspection(*path);
  if (!fd) return std::nullopt;
  auto text = ReadAtMost(fd->get(), *path, kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto record = decodeRecord(*text);
  // The content is checked as well as the name: a record copied or edited under this file name
  // must still be about the requested resource and ref. The directory and API URL are not
  // compared. An empty version would be no use as a lock base.
  if (!record || record->ResourceID != resourceID || record->Ref != ref || record->VersionID.empty())
    return std::nullopt;
  return *record;
}

Status saveResourceDerivation(const std::string& apiURL, const std::string& resourceID, const std::string& ref,
                              const std::string& dir, const std::string& versionID,
                              const std::string& manifestDigest, const std::string& source,
                              std::chrono::system_clock::time_point recordedAt) {
  RAVO_ASSIGN_OR_RETURN(std::string store, storeDir());
  if (auto made = MkdirAll(store, 0700); !made) return Wrapped("create derivation store", made.error());

  resourceDerivation record;
  record.ResourceID = resourceID;
  record.Ref = ref;
  record.Dir = canonicalDerivationDir(dir);
  record.APIURL = apiURL;
  record.VersionID = versionID;
  record.ManifestDigest = manifestDigest;
  // Rounds down to the whole second, so 12:00:05.9 is stored as 12:00:05, in UTC whatever the
  // local zone.
  record.RecordedAt =
      FormatRFC3339(Timestamp::FromSystem(std::chrono::floor<std::chrono::seconds>(recordedAt), /*local=*/false));
  record.Source = source;

  // The record's own "dir" is the name the file is keyed by, so a directory
  // whose absolute form cannot be computed still gets a stable key.
  RAVO_ASSIGN_OR_RETURN(std::string path, pathFor(apiURL, resourceID, ref, record.Dir));
  std::string encoded = encodeResourceDerivation(record);
  if (auto written = WriteFileAtomic(path, encoded, 0600, ".derivation-*.tmp", "derivation record"); !written)
    return Wrapped("write derivation record", written.error());
  return {};
}

}  // namespace ravo::resource
