/*
 * Table-driven checks of the decisions behind a share link: whether a URL matches the project id
 * and slug it came with, what a viewer origin normalises to, how text is escaped and trimmed, and
 * which project status answers decode. A refused link is not an error but an empty URL beside a
 * record with a code, while a refused origin or answer is an error whose message is compared in
 * full. The last test joins the parts: a decoded publication carries a checked link, and encoding
 * drops the link of a stopped one.
 */
#include <gtest/gtest.h>

#include "client/share.h"
#include "client/share_link.h"
#include "core/json.h"

namespace ravo::client {
namespace {

// The third group starts with 4, the mark of a version 4 UUID. One case changes that 4 to 1, and
// the slug is refused.
constexpr const char* kSlug = "3f2b8c1e-9d4a-4b6e-8f10-2a3b4c5d6e7f";
// Expected when project id and slug pass but there is no link to show. It is also the whole
// message of a refused viewer origin.
constexpr const char* kUnavailable = "PUBLIC_SHARE_WEB_URL_UNAVAILABLE";
// Expected when the project id or slug itself is refused, or when the platform's own record says
// so with status "unavailable".
constexpr const char* kInvalid = "PUBLIC_SHARE_IDENTITY_INVALID";

struct RiduCase {
  const char* name;
  std::string project, slug, url;
  // Given only in cases whose URL is empty. Its code is passed on if the status is "unavailable"
  // and the code is one of the two above; otherwise the result falls back to kUnavailable.
  std::optional<ShareRiduUnavailable> ridu;
  const char* code;  // nullptr: the URL is shown
};

TEST(ShareRidu, ShowsOnlyTheCanonicalViewerURL) {
  const std::string slug = kSlug;
  // A link must be an https origin followed by exactly /artifact/, the encoded project id, a slash
  // and the slug. "p1" and the slug need no encoding, so plain joining gives the canonical form.
  const std::string path = "/artifact/p1/" + slug;
  // The identity is judged before the URL: the blank project id has no URL either, yet the answer
  // is kInvalid. The URL is then compared as text, not by meaning. %21 and ! decode to the same
  // character, but only the unescaped form is canonical; in the same way :443 is refused as a
  // redundant default port while :8443 stays. The host is not pinned to one name, so another https
  // host passes.
  const RiduCase cases[] = {
      {"canonical", "p1", slug, "https://view.zuv.example" + path, {}, nullptr},
      {"port 8443", "p1", slug, "https://view.zuv.example:8443" + path, {}, nullptr},
      {"another https host", "p1", slug, "https://cdn.other.example" + path, {}, nullptr},
      {"explicit 443", "p1", slug, "https://view.zuv.example:443" + path, {}, kUnavailable},
      {"plain http", "p1", slug, "http://view.zuv.example" + path, {}, kUnavailable},
      {"uppercase host", "p1", slug, "https://VIEW.zuv.example" + path, {}, kUnavailable},
      {"trailing slash", "p1", slug, "https://view.zuv.example" + path + "/", {}, kUnavailable},
      {"query", "p1", slug, "https://view.zuv.example" + path + "?x=1", {}, kUnavailable},
      {"fragment", "p1", slug, "https://view.zuv.example" + path + "#f", {}, kUnavailable},
      {"user information", "p1", slug, "https://view.zuv.example@evil.example" + path, {}, kUnavailable},
      {"non-ASCII host", "p1", slug, "https://vіew.zuv.example" + path, {}, kUnavailable},
      {"port above 65535", "p1", slug, "https://view.zuv.example:65536" + path, {}, kUnavailable},
      // A browser decodes these hosts to another name than the one shown.
      {"escaped non-ASCII host", "p1", slug, "https://%c3%a9view.zuv.example" + path, {}, kUnavailable},
      {"escaped dot in host", "p1", slug, "https://view%2ezuv.example" + path, {}, kUnavailable},
      {"space in host", "p1", slug, "https://view zuv.example" + path, {}, kUnavailable},
      {"javascript", "p1", slug, "javascript:alert(1)//" + path, {}, kUnavailable},
      {"control character", "p1", slug, "https://view.zuv.example" + path + "\n", {}, kUnavailable},
      {"no URL and no record", "p1", slug, "", {}, kUnavailable},
      {"platform's identity code", "p1", slug, "", ShareRiduUnavailable{"unavailable", kInvalid}, kInvalid},
      {"platform's URL code", "p1", slug, "", ShareRiduUnavailable{"unavailable", kUnavailable}, kUnavailable},
      {"unknown record", "p1", slug, "", ShareRiduUnavailable{"unavailable", "SOMETHING_ELSE"}, kUnavailable},
      {"record with another status", "p1", slug, "", ShareRiduUnavailable{"pending", kInvalid}, kUnavailable},
      {"version-1 slug", "p1", "3f2b8c1e-9d4a-1b6e-8f10-2a3b4c5d6e7f",
       "https://view.zuv.example/artifact/p1/3f2b8c1e-9d4a-1b6e-8f10-2a3b4c5d6e7f", {}, kInvalid},
      {"uppercase version-4 slug", "p1", "3F2B8C1E-9D4A-4B6E-8F10-2A3B4C5D6E7F",
       "https://view.zuv.example/artifact/p1/3F2B8C1E-9D4A-4B6E-8F10-2A3B4C5D6E7F", {}, nullptr},
      {"slug with a newline", "p1", slug + "\n", "https://view.zuv.example" + path + "%0A", {}, kInvalid},
      {"slug with a path", "p1", "a/" + slug, "https://view.zuv.example/artifact/p1/a%2F" + slug, {}, kInvalid},
      {"project id ..", "..", slug, "https://view.zuv.example/artifact/../" + slug, {}, kInvalid},
      {"blank project id", " \u00a0", slug, "", {}, kInvalid},
      {"project id that needs encoding", "a b/c!*'()", slug,
       "https://view.zuv.example/artifact/a%20b%2Fc!*'()/" + slug, {}, nullptr},
      {"over-encoded project id", "a b/c!*'()", slug,
       "https://view.zuv.example/artifact/a%20b%2Fc%21*'()/" + slug, {}, kUnavailable},
  };
  for (const auto& c : cases) {
    ShareRidu got = verifyShareRidu(c.project, c.slug, c.url, c.ridu);
    if (c.code == nullptr) {
      // A link that passes comes back character for character, never repaired.
      EXPECT_EQ(got.URL, c.url) << c.name;
      EXPECT_FALSE(got.Unavailable) << c.name;
    } else {
      EXPECT_EQ(got.URL, "") << c.name;
      // Must be an ASSERT, because the next two lines dereference the optional.
      ASSERT_TRUE(got.Unavailable) << c.name;
      EXPECT_EQ(got.Unavailable->Status, "unavailable") << c.name;
      EXPECT_EQ(got.Unavailable->Code, c.code) << c.name;
    }
  }
}

// Origins are repaired where links are refused: an upper-case scheme or host is lowered, and :443,
// one trailing slash and surrounding white space are dropped. The port is read as a number, so
// 0008443 becomes 8443 and 65536 is out of range. A path, query, fragment or user part is refused,
// even an empty query or fragment.
TEST(ShareRidu, NormalisesOrRefusesViewerOrigins) {
  // A null second member means the origin must be refused.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://VIEW.Zuv.Example:443", "https://view.zuv.example"},
      {"https://view.zuv.example:8443/", "https://view.zuv.example:8443"},
      {" https://view.zuv.example\u00a0", "https://view.zuv.example"},
      {"https://[::1]:9000", "https://[::1]:9000"},
      {"https://h:0", "https://h:0"},
      {"https://h:0008443", "https://h:8443"},
      {"http://view.zuv.example", nullptr},
      {"https://u@view.zuv.example", nullptr},
      {"https://view.zuv.example/x", nullptr},
      {"https://view.zuv.example//", nullptr},
      {"https://view.zuv.example?", nullptr},
      {"https://view.zuv.example#", nullptr},
      {"https://view.zuv.example\\x", nullptr},
      {"https://vіew.zuv.example", nullptr},
      {"https://view.zuv.example:65536", nullptr},
      {"https://view%2ezuv.example", nullptr},
      {"https://a b", nullptr},
      {"https://a{b}", nullptr},
      {"https://view.zuv.example:99999999999999999999", nullptr},
      {"https://", nullptr},
      {"", nullptr},
  };
  for (const auto& [origin, want] : cases) {
    auto got = normalizeShareViewerOrigin(origin);
    if (want) {
      ASSERT_TRUE(got) << origin;
      EXPECT_EQ(*got, want) << origin;
    } else {
      // The streamed *got is evaluated only when the assertion fails, which is exactly when there
      // is a value to print.
      ASSERT_FALSE(got) << origin << " -> " << *got;
      EXPECT_EQ(got.error().Message(), kUnavailable);
    }
  }
}

TEST(ShareRidu, EncodesLikeEncodeURIComponentAndTrimsUnicodeSpace) {
  // The characters !*'() stay as they are, which the "a b/c!*'()" project id above depends on.
  EXPECT_EQ(encodeURIComponent("a b/c!*'()-_.~"), "a%20b%2Fc!*'()-_.~");
  // Escaping works on UTF-8 bytes: é is C3 A9 and so becomes two escapes, in upper-case hex.
  EXPECT_EQ(encodeURIComponent("é?#%&="), "%C3%A9%3F%23%25%26%3D");
  EXPECT_EQ(TrimShareText("\ufeff\u2003 p1\u3000\t"), "p1");
  // U+0085 is not trimmed.
  EXPECT_EQ(TrimShareText("\u0085p1"), "\u0085p1");
  // Over-long forms of a space and a tab are not white space.
  EXPECT_EQ(TrimShareText("\xC0\xA0p1\xE0\x80\x89"), "\xC0\xA0p1\xE0\x80\x89");
}

// The link fits project p1 and is present for every status, so it causes no refusal of its own,
// and a stopped entry has a link to lose.
Json Publication(const std::string& slug, const std::string& status) {
  return Json{{"sourceFilePath", "a.txt"}, {"slug", slug}, {"status", status},
              {"url", std::string("https://view.zuv.example/artifact/p1/") + slug}};
}

// There are two levels of refusal. Faults in the envelope give the "status response" message: the
// project must be the one asked for, and bindingExists must be present and true exactly when the
// list has entries. Faults in an entry give the "publication" message, and a repeated slug is one
// even if the two statuses differ.
TEST(ProjectShareStatus, RefusesAnswersThatDoNotHoldTogether) {
  // Differs from kSlug in the last digit only, so it is still a valid slug but no duplicate.
  const std::string other = "3f2b8c1e-9d4a-4b6e-8f10-2a3b4c5d6e70";
  struct Case {
    const char* name;
    Json answer;
    const char* error;
  } cases[] = {
      {"another project", Json{{"projectId", "p2"}, {"bindingExists", false}, {"publications", Json::array()}},
       "invalid project share status response"},
      {"no bindingExists", Json{{"projectId", "p1"}, {"publications", Json::array()}},
       "invalid project share status response"},
      {"null publications", Json{{"projectId", "p1"}, {"bindingExists", false}, {"publications", nullptr}},
       "invalid project share status response"},
      {"exists with no publication", Json{{"projectId", "p1"}, {"bindingExists", true}, {"publications", Json::array()}},
       "invalid project share status response"},
      {"publications without exists",
       Json{{"projectId", "p1"}, {"bindingExists", false}, {"publications", Json::array({Publication(kSlug, "active")})}},
       "invalid project share status response"},
      {"duplicate slug",
       Json{{"projectId", "p1"}, {"bindingExists", true},
            {"publications", Json::array({Publication(kSlug, "active"), Publication(kSlug, "stopped")})}},
       "invalid project share publication"},
      {"preparing publication",
       Json{{"projectId", "p1"}, {"bindingExists", true}, {"publications", Json::array({Publication(kSlug, "preparing")})}},
       "invalid project share publication"},
      {"blank path",
       Json{{"projectId", "p1"}, {"bindingExists", true},
            {"publications", Json::array({Json{{"sourceFilePath", " "}, {"slug", kSlug}, {"status", "active"}}})}},
       "invalid project share publication"},
      {"not an object", Json{{"projectId", "p1"}, {"bindingExists", true}, {"publications", Json::array({1})}},
       "invalid project share publication"},
  };
  for (const auto& c : cases) {
    // The second argument is the project that was asked for; the answer's projectId is held
    // against it.
    auto got = DecodeProjectShareStatus(EncodeJSON(c.answer), "p1");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }

  Json good = {{"projectId", "p1"}, {"bindingExists", true},
               {"publications", Json::array({Publication(kSlug, "active"), Publication(other, "stopped")})}};
  auto got = DecodeProjectShareStatus(EncodeJSON(good), "p1");
  ASSERT_TRUE(got) << got.error().Message();
  // Stops the test before the entries are indexed below.
  ASSERT_EQ(got->Publications.size(), 2u);
  EXPECT_EQ(got->Publications[0].Ridu.URL, std::string("https://view.zuv.example/artifact/p1/") + kSlug);
  // A stopped publication loses its link entirely.
  EXPECT_EQ(EncodeJSON(EncodeProjectShareStatus(*got)["publications"][1]),
            R"({"sourceFilePath":"a.txt","slug":")" + other + R"(","status":"stopped"})");
}

}  // namespace
}  // namespace ravo::client
