// File-system helpers: errno-carrying errors, owner-only directories and
// atomic replacement (temp file in the same directory, fsync, rename).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace ravo {

// "<op> <path>: <reason>" with the reason in lower case; ENOENT is kNotExist.
Error SysError(std::string_view op, std::string_view path, int errnum);

Result<std::string> HomeDir();
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);

Result<std::string> ReadFile(const std::string& path);
// Creates `path` and missing parents with `mode`.
Status MkdirAll(const std::string& path, mode_t mode);

// Replaces `path` with `data` atomically: a temp file named after `pattern`
// ("name-*.tmp") in the same directory, mode `mode`, flushed, then renamed.
// Step errors read "create temp <label> file: …", "write temp <label>: …", and
// so on, so callers get messages naming their file. The temp file never
// outlives the call.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view pattern,
                       std::string_view label);

}  // namespace ravo
