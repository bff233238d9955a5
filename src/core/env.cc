#include "core/env.h"

#include <atomic>
#include <cstring>

extern char** environ;

namespace ravo {
namespace {

// Never destroyed: background threads may read it while the process exits.
std::atomic<std::shared_ptr<const Environment>>& Slot() {
  static auto* slot = new std::atomic<std::shared_ptr<const Environment>>();
  return *slot;
}

}  // namespace

void Environment::Capture() {
  auto env = std::make_shared<Environment>();
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    // The first definition wins, as getenv would find it.
    env->vars_.emplace(std::string(*e, size_t(eq - *e)), std::string(eq + 1));
  }
  Slot().store(std::move(env));
}

std::shared_ptr<const Environment> Environment::Current() {
  auto env = Slot().load();
  if (!env) {
    Capture();
    env = Slot().load();
  }
  return env;
}

std::string Environment::Get(const std::string& name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

std::string Getenv(const char* name) { return Environment::Current()->Get(name); }

}  // namespace ravo
