// `ravo media`: the small commands around generation. `asset get` downloads
// one media asset, `asset delete` deletes it on the platform and forgets it
// locally, `models` lists the media models with their capability documents
// (which the image checks read), and `stock-search` (media_stock.h) passes a
// stock-photo request through to the media API.
#pragma once

#include <memory>
#include <ostream>

#include "client/media_api.h"
#include "commands/command.h"
#include "commands/dependencies.h"
#include "core/error.h"

namespace ravo::commands {

std::unique_ptr<Command> newMediaCommand(const Dependencies& deps);

// One line per model: model, kind and the capabilities as compact JSON with
// sorted keys, tab-separated; "No media models available." for none.
Status writeMediaModelsText(std::ostream& out, const client::MediaModelsResponse& response);

}  // namespace ravo::commands
