#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/fd.h"
#include "resource/name_fold.h"
#include "support/error_matchers.h"
#include "support/test_env.h"

namespace ravo::resource {
namespace {

using ravo::testing::IsOk;

constexpr NameFolding kCase{.LetterCase = true};
constexpr NameFolding kNormalization{.Normalization = true};
constexpr NameFolding kApfs{.LetterCase = true, .Normalization = true};

// Pairs of spellings and whether each way of folding makes them one name.
TEST(FoldName, ComparesNamesAsFoldingFileSystemsDo) {
  struct Case {
    const char* a;
    const char* b;
    bool sameUnderCase, sameUnderNormalization, sameUnderApfs;
  } cases[] = {
      {"K", "k", true, false, true},
      {"\u212A", "k", true, false, true},  // KELVIN SIGN decomposes to K, which folds to k
      {"\u212A", "K", true, true, true},
      {"caf\u00e9", "cafe\u0301", false, true, true},  // composed and decomposed é
      {"CAF\u00c9", "cafe\u0301", false, false, true},
      {"\u2126", "\u03c9", true, false, true},  // OHM SIGN and small omega
      {"\u2126", "\u03a9", true, true, true},
      {"\u212B", "\u00e5", true, false, true},  // ANGSTROM SIGN and å
      {"\u212B", "a\u030a", false, false, true},
      {"xt_DSCP.c", "xt_dscp.c", true, false, true},
      {"\uD55C", "\u1112\u1161\u11AB", false, true, true},  // Hangul syllable and its jamo
      // Combining marks in either order are canonically one text.
      {"a\u0323\u0301", "a\u0301\u0323", false, true, true},
      {"a\u0301\u0300", "a\u0300\u0301", false, false, false},  // same class: order matters
      {"a", "b", false, false, false},
      {"\u00df", "ss", true, false, true},  // full case folding
      // Joiners, direction marks and the byte-order mark: the Mac's
      // case-insensitive HFS+ compares names without them (where case is
      // kept, so are they).
      {"a\u200Cb", "ab", true, false, true},
      {"\uFEFFreadme\u202E", "README", true, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FoldName(c.a, kCase) == FoldName(c.b, kCase), c.sameUnderCase) << c.a << " " << c.b;
    EXPECT_EQ(FoldName(c.a, kNormalization) == FoldName(c.b, kNormalization), c.sameUnderNormalization)
        << c.a << " " << c.b;
    EXPECT_EQ(FoldName(c.a, kApfs) == FoldName(c.b, kApfs), c.sameUnderApfs) << c.a << " " << c.b;
    EXPECT_EQ(FoldName(c.a, {}) == FoldName(c.b, {}), std::string_view(c.a) == c.b);
  }
  // Folded text is well-formed UTF-8: an ASCII result takes one byte.
  EXPECT_EQ(FoldName("\u212A", kCase), "k");
  EXPECT_EQ(FoldName("\u00c9T\u00c9", kApfs), "e\u0301te\u0301");
  // Marks are put in order before folding: U+0345 (class 240) folds to a
  // letter, iota, which then stays behind the mark of class 220.
  EXPECT_EQ(FoldName("a\u0345\u0323", kApfs), "a\u0323\u03b9");
  EXPECT_EQ(FoldName("a\xff", kApfs), "a\xff");  // not UTF-8: left alone
}

TEST(ProbeNameFolding, FindsHowTheDirectoryComparesNames) {
  ravo::testing::TempDir dir;
  Fd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(fd);
  auto folding = ProbeNameFolding(fd.get(), dir.path());
  ASSERT_THAT(folding, IsOk());
  // The test machines' file systems keep every spelling apart, and the probe
  // leaves nothing behind.
  EXPECT_EQ(*folding, NameFolding{});
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace ravo::resource
