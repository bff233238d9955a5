// How media commands show a failed media API call: a sentence for the
// error code, then the code and status.
#pragma once

#include "core/error.h"

namespace ravo::media {

// An error that wraps no APIError is returned unchanged; otherwise a new
// error "<message> (<code>, HTTP <status>)" that no longer wraps it.
Error friendlyMediaError(const Error& err);

}  // namespace ravo::media
