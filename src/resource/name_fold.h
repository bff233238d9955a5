// File names compared as the destination's file system compares them. macOS
// file systems fold letter case and Unicode normalisation ("README" and
// "readme", composed "é" and "e" + U+0301, KELVIN SIGN and "k" name one file);
// Linux ones usually fold neither, so names that differ only there are two.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace ravo::resource {

struct NameFolding {
  // Full Unicode case folding ("ß" and "ss" are one), without the format
  // characters HFS+ ignores: coarser than either Mac file system may be, so
  // that names one of them takes as one are one here too.
  bool LetterCase = false;
  bool Normalization = false;  // canonical equivalence (NFD, marks in canonical order)
  bool Any() const { return LetterCase || Normalization; }
  bool operator==(const NameFolding&) const = default;
};

// The form of `name` under which a file system folding as `folding` says
// finds equal names equal: NFD(casefold(NFD(name))) with both, or one of the
// two steps. Text that is not UTF-8 is returned unchanged.
std::string FoldName(std::string_view name, NameFolding folding);

// How the directory `dirFd` (at `dirPath`, for messages) compares names: a
// probe file is created in it and looked up under other spellings, then
// removed.
Result<NameFolding> ProbeNameFolding(int dirFd, const std::string& dirPath);

}  // namespace ravo::resource
