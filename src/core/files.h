// File-system helpers: errno-carrying errors, owner-only directories and
// atomic replacement (temp file in the same directory, fsync, rename).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace ravo {

// "<op> <path>: <reason>" with the reason in lower case; ENOENT is kNotExist.
Error SysError(std::string_view op, std::string_view path, int errnum);

Result<std::string> HomeDir();
// `path` with a leading "~" (the whole path) or "~/" replaced by the home
// directory; other paths unchanged. Failure "resolve home directory: …".
Result<std::string> ExpandHome(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);

Result<std::string> ReadFile(const std::string& path);

// Opens an existing file read-only so that its status can be checked before a
// byte is read. A path whose target (after symbolic links) is not a regular
// file is refused without being opened, so a link to a device has no effect,
// and the open itself never blocks should a FIFO appear meanwhile. The caller
// still checks the opened descriptor (fstat): that is the file it will read.
// A missing file gives "open <path>: …" with ErrorCode::kNotExist.
Result<Fd> OpenForInspection(const std::string& path);
// "<path> is not a regular file" ("read <path>: is a directory" for a directory).
Error NotRegularFileError(const std::string& path, mode_t mode);
// Reads the rest of `fd`; more than `limit` bytes fails with
// "<path> is larger than <limit> bytes" before the excess is buffered.
Result<std::string> ReadAtMost(int fd, const std::string& path, size_t limit);
// Writes all of `data` to `fd`, retrying short writes and interrupted calls;
// false with errno set when a write fails.
bool WriteFully(int fd, std::string_view data);
// Creates `path` and missing parents with `mode`.
Status MkdirAll(const std::string& path, mode_t mode);

// Replaces `path` with `data` atomically: a temp file named after `pattern`
// ("name-*.tmp") in the same directory, mode `mode`, flushed, then renamed.
// Step errors read "create temp <label> file: …", "write temp <label>: …", and
// so on, so callers get messages naming their file. The temp file never
// outlives the call.
// After the rename the directory is flushed too, so the new name survives a
// power loss ("sync <label> directory: …").
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view pattern,
                       std::string_view label);

// The prefix of each step's failure, for a file whose messages are fixed
// word for word.
struct AtomicWriteTexts {
  std::string create;      // the temp file
  std::string secureTemp;  // its mode
  std::string write, sync, close;
  std::string replace;     // the rename over the target
  std::string syncDir;
  std::string secure;      // the target's mode
};
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view pattern,
                       const AtomicWriteTexts& texts);

// Removes the temporary files that an interrupted WriteFileAtomic with the
// same `pattern` left in `dir`: regular files only (never what a symbolic link
// points to), best effort. Only call it while holding the lock that every
// writer of the target takes, or a live writer's file could go; without
// one, `minAge` spares files modified more recently than that, which a
// live writer may still be filling.
void RemoveLeftoverTempFiles(const std::string& dir, std::string_view pattern,
                             std::chrono::seconds minAge = std::chrono::seconds(0));

// An exclusive advisory lock (flock) on a lock file, serialising the
// read-modify-write cycles of a file across processes. The lock file is
// created owner-only and deleted by its holder on release; an acquirer checks
// that the file it locked is still the one at the path, so a lock file
// deleted meanwhile is never held by two processes at once. A crashed
// holder's lock ends with its process.
class FileLock {
 public:
  // Polls until `timeout`; then fails with "<path> is held by another process;
  // retry the command". A missing directory gives ErrorCode::kNotExist.
  static Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds timeout);

  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  FileLock(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  Fd fd_;
};

}  // namespace ravo
