// Materialising several resource refs in one process: every manifest is
// resolved first, the union of their file blobs is fetched once (content
// shared by several resources moves once), then each destination is staged
// and swapped on its own, one after another, exactly as a single pull does
// it. Each item keeps its own outcome: one failure leaves the others alone.
#pragma once

#include <string>
#include <vector>

#include "resource/materialize.h"

namespace ravo::resource {

struct MaterializeRefRequest {
  std::string ResourceID;
  std::string Ref;
  std::string DestDir;
};

struct MaterializeRefBatchResult {
  MaterializeRefResult Materialized;
  std::optional<Error> Err;
};

// How often, at most, the hub is asked again during the swaps whether the
// caller may still use what batch-authorised downloads brought.
inline constexpr std::chrono::seconds kMembershipRecheckInterval{15};

// One result per request, in request order; never fails as a whole. A
// membership re-check the hub refuses stops every replacement after it.
std::vector<MaterializeRefBatchResult> MaterializeRefsBatch(const Context& ctx, Hub& hub,
                                                            const std::string& controlKey,
                                                            const std::vector<MaterializeRefRequest>& requests,
                                                            const MaterializeOptions& options);

}  // namespace ravo::resource
