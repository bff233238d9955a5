// The regular expressions of the platform client, compiled once.
#pragma once

#include <re2/re2.h>

namespace ravo::client {

// The patterns compiled once at start; construction aborts on a bad pattern.
struct Patterns {
  RE2 billingTimestamp;
  RE2 creditAmount;
  RE2 mediaJobID;
  RE2 shareSlug;
  static const Patterns& Get();
};

// Does the client's one-time start-up work (compiling the patterns) ahead of
// the first request; the entry point runs it beside the command's own start.
void WarmUp();

}  // namespace ravo::client
