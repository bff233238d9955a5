// The checks on a manifest that need the whole tree rather than one entry:
// the names its entries create, compared as the destination's file system
// compares them, and its links followed through the tree's own links the way
// the kernel will follow them once the tree is on disk.
#pragma once

#include <vector>

#include "core/error.h"
#include "resource/name_fold.h"
#include "resource/tree_pack.h"

namespace ravo::resource {

// With names compared as `folding` says, over `sorted` (entries sorted by
// path, each one valid on its own):
// - an ancestor that is an entry must be a directory;
// - no two paths may name one entry ("manifest paths %q and %q differ only in
//   letter case", or in Unicode normalization);
// - every link, resolved from its own directory and through the other links
//   of the tree (at most 32 deep), must stay inside the tree; links that loop
//   resolve nowhere and are kept, as every system keeps them.
// Linear in the total length of the paths and link targets.
Status checkTreeNames(const std::vector<ManifestEntry>& sorted, NameFolding folding);

}  // namespace ravo::resource
