// `ravo collab comment`: push one comment or a batch, pull after a cursor
// (legacy unbounded form or one bounded page), and align a local set.
// Comments stay compact JSON text from input to request and from answer to
// output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/collab.h"
#include "commands/command.h"
#include "commands/dependencies.h"

namespace ravo::commands {

std::unique_ptr<Command> newCollabCommentCommand(const Dependencies& deps);

inline constexpr size_t kMaxCollabCommentBatch = 500;

// --<label>-json or --<label>-file ("-" is standard input), which must hold
// one JSON object; returns it compact.
Result<std::string> readJSONObject(const Context& ctx, const Dependencies& deps, const std::string& rawJSON,
                                   const std::string& file, const std::string& label);

// The items of a batch file, checked item by item.
Result<std::vector<client::CollabCommentPushBatchItem>> readCollabCommentPushBatchInput(const Context& ctx,
                                                                                       const Dependencies& deps,
                                                                                       const std::string& file);

// The flags of `pull` and whether each paging flag was on the command line.
struct collabCommentPullFlags {
  int64_t sinceSeq = 0;
  bool sinceSeqGiven = false;
  std::string authorKinds = "member";
  std::string mode;
  bool modeGiven = false;
  bool snapshot = false;
  bool snapshotGiven = false;
  int limit = 100;
  bool limitGiven = false;
  std::optional<std::string> pageToken;
  std::optional<std::string> resumeToken;
  std::optional<std::string> streamEpoch;
  bool asJSON = false;

  bool Paged() const;
};

// The author kinds of a legacy pull: each of "member" and "user".
Result<std::vector<std::string>> parseLegacyAuthorKinds(const std::string& raw);
// The query of a paged pull, with its argument checks in order.
Result<client::CollabCommentPageQuery> collabCommentPageQuery(const collabCommentPullFlags& flags);

struct collabCommentAlignInput {
  std::string comments;  // compact JSON array
  int64_t expectedLatestSeq = 0;
};
Result<collabCommentAlignInput> parseCollabCommentAlignInput(std::string_view text);

}  // namespace ravo::commands
