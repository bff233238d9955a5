// Test helpers: scoped environment variables and temporary state directories.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/env.h"

namespace ravo::testing {

// Sets variables for one test and restores their previous values.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) Set(k, v);
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    Environment::Capture();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& k, const char* v) {
    if (!saved_.count(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v)
      setenv(k.c_str(), v, 1);
    else
      unsetenv(k.c_str());
    Environment::Capture();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ravo-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A state directory for the profile store, with the environment pointing at
// it and no endpoint overrides leaking in from the machine.
class StateDir {
 public:
  StateDir()
      : env_({{"ZUV_HOME", nullptr}, {"RAVO_PROFILE", "local"}, {"RAVO_API_URL", nullptr}, {"RAVO_RIDU_URL", nullptr},
              {"RAVO_RUNTIME_KEY", nullptr}, {"RAVO_WORKSPACE_ID", nullptr}, {"RAVO_INVOCATION_SOURCE", nullptr},
              {"RAVO_ANALYTICS_CAPTURE_PATH", nullptr}, {"MIRELO_ZUV_AUTH_STAGE_FORMAT", nullptr},
              {"MIRELO_ZUV_AUTH_ATTEMPT_ID", nullptr}, {"MIRELO_ZUV_ORIGIN", nullptr}}) {
    env_.Set("ZUV_HOME", dir_.path().c_str());
  }
  ScopedEnv& env() { return env_; }
  std::string path() const { return dir_.path(); }
  std::string config() const { return dir_ / "config.json"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace ravo::testing
