// The bounded worker pool of the resource hub: every parallel step (file
// digests, uploads, cache stores, downloads, copies) runs through it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/error.h"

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
  if (workers == 1) {
    work();
  } else {
    std::vector<std::thread> threads;
    threads.reserve(workers);
    // Out of threads, the ones started (or this one) do all the work.
    try {
      for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
    }
    if (threads.empty()) work();
    for (auto& t : threads) t.join();
  }
  if (firstError) return Unexpected(*firstError);
  return {};
}

}  // namespace ravo::resource
