// `ravo resource pull-batch`: several resource refs materialised in one
// process, their blobs fetched once for all, each destination swapped on
// its own, results reported per request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/dependencies.h"
#include "core/context.h"
#include "core/error.h"
#include "resource/name_fold.h"

namespace ravo::commands {

inline constexpr size_t kMaxResourcePullBatchRequests = 128;

struct resourcePullBatchRequest {
  std::string key;
  std::string kind;
  std::string resourceID;
  std::string dir;
  std::string ref;
};

struct resourcePullBatchParams {
  std::string requestsJSON;
  std::string requestsFile;
  bool asJSON = false;
};

// The requests of the batch JSON from --requests-json, a file, or standard
// input ("-"). Only the shape is checked here.
Result<std::vector<resourcePullBatchRequest>> readResourcePullBatchInput(const Context& ctx,
                                                                         const Dependencies& deps,
                                                                         const resourcePullBatchParams& params);

// Trims every field, puts "latest" for a blank ref and makes each directory
// absolute and clean; the first problem wins. Destinations are compared as
// their file system compares names, which `probe` tells (the file system
// itself when unset).
using NameFoldingProbe = std::function<Result<resource::NameFolding>(int dirFd, const std::string& dirPath)>;
Status validateResourcePullBatchRequests(std::vector<resourcePullBatchRequest>& requests,
                                         const NameFoldingProbe& probe = {});

// Whether one of two absolute, clean directories is, or lies inside, the other.
bool pathsOverlap(const std::string& a, const std::string& b);

Status runResourcePullBatch(const Context& ctx, const Dependencies& deps, const resourcePullBatchParams& params);

std::unique_ptr<Command> newResourcePullBatchCommand(const Dependencies& deps);

}  // namespace ravo::commands
