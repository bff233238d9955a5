// A staging directory written only through directory descriptors, opened one
// component at a time from the stage's root without following links. A link
// that turns up in the stage (planted by another process, or made by the tree
// itself under another spelling of a name on a file system that folds names)
// is refused instead of written through.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fd.h"

namespace ravo::resource {

class StageTree {
 public:
  // Opens the existing directory `root` (itself not a link).
  static Result<StageTree> Open(const std::string& root);

  const std::string& root() const { return root_; }
  int fd() const { return fd_.get(); }

  // The directory at the relative path `rel` ("" for the root); with
  // `create`, it and its missing parents are made (0755 under the umask).
  Result<Fd> OpenDir(std::string_view rel, bool create) const;
  // The symbolic link `rel` with the text `target`; parents are made.
  Status MakeLink(std::string_view rel, const std::string& target) const;
  // A new regular file `rel` (0600), open for writing; a file already there
  // is replaced, never written through; parents are made.
  Result<Fd> CreateFile(std::string_view rel) const;
  // Removes the file `rel`; best effort.
  void Remove(std::string_view rel) const;

 private:
  StageTree(std::string root, Fd fd) : root_(std::move(root)), fd_(std::move(fd)) {}
  Result<Fd> walk(std::string_view rel, bool create) const;
  std::string root_;
  Fd fd_;
};

}  // namespace ravo::resource
