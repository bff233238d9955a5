// The process environment, read once into an immutable snapshot that every
// thread shares. Nothing reads the live environment on a request path or a
// background thread: getenv is not safe against a concurrent setenv, and a
// long run must see one consistent set of values.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace ravo {

class Environment {
 public:
  // The snapshot taken by the last Capture (taken on first use if none).
  static std::shared_ptr<const Environment> Current();
  // Reads the live environment into a new snapshot and makes it current.
  // The entry point calls it once at start; tests call it after changing
  // variables.
  static void Capture();

  // The value of `name`; unset reads as empty.
  std::string Get(const std::string& name) const;
  bool Has(const std::string& name) const { return vars_.count(name) != 0; }
  const std::map<std::string, std::string>& All() const { return vars_; }

 private:
  std::map<std::string, std::string> vars_;
};

// Environment::Current()->Get(name).
std::string Getenv(const char* name);

}  // namespace ravo
