/*
 * Checks how a tool payload is cut down to a size limit, and the text truncation and environment
 * switch that go with it. A payload whose JSON encoding fits the limit passes unchanged. A larger
 * one comes back as placeholder text, for the whole value or just for its large top-level fields,
 * together with metadata, a short preview and a digest of the original encoding. The expected byte
 * counts are written out, so changing the limit or the preview length means changing them too.
 */
#include "runtime/acp_payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sha256.h"
#include "runtime/diagnostic_redaction.h"
#include "support/test_env.h"

namespace ravo::agent {
namespace {

using ::testing::ElementsAre;

// A string whose JSON encoding is exactly `bytes` long.
Json stringOfEncodedSize(size_t bytes) { return Json(std::string(bytes - 2, 'x')); }

// The limit is inclusive and counts encoded bytes, quotes included: 262142 characters make 262144
// bytes. The digest is filled in even though nothing was omitted.
TEST(BoundACPToolPayload, SendsPayloadsUpToTheLimitUnchanged) {
  Json atLimit = stringOfEncodedSize(kACPToolPayloadLimitBytes);
  acpBoundPayload bound = boundACPToolPayload(atLimit, "tool output");
  EXPECT_FALSE(bound.omitted);
  EXPECT_FALSE(bound.meta);
  EXPECT_EQ(bound.value, atLimit);
  EXPECT_EQ(bound.digest, SHA256(EncodeJSON(atLimit)));
}

// 262143 characters plus two quotes give the 262145 bytes reported. The preview of a string is its
// bare text, without the opening quote, and the digest still covers the full original encoding.
TEST(BoundACPToolPayload, ReplacesAPayloadOneByteOverTheLimit) {
  Json over = stringOfEncodedSize(kACPToolPayloadLimitBytes + 1);
  acpBoundPayload bound = boundACPToolPayload(over, "tool output");
  EXPECT_TRUE(bound.omitted);
  EXPECT_EQ(bound.value, "[omitted large tool output: bytes=262145 limitBytes=262144]");
  ASSERT_TRUE(bound.meta);
  EXPECT_EQ(encodeACPPayloadMeta(*bound.meta),
            Json::parse(R"({"omitted":true,"reason":"payload_too_large","bytes":262145,"limitBytes":262144,"preview":")" +
                        std::string(4096, 'x') + R"("})"));
  EXPECT_EQ(bound.preview, std::string(4096, 'x'));
  EXPECT_EQ(bound.digest, SHA256(EncodeJSON(over)));
}

// Field "a" encodes to 300000 + 2 bytes and is replaced alone, while "b" keeps its value. The key
// list comes back sorted although "b" was put in first.
TEST(BoundACPToolPayload, ReplacesOnlyTheFieldsTooLargeOnTheirOwn) {
  Json output = {{"b", 1}, {"a", std::string(300000, 'y')}};
  acpBoundPayload bound = boundACPToolPayload(output, "tool output");
  EXPECT_TRUE(bound.omitted);
  EXPECT_EQ(bound.value, Json({{"b", 1}, {"a", "[omitted large tool output field: bytes=300002 limitBytes=262144]"}}));
  ASSERT_TRUE(bound.meta);
  EXPECT_THAT(bound.meta->topLevelKeys, ElementsAre("a", "b"));
  ASSERT_EQ(bound.meta->largeFields.size(), 1u);
  EXPECT_EQ(bound.meta->largeFields[0].path, "a");
  EXPECT_EQ(bound.meta->largeFields[0].type, "string");
  EXPECT_EQ(bound.meta->largeFields[0].bytes, 300002);
  // The preview of an object is its encoding, cut.
  EXPECT_EQ(bound.preview, EncodeJSON(output).substr(0, 4096));
}

TEST(BoundACPToolPayload, FallsBackToTheWholePlaceholderWhenTheShapeCannotBeKept) {
  struct Case {
    const char* name;
    Json value;
    const char* label;
    std::string placeholderLabel;
  } cases[] = {
      // Many fields, none large alone.
      {"spread", [] {
         // Each field encodes to only 10002 bytes, so none can be singled out, yet 40 of them pass
         // 400000 together.
         Json o = Json::object();
         for (int i = 0; i < 40; ++i) o["k" + std::to_string(i)] = std::string(10000, 'z');
         return o;
       }(),
       "tool input", "tool input"},
      // A large array.
      {"array", Json::array({std::string(200000, 'q'), std::string(200000, 'q')}), "", "tool payload"},
      // Large fields replaced, but the rest is still too big.
      {"rest too big", [] {
         // Replacing "huge" is not enough: the 30 other fields still need over 300000 bytes, so
         // the object as a whole gives way to one placeholder.
         Json o = Json::object();
         o["huge"] = std::string(300000, 'h');
         for (int i = 0; i < 30; ++i) o["k" + std::to_string(i)] = std::string(10000, 'z');
         return o;
       }(),
       "tool output", "tool output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    acpBoundPayload bound = boundACPToolPayload(c.value, c.label);
    // The reported size is that of the original encoding, not of what is left after fields were
    // replaced.
    size_t bytes = EncodeJSON(c.value).size();
    EXPECT_EQ(bound.value, fmt::format("[omitted large {}: bytes={} limitBytes=262144]", c.placeholderLabel, bytes));
    ASSERT_TRUE(bound.meta);
    EXPECT_EQ(bound.meta->bytes, int64_t(bytes));
  }
}

// Each big string encodes to 270002 bytes. A container is judged by its own encoding and reported
// under its top-level key, so the path is "o" rather than that of the "x" inside it. The small
// null field stays as it is.
TEST(BoundACPToolPayload, NamesTheTypesOfLargeFields) {
  Json big = std::string(270000, 'v');
  Json output = {{"s", big}, {"o", {{"x", big}}}, {"a", Json::array({big})}, {"n", nullptr}};
  acpBoundPayload bound = boundACPToolPayload(output, "tool output");
  ASSERT_TRUE(bound.meta);
  std::vector<std::string> kinds;
  for (const auto& f : bound.meta->largeFields) kinds.push_back(f.path + ":" + f.type);
  EXPECT_THAT(kinds, ElementsAre("a:array", "o:object", "s:string"));
  EXPECT_THAT(bound.meta->topLevelKeys, ElementsAre("a", "n", "o", "s"));
  EXPECT_EQ(bound.value["n"], nullptr);
}

// A payload of very many small members (a tool listing a big directory as
// one object) is described in one sorted pass, not a lookup per key.
TEST(BoundACPToolPayload, DescribesAPayloadOfVeryManyMembers) {
  Json listing = Json::object();
  // Appended to the member list directly: inserting by key checks for a
  // duplicate first, which would make building the fixture quadratic too.
  using members = std::vector<std::pair<const std::string, Json>>;
  auto& list = static_cast<members&>(listing.get_ref<Json::object_t&>());
  // Appended in descending order, with "blob" last, so that a sorted key list cannot come from
  // insertion order. Zero padding to five digits makes text order agree with number order.
  for (int i = 99999; i >= 0; --i) list.emplace_back(fmt::format("f{:05}", i), i);
  list.emplace_back("blob", std::string(300000, 'b'));
  acpBoundPayload bound = boundACPToolPayload(listing, "tool output");
  ASSERT_TRUE(bound.meta);
  const std::vector<std::string>& keys = bound.meta->topLevelKeys;
  ASSERT_EQ(keys.size(), 100001u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "blob");
  EXPECT_EQ(keys.back(), "f99999");
  ASSERT_EQ(bound.meta->largeFields.size(), 1u);
  EXPECT_EQ(bound.meta->largeFields[0].path, "blob");
  // The large field is still listed in the metadata, but the 100000 small members alone take more
  // than a million bytes, so the value becomes the whole-payload placeholder.
  EXPECT_EQ(bound.value, fmt::format("[omitted large tool output: bytes={} limitBytes=262144]", bound.meta->bytes));
}

TEST(BoundACPToolPayload, PreviewsAStringPayloadWithoutSplittingACharacter) {
  std::string text = "a";
  // The leading one-byte "a" shifts the two-byte characters so that a cut at 4096 would land in
  // the middle of one.
  for (int i = 0; i < 200000; ++i) text += "\u00e9";
  acpBoundPayload bound = boundACPToolPayload(Json(text), "tool output");
  EXPECT_EQ(bound.preview.size(), 4095u);  // "a" and 2047 two-byte characters
  EXPECT_EQ(bound.preview, text.substr(0, 4095));
}

// The maximum counts bytes of the repaired result. A run of invalid bytes such as ff fe becomes a
// single three-byte U+FFFD, which is dropped when it does not fit. Zero and negative maximums give
// an empty string.
TEST(TruncateUTF8, CutsAtCharacterBoundariesAndRepairsInvalidText) {
  struct Case {
    std::string text;
    int64_t max;
    std::string want;
  } cases[] = {
      {"a\u00e9", 2, "a"},
      {"a\u00e9", 3, "a\u00e9"},
      {"abc", 0, ""},
      {"abc", -1, ""},
      {"\u20ac\u20ac", 5, "\u20ac"},
      {"\U0001F600x", 3, ""},
      {"a\xff\xfe" "b", 10, "a\uFFFD" "b"},
      {"a\xe2\x82" "b", 10, "a\uFFFD" "b"},  // a split three-byte character
      {"\xed\xa0\x80", 10, "\uFFFD"},         // an encoded surrogate
      {"\xc0\xaf", 10, "\uFFFD"},             // overlong
      {"a\xff", 2, "a"},                      // the replacement does not fit
      {"\uFFFD", 3, "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(truncateUTF8(c.text, c.max), c.want);
  }
}

// A cut that falls inside a credential (a tool's output listing the
// environment) leaves none of it.
TEST(TruncateUTF8, ACutLeavesNoStartOfACredential) {
  registerDiagnosticSecret("zuv_rk_cut_0a1b2c3d4e5f");
  // The credential starts at byte 15 and a cut at 30 would keep 15 bytes of it, so the result
  // stops before it.
  EXPECT_EQ(truncateUTF8("OPENAI_API_KEY=zuv_rk_cut_0a1b2c3d4e5f\nPATH=/bin", 30), "OPENAI_API_KEY=");
  // Nothing is cut here, and the credential stays: truncation removes only a beginning that a cut
  // would leave behind.
  EXPECT_EQ(truncateUTF8("OPENAI_API_KEY=zuv_rk_cut_0a1b2c3d4e5f", 64), "OPENAI_API_KEY=zuv_rk_cut_0a1b2c3d4e5f");
  // A cut at 14 would end in "z", which could begin the registered value, so that letter goes as
  // well. In the next case the "z" of "quiz" is not at the end and is kept.
  EXPECT_EQ(truncateUTF8("a quiz about zebras", 14), "a quiz about ");
  EXPECT_EQ(truncateUTF8("a quiz about zebras", 11), "a quiz abou");
}

TEST(ACPToolPayloadMeta, IsEnabledOnlyByExactlyOne) {
  for (auto [value, want] : {std::pair<const char*, bool>{"1", true}, {"true", false}, {" 1", false}, {"0", false},
                             {nullptr, false}}) {
    // A null value unsets the variable. The object captures the environment again after each
    // change and restores it at the end of the iteration, so the cases do not affect each other.
    ravo::testing::ScopedEnv env({{"RAVO_ACP_TOOL_PAYLOAD_META", value}});
    EXPECT_EQ(acpToolPayloadMetaEnabled(), want) << (value ? value : "unset");
  }
}

}  // namespace
}  // namespace ravo::agent
