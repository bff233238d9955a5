// Threads started while a SmallDefaultThreadStacks lives get the stack of
// a secondary thread on macOS unless they choose their own.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace ravo {

// Makes the default stack of threads started from here on as small as a
// secondary thread's on macOS, so code that relies on the default shows it.
class SmallDefaultThreadStacks {
 public:
  explicit SmallDefaultThreadStacks(size_t bytes) {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, bytes);
    pthread_setattr_default_np(&small);
    pthread_attr_destroy(&small);
  }
  ~SmallDefaultThreadStacks() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

}  // namespace ravo
