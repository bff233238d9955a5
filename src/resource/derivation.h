// Derivation records: which hub version a local directory derives from with
// respect to one ref, as the last pull into it or ref-moving push from it left
// it. A ref-moving push uses the record as its optimistic lock base. Records
// are kept per environment (API URL), resource, ref and physical directory
// under <state>/resource-derived, one small JSON file each.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/error.h"

namespace ravo::resource {

inline constexpr const char* kDerivationSourcePull = "pull";
inline constexpr const char* kDerivationSourcePush = "push";

struct resourceDerivation {
  std::string ResourceID;
  std::string Ref;
  std::string Dir;  // absolute, symbolic links resolved
  std::string APIURL;
  std::string VersionID;
  std::string ManifestDigest;
  std::string RecordedAt;  // UTC, RFC 3339, whole seconds
  std::string Source;      // "pull" or "push"
};

// The compact JSON form, keys in field order, no trailing newline.
std::string encodeResourceDerivation(const resourceDerivation& record);

// `dir` made absolute and with links resolved; the absolute form alone when
// resolving fails, and `dir` unchanged when even that cannot be computed.
std::string canonicalDerivationDir(const std::string& dir);

// <state>/resource-derived/<hex sha256 of apiURL NUL resourceID NUL ref NUL
// canonical dir>.json
Result<std::string> resourceDerivationPath(const std::string& apiURL, const std::string& resourceID,
                                           const std::string& ref, const std::string& dir);

// The record for these four, or nothing: a missing, unreadable or undecodable
// file, or one about another resource or ref or without a version, is no record.
std::optional<resourceDerivation> loadResourceDerivation(const std::string& apiURL, const std::string& resourceID,
                                                         const std::string& ref, const std::string& dir);

// Writes the record for `dir` (the directory as the user named it), replacing
// any previous one. `recordedAt` is the time of writing.
Status saveResourceDerivation(const std::string& apiURL, const std::string& resourceID, const std::string& ref,
                              const std::string& dir, const std::string& versionID,
                              const std::string& manifestDigest, const std::string& source,
                              std::chrono::system_clock::time_point recordedAt = std::chrono::system_clock::now());

}  // namespace ravo::resource
