// The bounded worker pool of the resource hub: every parallel step (file
// digests, uploads, cache stores, downloads, copies) runs through it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/worker_threads.h"

namespace ravo::resource {

inline constexpr int kDefaultConcurrency = 8;

// Runs `fn` on every item with at most `limit` workers (8 when `limit` is 0
// or less) and returns the first error. Items are taken in order; once an
// error is recorded no further item is started, while those already
// running finish. So every item before a failing one has been run.
template <class Item, class Fn>
Status forEachLimit(const std::vector<Item>& items, int limit, Fn&& fn) {
  if (items.empty()) return {};
  if (limit <= 0) limit = kDefaultConcurrency;
  size_t workers = std::min(items.size(), size_t(limit));
  std::mutex mu;
  size_t next = 0;
  std::optional<Error> firstError;
  auto work = [&] {
    for (;;) {
      size_t index;
      {
        std::lock_guard lock(mu);
        if (firstError || next >= items.size()) return;
        index = next++;
      }
      Status status = fn(items[index]);
      if (!status) {
        std::lock_guard lock(mu);
        if (!firstError) firstError = status.error();
        return;
      }
    }
  };
  // The workers are kept from one parallel step to the next.
  RunConcurrently(workers, work);
  if (firstError) return Unexpected(*firstError);
  return {};
}

}  // namespace ravo::resource
