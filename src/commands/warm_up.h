// One-time start-up work that can run beside a command's own.
#pragma once

namespace ravo::commands {

// Safe to call from any thread, any number of times; the first call does the
// work. The entry point runs it on its signal-watcher thread.
void WarmUp();

}  // namespace ravo::commands
