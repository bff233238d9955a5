/*
 * Checks how collaboration comments are read, sent, paged and printed without their JSON changing
 * meaning. The central rule is that comment objects stay text: they are compacted and escaped but
 * never pass through number types, so integers of any length keep their digits. Most tests are
 * tables of input and exact outcome, and the order of the rules is tested by inputs that break
 * several at once. Answers from the platform go through two steps, decoding, which rejects wrong
 * types, and validation, which rejects fields that do not fit together; the tests keep the two
 * apart. The last tests check which requests may be sent again and how a failure is printed.
 */
#include <gtest/gtest.h>

#include "client/api_error.h"
#include "client/collab.h"
#include "commands/collab.h"
#include "commands/collab_comment.h"
#include "core/json.h"
#include "core/json_compact.h"
#include "support/error_matchers.h"
#include "support/recording_transport.h"
#include "support/test_deps.h"

namespace ravo {
namespace {

using ravo::testing::FailsWith;
using ravo::testing::FailsWithText;
using ravo::testing::IsOk;
using ravo::testing::TestDeps;

TEST(CompactJSON, KeepsNumbersDigitForDigitAndEscapesAsEncodeJSON) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" { \"a\" : 18446744073709551617 , \"b\" : [ -9223372036854775809 , 1.50 , 1E400 ] } ",
       R"({"a":18446744073709551617,"b":[-9223372036854775809,1.50,1E400]})"},
      {R"("<b> & \u003c")", R"("\u003cb\u003e \u0026 \u003c")"},
      {R"("\/ \" \\ \b \f \n \r \t")", R"("/ \" \\ \b \f \n \r \t")"},
      {R"("\u0001\u001F\u0041\u00e9")", "\"\\u0001\\u001fA\xC3\xA9\""},
      {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\uD83D x \uDE00")", "\"\xEF\xBF\xBD x \xEF\xBF\xBD\""},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x82\xAC\x7F\"", "\"\\u2028\\u2029\xE2\x82\xAC\x7F\""},
      {"[ true , false , null , { } , [ ] ]", "[true,false,null,{},[]]"},
  };
  // A failed call turns into "?", which equals none of the expected texts, so it is reported as a
  // mismatch with the input beside it.
  for (const auto& c : cases) EXPECT_EQ(CompactJSON(c.in).value_or("?"), c.out) << c.in;

  // Wherever a tree can hold the value, the text is exactly what EncodeJSON writes.
  for (const char* text : {R"({"k":"a<b>&c\u2028\u0000\"\\\/ \ud83d\ude00 é"})", R"(["\u007f","\u001b[31m",-7,"&"])"}) {
    // The inputs avoid long numbers because here they go through a parsed tree as well. Both
    // routes have to give the same bytes, or the same comment would look different depending on
    // the path it took.
    auto tree = ParseJSON(text);
    ASSERT_THAT(tree, IsOk());
    EXPECT_EQ(CompactJSON(text).value_or("?"), EncodeJSON(*tree)) << text;
  }
}

TEST(CompactJSON, RefusesInvalidAndDeepInputWithoutRecursing) {
  EXPECT_THAT(CompactJSON("{\"a\":1,}"), FailsWithText(::testing::HasSubstr("invalid character")));
  // The byte FF cannot occur in UTF-8, so the string is refused rather than repaired. That differs
  // from a lone surrogate escape, which is replaced.
  EXPECT_THAT(CompactJSON("\"\xFF\""), FailsWithText(::testing::HasSubstr("invalid UTF-8")));
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THAT(CompactJSON(deep), FailsWith("exceeded maximum nesting depth"));
  // Exactly the maximum depth is still accepted, which pins the limit against being off by one.
  std::string deepest = std::string(kMaxJSONNesting, '[') + std::string(kMaxJSONNesting, ']');
  EXPECT_THAT(CompactJSON(deepest), IsOk());
}

// Runs `fn` with `input` as standard input.
template <class Fn>
auto WithStdin(const std::string& input, Fn fn) {
  // The dependencies live just as long as this call, so the function has to return a value of its
  // own and nothing that points into them.
  TestDeps t(input);
  return fn(t.deps);
}

TEST(CollabCommentInput, ReadJSONObjectRules) {
  // Blank arguments count as not given, so "  " with " " asks for one of the two flags. A dash
  // reads standard input. The input must be an object, which rules out arrays and also null. The
  // last argument of the call, "comment", supplies the word used in flag names and error texts.
  struct Case {
    std::string json, file, stdinData, result;  // result: compact object or error
  } cases[] = {
      {R"( {"n": 18446744073709551617} )", "", "", R"({"n":18446744073709551617})"},
      {"", "-", "{\"a\" : \"<x>\"}\n", R"({"a":"\u003cx\u003e"})"},
      {"{}", "-", "", "--comment-json and --comment-file are mutually exclusive"},
      {"  ", " ", "", "--comment-json or --comment-file is required"},
      {"[1]", "", "", "parse comment JSON: json: cannot unmarshal array into an object"},
      {"null", "", "", "parse comment JSON: json: cannot unmarshal null into an object"},
      {"{", "", "", "parse comment JSON: unexpected end of JSON input"},
      {"", "/nonexistent/comment.json", "", "read comment JSON: open /nonexistent/comment.json: no such file or directory"},
      {"", "/", "", "read comment JSON: read /: is a directory"},
      {std::string(20000, '[') + std::string(20000, ']'), "", "", "parse comment JSON: exceeded maximum nesting depth"},
  };
  for (const auto& c : cases) {
    auto got = WithStdin(c.stdinData, [&](const commands::Dependencies& deps) {
      return commands::readJSONObject(Context::Background(), deps, c.json, c.file, "comment");
    });
    // One field holds the expected object or the expected error. A call that ends the wrong way
    // still fails, because no error text equals a compact object.
    if (got)
      EXPECT_EQ(*got, c.result) << c.json;
    else
      EXPECT_EQ(got.error().Message(), c.result) << c.json;
  }
}

TEST(CollabCommentInput, BatchRulesInOrderWithItemIndex) {
  // The key goes into the JSON without escaping, so a test can pass an escape sequence through it:
  // " \\t" arrives as a blank and a tab and counts as empty. An empty comment leaves the member
  // out, while "null" writes it as null; both must give the same error.
  auto item = [](const std::string& key, const std::string& comment = R"({"b":1})", const std::string& idem = "i") {
    std::string out = "{\"key\":\"" + key + "\",\"idempotencyKey\":\"" + idem + "\"";
    if (!comment.empty()) out += ",\"comment\":" + comment;
    return out + "}";
  };
  auto batch = [](std::vector<std::string> items) {
    std::string out = "{\"comments\":[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]}";
  };
  std::vector<std::string> many(501, item("k"));
  // Every item gets its own key and idempotency key, so the number of items is the one rule that
  // the large batch breaks.
  for (size_t i = 0; i < many.size(); ++i) many[i] = item("k" + std::to_string(i), R"({"b":1})", "i" + std::to_string(i));
  // The first 500 of the 501 items form the largest batch that is accepted.
  std::vector<std::string> most(many.begin(), many.begin() + 500);
  // Wrong types are found while decoding and named by field; the rules for content come after that
  // and name the item by its index from zero. Duplicates are compared after trimming, so "a" and "
  // a" collide and are reported as "a".
  struct Case {
    std::string input, error;  // empty error: accepted
  } cases[] = {
      {batch({item(" a "), item("b", R"({"n":-9223372036854775809})", " j ")}), ""},
      {batch(most), ""},
      {batch(many), "comment push batch contains 501 comments; maximum is 500"},
      {batch({}), "comment push batch requires at least one comment"},
      {"{}", "comment push batch requires at least one comment"},
      {"[]", "parse comment batch JSON: json: cannot unmarshal array into value of type collabCommentPushBatchInput"},
      {"{\"comments\":{}}",
       "parse comment batch JSON: json: cannot unmarshal object into field collabCommentPushBatchInput.comments of "
       "type array"},
      {batch({R"({"key":1})"}),
       "parse comment batch JSON: json: cannot unmarshal number into field CollabCommentPushBatchItem.key of type "
       "string"},
      {batch({item("a", R"("text")")}),
       "parse comment batch JSON: json: cannot unmarshal string into field CollabCommentPushBatchItem.comment of type "
       "object"},
      {batch({item("a"), item(" \\t")}), "comments[1].key is required"},
      {batch({item("a"), item("b"), item(" a")}), "comment push batch contains duplicate key \"a\""},
      {batch({item("a"), item("b", "")}), "comments[1].comment is required"},
      {batch({item("a"), item("b", "null")}), "comments[1].comment is required"},
      {batch({item("a", R"({})", "  ")}), "comments[0].idempotencyKey is required"},
      // The first broken rule of the first broken item wins.
      {batch({item("a", "", ""), item("")}), "comments[0].comment is required"},
      {"{\"comments\":[", "parse comment batch JSON: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // The blanks around the dash are intended: the file argument is trimmed before it is compared,
    // so this still reads standard input.
    auto got = WithStdin(c.input, [&](const commands::Dependencies& deps) {
      return commands::readCollabCommentPushBatchInput(Context::Background(), deps, " - ");
    });
    if (c.error.empty())
      EXPECT_THAT(got, IsOk()) << c.input.substr(0, 200);
    else
      EXPECT_THAT(got, FailsWith(c.error)) << c.input.substr(0, 200);
  }
  // Accepting a batch is not enough, so the items are looked at too: keys are trimmed, and the
  // comment has lost its blanks but none of its digits.
  auto first = WithStdin(batch({item(" a "), item("b", R"({"n" : -9223372036854775809})", " j ")}),
                         [&](const commands::Dependencies& deps) {
                           return commands::readCollabCommentPushBatchInput(Context::Background(), deps, "-");
                         });
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ((*first)[0].Key, "a");
  EXPECT_EQ((*first)[1].Comment, R"({"n":-9223372036854775809})");
  EXPECT_EQ((*first)[1].IdempotencyKey, "j");
  // The temporary TestDeps lasts until the end of the whole statement, so its dependencies are
  // valid during the call.
  EXPECT_THAT(commands::readCollabCommentPushBatchInput(Context::Background(), TestDeps().deps, " "),
              FailsWith("--comment-file is required"));
}

TEST(CollabCommentBatchReceipts, EachReceiptIsCheckedAndResultsFollowInputOrder) {
  // The fields are key, comment and idempotency key. Receipts are matched to these items by key
  // alone.
  std::vector<client::CollabCommentPushBatchItem> items = {{"a", "{}", "ia"}, {"b", "{}", "ib"}};
  const std::string okA = R"({"key":"a","ok":true,"authorKey":"m-a"})";
  const std::string okB = R"({"key":"b","ok":true})";
  const std::string failB = R"({"key":"b","ok":false,"error":"duplicate","errorCode":"duplicate_comment","status":409})";
  auto body = [](std::vector<std::string> receipts) {
    std::string out = "{\"results\":[";
    for (size_t i = 0; i < receipts.size(); ++i) out += (i ? "," : "") + receipts[i];
    return out + "]}";
  };
  const std::string invalid = "invalid comment batch receipt", incomplete = "incomplete comment batch receipt";
  // A success may not carry error, errorCode or status, and a failure needs all three, with a
  // status from the error range: 409 is accepted, 302 and 600 are not. A missing receipt makes the
  // batch incomplete; a malformed, unknown or repeated one makes it invalid.
  struct Case {
    std::string body;
    std::string batchError;  // given to every item; empty: per-item outcomes
  } cases[] = {
      {body({okA, okB}), ""},
      {body({failB, okA}), ""},  // answered out of order
      {body({okA}), incomplete},
      {body({}), incomplete},
      {"{}", incomplete},
      {body({okA, okB, okB}), invalid},                                      // answered twice
      {body({okA, R"({"key":"c","ok":true})"}), invalid},                    // unknown key
      {body({okA, R"({"key":"b"})"}), invalid},                              // ok missing
      {body({okA, R"({"key":"b","ok":null})"}), invalid},                    // ok null is no ok
      {body({okA, R"({"key":"b","ok":"true"})"}), invalid},                  // ok of the wrong type
      {body({okA, R"({"key":"b","ok":true,"status":200})"}), invalid},       // success with a status
      {body({okA, R"({"key":"b","ok":true,"error":"x"})"}), invalid},        // success with an error
      {body({okA, R"({"key":"b","ok":true,"errorCode":"x"})"}), invalid},    // success with a code
      {body({okA, R"({"key":"b","ok":false,"error":"x","errorCode":"c","status":302})"}), invalid},
      {body({okA, R"({"key":"b","ok":false,"error":"x","errorCode":"c","status":600})"}), invalid},
      {body({okA, R"({"key":"b","ok":false,"error":"x","errorCode":"c","status":"409"})"}), invalid},
      {body({okA, R"({"key":"b","ok":false,"errorCode":"c","status":409})"}), invalid},  // failure without error
      {body({okA, R"({"key":"b","ok":false,"error":"x","status":409})"}), invalid},      // failure without code
      {body({okA, R"({"key":"b","ok":false,"error":"x","errorCode":"c"})"}), invalid},   // failure without status
      {body({okA, "\"b\""}), invalid},
      // The first invalid receipt settles it, whatever follows.
      {body({R"({"key":"z","ok":true})", okA, okB}), invalid},
  };
  for (const auto& c : cases) {
    auto got = client::decodeCollabCommentBatchReceipts(c.body, items);
    // Decoding succeeds even when the receipts are unusable. The error is placed in each item, so
    // a caller has to look at the items and not just at the call's result.
    ASSERT_THAT(got, IsOk()) << c.body;
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].Key, "a");
    EXPECT_EQ((*got)[1].Key, "b");
    if (!c.batchError.empty()) {
      for (const auto& r : *got) {
        ASSERT_TRUE(r.Err) << c.body;
        EXPECT_EQ(r.Err->Message(), c.batchError) << c.body;
        // A batch error is not an API error and has no status. The platform did answer, but
        // nothing is known about the single comments, so no status may be suggested.
        EXPECT_EQ(r.Err->As<client::APIError>(), nullptr);
      }
      // Items with a batch error have no response to look at, so the checks below are skipped.
      continue;
    }
    // The first item succeeds in each of the remaining cases, even where its receipt came second
    // in the body.
    ASSERT_TRUE((*got)[0].Response) << c.body;
    EXPECT_EQ((*got)[0].Response->AuthorKey, "m-a");
  }
  // The failure for "b" is first in the body, yet it must be found at index 1, the place of "b" in
  // the input.
  auto mixed = client::decodeCollabCommentBatchReceipts(body({failB, okA}), items);
  ASSERT_TRUE((*mixed)[1].Err);
  // The receipt's message stays out of the text; the code and status are kept.
  EXPECT_EQ((*mixed)[1].Err->Message(), "API request failed with status 409: duplicate_comment");
  const auto* apiError = (*mixed)[1].Err->As<client::APIError>();
  ASSERT_NE(apiError, nullptr);
  EXPECT_EQ(apiError->StatusCode, 409);
  // The message is still available to code that asks for it, although the printed text leaves it
  // out.
  EXPECT_EQ(apiError->Message, "duplicate");

  // Results of the wrong type fail the whole call. That differs from a bad entry inside the array,
  // which ends up as an error on each item.
  EXPECT_THAT(client::decodeCollabCommentBatchReceipts(R"({"results":{}})", items),
              FailsWith("json: cannot unmarshal object into field CollabCommentPushBatchResponse.results of type array"));
}

commands::collabCommentPullFlags Flags(std::function<void(commands::collabCommentPullFlags&)> set) {
  // Starts from the default flags, so a case names just the ones it changes and an added flag does
  // not touch the table.
  commands::collabCommentPullFlags f;
  set(f);
  return f;
}

TEST(CollabCommentPull, PagedArgumentRulesInOrder) {
  using F = commands::collabCommentPullFlags;
  // Several cases break two rules at once to fix the order: mode "Snapshot" with limit 0 reports
  // the mode, and limit 101 with author kind "user" reports the limit. Modes are trimmed but
  // compared with regard to case. A token that was given but is blank is an error and is not
  // treated as missing.
  struct Case {
    F flags;
    std::string error;
  } cases[] = {
      {Flags([](F& f) { f.snapshot = true, f.mode = " incremental "; }), "--snapshot conflicts with --mode incremental"},
      {Flags([](F& f) { f.pageToken = "t"; }), "--page-token requires --mode"},
      {Flags([](F& f) { f.mode = "full"; }), "invalid --mode \"full\"; expected snapshot or incremental"},
      {Flags([](F& f) { f.mode = "Snapshot", f.limit = 0; }), "invalid --mode \"Snapshot\"; expected snapshot or incremental"},
      {Flags([](F& f) { f.limit = 0; }), "--limit must be between 1 and 100"},
      {Flags([](F& f) { f.limit = 101, f.authorKinds = "user"; }), "--limit must be between 1 and 100"},
      {Flags([](F& f) { f.authorKinds = "member,user"; }), "paged pulls support --author-kinds member only"},
      {Flags([](F& f) { f.authorKinds = ""; }), "paged pulls support --author-kinds member only"},
      {Flags([](F& f) { f.mode = "incremental", f.pageToken = " "; }), "--page-token must not be blank"},
      {Flags([](F& f) { f.resumeToken = "\t"; }), "--resume-token must not be blank"},
      {Flags([](F& f) { f.streamEpoch = ""; }), "--stream-epoch must not be blank"},
      {Flags([](F& f) { f.resumeToken = "r", f.sinceSeqGiven = true; }),
       "use only one of --page-token, --resume-token or --since-seq"},
      {Flags([](F& f) { f.mode = "snapshot", f.pageToken = "p", f.resumeToken = "r"; }),
       "use only one of --page-token, --resume-token or --since-seq"},
      {Flags([](F& f) { f.streamEpoch = "e"; }), "--stream-epoch requires --since-seq"},
      {Flags([](F& f) { f.resumeToken = "r", f.streamEpoch = "e"; }), "--stream-epoch requires --since-seq"},
      {Flags([](F& f) { f.sinceSeq = -1, f.sinceSeqGiven = true; }), "--since-seq must be non-negative"},
      {Flags([](F& f) { f.sinceSeq = -1; }), "--since-seq must be non-negative"},
      {Flags([](F& f) { f.snapshot = true, f.sinceSeq = 5, f.sinceSeqGiven = true; }),
       "a snapshot starts without a cursor and continues with --page-token only"},
      {Flags([](F& f) { f.mode = "snapshot", f.resumeToken = "r"; }),
       "a snapshot starts without a cursor and continues with --page-token only"},
      {Flags([](F& f) { f.mode = "snapshot", f.streamEpoch = "e"; }),
       "a snapshot starts without a cursor and continues with --page-token only"},
  };
  // The expected error is printed on failure because the flags themselves have no readable form.
  for (const auto& c : cases) EXPECT_THAT(commands::collabCommentPageQuery(c.flags), FailsWith(c.error)) << c.error;

  // Without any cursor an incremental pull starts at sequence 0, while a pull with a token leaves
  // the sequence out entirely. A snapshot has no sequence either. The --snapshot flag does the
  // same as the mode and also satisfies the rule that a page token needs one.
  struct Query {
    F flags;
    std::string mode;
    std::optional<int64_t> sinceSeq;
    std::string pageToken, resumeToken, streamEpoch;
  } queries[] = {
      {Flags([](F& f) { f.limitGiven = true; }), "incremental", 0, "", "", ""},
      {Flags([](F& f) { f.snapshot = true, f.mode = "snapshot"; }), "snapshot", std::nullopt, "", "", ""},
      {Flags([](F& f) { f.snapshot = true, f.pageToken = " p "; }), "snapshot", std::nullopt, "p", "", ""},
      {Flags([](F& f) { f.mode = "incremental", f.pageToken = "p"; }), "incremental", std::nullopt, "p", "", ""},
      {Flags([](F& f) { f.resumeToken = " r "; }), "incremental", std::nullopt, "", "r", ""},
      {Flags([](F& f) { f.sinceSeq = 7, f.sinceSeqGiven = true, f.streamEpoch = " e "; }), "incremental", 7, "", "", "e"},
  };
  for (const auto& q : queries) {
    auto got = commands::collabCommentPageQuery(q.flags);
    ASSERT_THAT(got, IsOk()) << q.mode;
    EXPECT_EQ(got->Mode, q.mode);
    // The optional is compared as a whole, so a sequence of 0 and no sequence at all are different
    // results.
    EXPECT_EQ(got->SinceSeq, q.sinceSeq);
    EXPECT_EQ(got->PageToken, q.pageToken);
    EXPECT_EQ(got->ResumeToken, q.resumeToken);
    EXPECT_EQ(got->StreamEpoch, q.streamEpoch);
    // No query here sets author kinds, so the default has to be member, the one kind that paged
    // pulls accept.
    EXPECT_EQ(got->AuthorKinds, std::vector<std::string>{"member"});
  }
}

TEST(CollabCommentPull, LegacyAuthorKinds) {
  // Entries are trimmed one by one. A blank argument gives an empty list, but a trailing comma
  // leaves an empty entry after it, which is refused and shown as "".
  EXPECT_EQ(commands::parseLegacyAuthorKinds(" member , user").value(), (std::vector<std::string>{"member", "user"}));
  EXPECT_EQ(commands::parseLegacyAuthorKinds("  ").value(), std::vector<std::string>{});
  EXPECT_THAT(commands::parseLegacyAuthorKinds("member,"),
              FailsWith("invalid --author-kinds value \"\"; expected member and/or user"));
  EXPECT_THAT(commands::parseLegacyAuthorKinds("Member"),
              FailsWith("invalid --author-kinds value \"Member\"; expected member and/or user"));
}

TEST(CollabCommentPull, LegacyAnswerTypesAndDigits) {
  // The sequence 9007199254740993 is 2^53 + 1, which a double would round, so it has to be read as
  // an integer. The number inside the comment does not even fit 64 bits and survives because
  // comments stay text. Unknown members such as "extra" are dropped.
  auto pulled = client::decodeCollabCommentPullResponse(
      R"({"comments":[ {"n":18446744073709551617,"s":"<"} ],"latestSeq":9007199254740993,"extra":1})");
  ASSERT_THAT(pulled, IsOk());
  EXPECT_EQ(client::EncodeCollabCommentPullResponse(*pulled),
            R"({"comments":[{"n":18446744073709551617,"s":"\u003c"}],"latestSeq":9007199254740993})");
  // Missing members get defaults when printed, an empty array and 0, so whoever reads the output
  // always finds both.
  EXPECT_EQ(client::EncodeCollabCommentPullResponse(*client::decodeCollabCommentPullResponse("{}")),
            R"({"comments":[],"latestSeq":0})");
  // The sequence must be written as an integer that fits 64 bits: "3" and 1.0 are refused although
  // their value is clear, and 9223372036854775808 is one more than the largest signed value.
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {R"({"comments":[],"latestSeq":"3"})",
       "json: cannot unmarshal string into field CollabCommentPullResponse.latestSeq of type int"},
      {R"({"comments":[],"latestSeq":1.0})",
       "json: cannot unmarshal number into field CollabCommentPullResponse.latestSeq of type int"},
      {R"({"comments":[],"latestSeq":9223372036854775808})",
       "json: cannot unmarshal number into field CollabCommentPullResponse.latestSeq of type int"},
      {R"({"comments":[1]})", "json: cannot unmarshal number into field CollabCommentPullResponse.comments of type object"},
      {R"({"comments":{}})", "json: cannot unmarshal object into field CollabCommentPullResponse.comments of type array"},
      {R"([])", "json: cannot unmarshal array into value of type CollabCommentPullResponse"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) EXPECT_THAT(client::decodeCollabCommentPullResponse(c.body), FailsWith(c.error)) << c.body;
  // The depth limit also holds inside a comment, which is copied as text and could otherwise carry
  // the nesting through.
  std::string deep = "{\"comments\":[" + std::string(100000, '[') + std::string(100000, ']') + "]}";
  EXPECT_THAT(client::decodeCollabCommentPullResponse(deep), FailsWith("exceeded maximum nesting depth"));
}

TEST(CollabCommentPage, Validation) {
  // A page in the middle of a pull: it has a next page token, and everything that belongs to the
  // end of a pull is null.
  const std::string more =
      R"({"mode":"incremental","comments":[],"hasMore":true,"complete":false,"nextPageToken":"n","resumeToken":null,)"
      R"("scopeToken":"s","watermarkSeq":9,"scanThroughSeq":4,"handoff":null,"streamEpoch":"e","latestSeq":9,)"
      R"("nextSeq":null,"snapshotAt":null})";
  // The final page of a snapshot. The watermark is 9, so the handoff resumes after sequence 9 and
  // nextSeq is 10; latestSeq may already be further ahead, here 11.
  const std::string last =
      R"({"mode":"snapshot","comments":[{"a":1}],"hasMore":false,"complete":true,"nextPageToken":null,)"
      R"("resumeToken":"r","scopeToken":"s","watermarkSeq":9,"scanThroughSeq":9,)"
      R"("handoff":{"sinceSeq":9,"resumeToken":"r","scopeToken":"s"},"streamEpoch":"e","latestSeq":11,"nextSeq":10,)"
      R"("snapshotAt":1767225600000})";
  // Replaces the first match only. The check that the text was found matters: a mistyped pattern
  // would leave the page unchanged, and the case would no longer test what it says.
  auto edit = [](std::string body, const std::string& from, const std::string& to) {
    auto at = body.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return body.replace(at, from.size(), to);
  };
  // Each invalid case changes one thing in a valid page. Where a text occurs twice, the pattern
  // decides which place is hit: the resume token with a closing brace after the scope token is the
  // one in the handoff. A finished snapshot needs a handoff that agrees with the page, while a
  // finished incremental pull must not have one.
  struct Case {
    std::string body, mode;
    bool valid;
  } cases[] = {
      {more, "incremental", true},
      {last, "snapshot", true},
      {more, "snapshot", false},
      {edit(more, R"("comments":[],)", ""), "incremental", false},
      {edit(more, R"("comments":[])", R"("comments":null)"), "incremental", false},
      {edit(more, R"("scopeToken":"s")", R"("scopeToken":"")"), "incremental", false},
      {edit(more, R"("streamEpoch":"e",)", ""), "incremental", false},
      {edit(more, R"("complete":false)", R"("complete":true)"), "incremental", false},
      {edit(more, R"("nextPageToken":"n")", R"("nextPageToken":" ")"), "incremental", false},
      {edit(more, R"("nextPageToken":"n")", R"("nextPageToken":null)"), "incremental", false},
      {edit(more, R"("resumeToken":null)", R"("resumeToken":"r")"), "incremental", false},
      {edit(more, R"("handoff":null)", R"("handoff":{"sinceSeq":9,"resumeToken":"r","scopeToken":"s"})"), "incremental",
       false},
      {edit(last, R"("nextPageToken":null)", R"("nextPageToken":"n")"), "snapshot", false},
      {edit(last, R"("resumeToken":"r","scopeToken")", R"("resumeToken":" ","scopeToken")"), "snapshot", false},
      {edit(last, R"("nextSeq":10)", R"("nextSeq":null)"), "snapshot", false},
      {edit(last, R"("handoff":{"sinceSeq":9,"resumeToken":"r","scopeToken":"s"})", R"("handoff":null)"), "snapshot",
       false},
      {edit(last, R"("sinceSeq":9)", R"("sinceSeq":8)"), "snapshot", false},
      {edit(last, R"("resumeToken":"r","scopeToken":"s"})", R"("resumeToken":"q","scopeToken":"s"})"), "snapshot",
       false},
      {edit(edit(last, R"("mode":"snapshot")", R"("mode":"incremental")"), R"("handoff":{"sinceSeq":9,"resumeToken":"r","scopeToken":"s"})", R"("handoff":null)"),
       "incremental", true},
      {edit(last, R"("mode":"snapshot")", R"("mode":"incremental")"), "incremental", false},
  };
  for (const auto& c : cases) {
    auto page = client::decodeCollabCommentPageResponse(c.body);
    // Even the invalid pages decode, since their members have acceptable types. The contradictions
    // between members are found by validation alone.
    ASSERT_THAT(page, IsOk()) << c.body;
    auto checked = client::validateCollabCommentPage(*page, c.mode);
    if (c.valid)
      EXPECT_THAT(checked, IsOk()) << c.body;
    else
      EXPECT_THAT(checked, FailsWith("invalid collab comment page response")) << c.body;
  }
  // Printed as the record: every member in order, absent ones as null.
  EXPECT_EQ(client::EncodeCollabCommentPageResponse(*client::decodeCollabCommentPageResponse(
                edit(last, R"("comments":[{"a":1}])", R"("comments":[{"a":18446744073709551617}],"unknown":1)"))),
            edit(last, R"("comments":[{"a":1}])", R"("comments":[{"a":18446744073709551617}])"));
  // Decoding and printing again must give the same bytes, including the nulls and the order of
  // members.
  EXPECT_EQ(client::EncodeCollabCommentPageResponse(*client::decodeCollabCommentPageResponse(more)), more);

  // These values have the wrong type, so they already fail in decoding, with the field named. The
  // string "false" must not be taken as a bool, nor "9" as a number.
  for (auto [from, to, error] : {
           std::tuple{R"("hasMore":true)", R"("hasMore":"false")",
                      "json: cannot unmarshal string into field CollabCommentPageResponse.hasMore of type bool"},
           std::tuple{R"("watermarkSeq":9)", R"("watermarkSeq":"9")",
                      "json: cannot unmarshal string into field CollabCommentPageResponse.watermarkSeq of type int"},
           std::tuple{R"("handoff":null)", R"("handoff":[])",
                      "json: cannot unmarshal array into field CollabCommentPageResponse.handoff of type object"},
       })
    EXPECT_THAT(client::decodeCollabCommentPageResponse(edit(more, from, to)), FailsWith(error));
}

TEST(CollabCommentAlign, InputAndAnswerRules) {
  const std::string required = "comments array and safe nonnegative expectedLatestSeq are required";
  // The largest sequence accepted is 9007199254740991, which is 2^53 - 1, the last integer up to
  // which a double holds each one exactly; one more is refused. Wrong or missing members share one
  // message, while input that is not an object, or is not complete JSON, gets a parse error
  // instead.
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"comments":[{"n":18446744073709551617}],"expectedLatestSeq":9007199254740991})", ""},
      {R"({"comments":[],"expectedLatestSeq":0})", ""},
      {R"({"comments":[],"expectedLatestSeq":9007199254740992})", required},
      {R"({"comments":[],"expectedLatestSeq":-1})", required},
      {R"({"comments":[],"expectedLatestSeq":1.0})", required},
      {R"({"comments":[],"expectedLatestSeq":"1"})", required},
      {R"({"comments":[]})", required},
      {R"({"comments":null,"expectedLatestSeq":1})", required},
      {R"({"comments":{},"expectedLatestSeq":1})", required},
      {R"({"comments":[1],"expectedLatestSeq":1})", required},
      {R"({"expectedLatestSeq":1})", required},
      {"[]", "parse comment alignment JSON: json: cannot unmarshal array into value of type CommentAlignRequest"},
      {"{", "parse comment alignment JSON: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto got = commands::parseCollabCommentAlignInput(c.text);
    if (c.error.empty())
      EXPECT_THAT(got, IsOk()) << c.text;
    else
      EXPECT_THAT(got, FailsWith(c.error)) << c.text;
  }
  // The comments are kept as one compact array in text form, so the long number goes on unchanged.
  EXPECT_EQ(commands::parseCollabCommentAlignInput(R"({"comments":[ {"n" : 18446744073709551617} ],"expectedLatestSeq":3})")
                ->comments,
            R"([{"n":18446744073709551617}])");

  // The states aligned and diverged need a latestSeq within the same range, and aligned is refused
  // with a reason. The state unknown needs one of the three listed reasons and may leave latestSeq
  // out, but a value that is given still has to be in range. States are compared with regard to
  // case.
  struct Answer {
    std::string body;
    bool valid;
  } answers[] = {
      {R"({"state":"aligned","latestSeq":3})", true},
      {R"({"state":"diverged","latestSeq":0})", true},
      {R"({"state":"aligned"})", false},
      {R"({"state":"aligned","reason":"unavailable","latestSeq":3})", false},
      {R"({"state":"diverged","latestSeq":9007199254740992})", false},
      {R"({"state":"unknown","reason":"history_incomplete"})", true},
      {R"({"state":"unknown","reason":"snapshot_changed","latestSeq":2})", true},
      {R"({"state":"unknown","reason":"unavailable"})", true},
      {R"({"state":"unknown","reason":"later"})", false},
      {R"({"state":"unknown"})", false},
      {R"({"state":"unknown","reason":"unavailable","latestSeq":-1})", false},
      {R"({"state":"Aligned","latestSeq":3})", false},
      {R"({})", false},
  };
  for (const auto& a : answers) {
    auto result = client::decodeCommentAlignResult(a.body);
    // An unknown state or reason is still a string and passes decoding, so callers have to run the
    // validation before they act on the state.
    ASSERT_THAT(result, IsOk()) << a.body;
    if (a.valid)
      EXPECT_THAT(client::validateCommentAlignResult(*result), IsOk()) << a.body;
    else
      EXPECT_THAT(client::validateCommentAlignResult(*result), FailsWith("invalid comment alignment response")) << a.body;
  }
  // A missing latestSeq is left out of the output here, unlike in the page record, which prints
  // absent members as null.
  EXPECT_EQ(client::EncodeCommentAlignResult(*client::decodeCommentAlignResult(R"({"state":"unknown","reason":"unavailable"})")),
            R"({"state":"unknown","reason":"unavailable"})");
  EXPECT_THAT(client::decodeCommentAlignResult(R"({"state":"aligned","latestSeq":"3"})"),
              FailsWith("json: cannot unmarshal string into field CommentAlignResult.latestSeq of type int"));
}

// Writes go out at most once, with the workspace header and the control key;
// reads stay re-sendable.
TEST(CollabClient, WritesAreSentAtMostOnce) {
  auto transport = std::make_shared<ravo::testing::RecordingTransport>();
  // One answer is queued for each of the three calls below, in the order they are made.
  transport->Reply(200, {}, R"({"seq":3})").Reply(200, {}, R"({"viewers":[]})").Reply(200, {}, R"({"viewers":[]})");
  client::Client c = client::Client::New("http://platform.test/", transport).WithWorkspaceID(" ws ");
  // The slash in the project id must arrive as %2F, or it would become another path segment and
  // address something else. The last argument is blank, and the expected body shows that nothing
  // is sent for it.
  ASSERT_THAT(client::PushCollabComment(Context::Background(), c, "ck", "a/b", "{}", "k", " "), IsOk());
  ASSERT_THAT(client::HeartbeatCollabPresence(Context::Background(), c, "ck", "p", {}), IsOk());
  ASSERT_THAT(client::ListCollabPresence(Context::Background(), c, "ck", "p"), IsOk());
  auto sent = transport->Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].url, "http://platform.test/api/v1/collab/projects/a%2Fb/comments");
  EXPECT_EQ(sent[0].body, R"({"comment":{},"idempotencyKey":"k"})");
  EXPECT_EQ(HeaderGet(sent[0].headers, "x-ravo-workspace-id"), "ws");
  EXPECT_EQ(HeaderGet(sent[0].headers, "Content-Type"), "application/json");
  // This mark tells the transport not to send the request a second time when a connection breaks,
  // since the first one may already have stored the comment.
  EXPECT_TRUE(sent[0].bodyNotResendable);
  EXPECT_EQ(sent[1].body, "{}");
  // The heartbeat counts as a write as well. It has nothing to say here, yet it sends an empty
  // object, while the listing below sends no body at all.
  EXPECT_TRUE(sent[1].bodyNotResendable);
  EXPECT_FALSE(sent[2].body);
  EXPECT_FALSE(sent[2].bodyNotResendable);
}

TEST(CollabFailureEnvelope, CodeAndStatusOnlyWhenPresent) {
  // The API error sits under a Wrap, and its code and status still have to be found. The printed
  // text comes from the first argument and not from the wrapped error, so "push" does not appear
  // in it.
  Error conflict = Error::Wrap("push", client::MakeError(client::ParseAPIError(409, R"({"error":"duplicate_comment"})")));
  EXPECT_EQ(commands::collabFailureEnvelope("API request failed with status 409: duplicate_comment", conflict),
            R"({"error":"API request failed with status 409: duplicate_comment","errorCode":"duplicate_comment","status":409})");
  // An HTML body gives no code, so errorCode is left out instead of being printed as an empty
  // string; the status remains.
  Error bare = client::MakeError(client::ParseAPIError(502, "<html>"));
  EXPECT_EQ(commands::collabFailureEnvelope(bare.Message(), bare),
            R"({"error":"API request failed with status 502","status":502})");
  EXPECT_EQ(commands::collabFailureEnvelope("perform request GET /x: refused <&>", Error("refused")),
            R"({"error":"perform request GET /x: refused \u003c\u0026\u003e"})");
}

}  // namespace
}  // namespace ravo
