/*
 * Turns a file name into a comparison key and finds out by experiment which kinds of folding a
 * directory applies. FoldName decodes the name to code points, runs them through the
 * decomposition, ordering and case steps that the NameFolding asks for, and encodes the result
 * again. The steps look code points up by binary search in the tables of name_fold_table.inc, so
 * those must stay sorted by their first member. ProbeNameFolding supplies the NameFolding; keys
 * are comparable only when they were made with the same one.
 */
#include "resource/name_fold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/fd.h"
#include "core/files.h"
#include "core/json_raw.h"

namespace ravo::resource {
namespace {

struct foldMapping {
  char32_t from;
  char32_t to[4];  // zero-padded
};
struct combiningClassRun {
  char32_t first, last;
  unsigned char ccc;
};

#include "resource/name_fold_table.inc"

const foldMapping* Find(const foldMapping* begin, const foldMapping* end, char32_t cp) {
  auto it = std::lower_bound(begin, end, cp, [](const foldMapping& m, char32_t c) { return m.from < c; });
  return it != end && it->from == cp ? it : nullptr;
}

// A code point without an entry stands for itself. The zeros that pad an entry are skipped, so one
// code point can become up to four.
template <size_t N>
void Map(const foldMapping (&table)[N], char32_t cp, std::u32string& out) {
  const foldMapping* m = Find(table, table + N, cp);
  if (!m) {
    out += cp;
    return;
  }
  for (char32_t c : m->to)
    if (c) out += c;
}

// For U+D55C, s is 10588: 10588 / 588 = 18 gives U+1112, the remainder 4 / 28 = 0 gives U+1161,
// and 4 % 28 = 4 gives U+11AB.
void Decompose(char32_t cp, std::u32string& out) {
  // Hangul syllables decompose arithmetically (Unicode 3.12).
  constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
  constexpr char32_t kTCount = 28, kNCount = 21 * 28, kSCount = 19 * 21 * 28;
  if (cp >= kSBase && cp < kSBase + kSCount) {
    char32_t s = cp - kSBase;
    out += kLBase + s / kNCount;
    out += kVBase + (s % kNCount) / kTCount;
    // kTBase lies one below the first trailing consonant, so remainder 0 means the syllable has
    // none and nothing is added.
    if (s % kTCount) out += kTBase + s % kTCount;
    return;
  }
  // The result is not looked up again, so a table entry has to hold the complete decomposition.
  Map(kDecompositions, cp, out);
}

unsigned CombiningClass(char32_t cp) {
  auto end = std::end(kCombiningClasses);
  // Finds the first run that starts after cp; only the run just before it can contain cp, and it
  // may end too early, which gives class 0.
  auto it = std::upper_bound(std::begin(kCombiningClasses), end, cp,
                             [](char32_t c, const combiningClassRun& r) { return c < r.first; });
  if (it == std::begin(kCombiningClasses)) return 0;
  --it;
  return cp <= it->last ? it->ccc : 0;
}

// Format characters that the case-insensitive HFS+ leaves out when it
// compares names (joiners, direction marks, the byte-order mark): two names
// that differ only in them are one file there.
bool IgnoredWhenFoldingCase(char32_t cp) {
  return (cp >= 0x200C && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x206A && cp <= 0x206F) ||
         cp == 0xFEFF;
}

// Canonical ordering: each run of combining marks sorted, stably, by class.
void CanonicalOrder(std::u32string& s) {
  for (size_t i = 0; i < s.size();) {
    if (CombiningClass(s[i]) == 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < s.size() && CombiningClass(s[end]) != 0) ++end;
    // Code points of class 0 stay put and bound the sort. U+0301 (230) before U+0323 (220) is
    // swapped, while marks of equal class keep their order, because that order is significant.
    std::stable_sort(s.begin() + i, s.begin() + end,
                     [](char32_t a, char32_t b) { return CombiningClass(a) < CombiningClass(b); });
    i = end;
  }
}

}  // namespace

std::string FoldName(std::string_view name, NameFolding folding) {
  // The decoder below reads continuation bytes without bounds checks and relies on this test.
  if (!folding.Any() || ValidUTF8Prefix(name) != name.size()) return std::string(name);
  // ASCII has no decompositions, so only the letter case can matter here.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(name);
    if (folding.LetterCase)
      for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
  }
  std::u32string cps;
  for (size_t i = 0; i < name.size();) {
    auto lead = static_cast<unsigned char>(name[i]);
    size_t n = lead < 0x80 ? 1 : UTF8SequenceLength(name, i);
    // The mask strips the length bits of the lead byte. For C3 A9, n is 2 and the mask 0x1F: 0xC3
    // leaves 3, and 3 << 6 | 0x29 is U+00E9.
    char32_t cp = n == 1 ? lead : lead & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
    cps += cp;
    i += n;
  }
  auto decompose = [](const std::u32string& in) {
    std::u32string out;
    out.reserve(in.size());
    for (char32_t cp : in) Decompose(cp, out);
    return out;
  };
  if (folding.Normalization) {
    cps = decompose(cps);
    // Ordered before folding too: U+0345 is a mark that folds to a letter.
    CanonicalOrder(cps);
  }
  if (folding.LetterCase) {
    std::u32string folded;
    folded.reserve(cps.size());
    for (char32_t cp : cps)
      if (!IgnoredWhenFoldingCase(cp)) Map(kCaseFolds, cp, folded);
    cps = folding.Normalization ? decompose(folded) : std::move(folded);
  }
  // Dropping an ignored character can join two runs of marks that it kept apart, and folding can
  // change classes, so the order is established again.
  if (folding.Normalization && folding.LetterCase) CanonicalOrder(cps);
  std::string out;
  out.reserve(name.size());
  for (char32_t cp : cps) AppendUTF8(out, cp);
  return out;
}

Result<NameFolding> ProbeNameFolding(int dirFd, const std::string& dirPath) {
  // "A" + composed "é"; looked up as "a" + "é" and as "A" + "e" U+0301.
  static constexpr const char* kProbe = ".ravo-name-probe-A\xc3\xa9";
  static constexpr const char* kLowerCase = ".ravo-name-probe-a\xc3\xa9";
  static constexpr const char* kDecomposed = ".ravo-name-probe-Ae\xcc\x81";
  Fd probe(::openat(dirFd, kProbe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!probe) return Unexpected(SysError("create", JoinPath(dirPath, kProbe), errno));
  struct stat created;
  // The errno is kept because later calls overwrite it, and it is reported only after the probe
  // file has been removed.
  int statErrno = ::fstat(probe.get(), &created) == 0 ? 0 : errno;
  probe.reset();
  // Device and inode are compared because a file that merely exists under the other spelling could
  // be a different one.
  auto sameFile = [&](const char* spelling) {
    struct stat st;
    return ::fstatat(dirFd, spelling, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == created.st_dev &&
           st.st_ino == created.st_ino;
  };
  NameFolding folding;
  if (statErrno == 0) folding = {sameFile(kLowerCase), sameFile(kDecomposed)};
  if (::unlinkat(dirFd, kProbe, 0) != 0) return Unexpected(SysError("remove", JoinPath(dirPath, kProbe), errno));
  if (statErrno != 0) return Unexpected(SysError("stat", JoinPath(dirPath, kProbe), statErrno));
  return folding;
}

}  // namespace ravo::resource
