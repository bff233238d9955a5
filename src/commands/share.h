// `ravo share`: publish a version behind a stable slug, read it back, and
// drive the slug's binding to its team project (status, stop, bind, resume,
// resume-existing). A viewer link is printed only once verified.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commands/command.h"
#include "commands/dependencies.h"
#include "core/context.h"
#include "core/error.h"

namespace ravo::commands {

struct sharePublishParams {
  std::string resourceID, projectID, slug, sourceKey, sourceFilePath, entryPath, name, ref, versionID;
  bool asJSON = false;
};

struct shareGetParams {
  std::string resourceID, slug;
  bool asJSON = false;
};

// status, stop, resume-existing, bind and resume: a slug and what each uses.
struct shareBindingParams {
  std::string slug, projectID, resourceID, sourceFilePath, versionID;
  int64_t version = 0;
  bool asJSON = false;
};

struct shareProjectStatusParams {
  std::string projectID;
  bool asJSON = false;
};

Status runSharePublish(const Context& ctx, const Dependencies& deps, const sharePublishParams& params);
Status runShareGet(const Context& ctx, const Dependencies& deps, const shareGetParams& params);
Status runShareStatus(const Context& ctx, const Dependencies& deps, const shareBindingParams& params);
Status runShareProjectStatus(const Context& ctx, const Dependencies& deps, const shareProjectStatusParams& params);
Status runShareStop(const Context& ctx, const Dependencies& deps, const shareBindingParams& params);
Status runShareBind(const Context& ctx, const Dependencies& deps, const shareBindingParams& params);
Status runShareResume(const Context& ctx, const Dependencies& deps, const shareBindingParams& params);
Status runShareResumeExisting(const Context& ctx, const Dependencies& deps, const shareBindingParams& params);

std::unique_ptr<Command> newShareCommand(const Dependencies& deps);

}  // namespace ravo::commands
