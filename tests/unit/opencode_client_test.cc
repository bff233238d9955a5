/*
 * Exercises the OpenCode HTTP client against fake servers run by the test itself and checks both
 * ends of an exchange: the request that arrived and the Status or value that came back. Most tests
 * pair a Call, a closure holding one client operation and its arguments, with a FixedAnswer that
 * gives GET and POST requests the same configured reply. Tables of such pairs are looped over with
 * a new server per row, so recorded requests do not mix. FakeOpenCode takes over where unknown
 * routes or the event stream matter. The final group needs no server: it turns resource link URIs
 * into prompt parts, using files written to a temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/base64.h"
#include "core/text.h"
#include "opencode/opencode_client.h"
#include "opencode/opencode_event_source.h"
#include "opencode/opencode_resource_link.h"
#include "runtime/diagnostic_redaction.h"
#include "support/error_matchers.h"
#include "support/fake_opencode.h"
#include "support/test_env.h"

namespace ravo::opencode {
namespace {

using ravo::testing::FailsWith;
using ravo::testing::FailsWithCode;
using ravo::testing::FailsWithText;
using ravo::testing::FailsWithPayload;
using ravo::testing::IsOk;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers every request with one status and body, as a stand-in for
// whichever OpenCode route the case calls.
struct FixedAnswer {
  ravo::testing::FakeServer server;
  // The handlers read status, body and contentType when a request arrives, so a test may assign
  // them after construction but has to do so before it sends anything.
  int status = 200;
  std::string body;
  std::string contentType = "application/json";

  FixedAnswer() {
    // The handler captures this, so the struct must stay where it was built: a copy or a moved
    // instance would leave the server reading the old one.
    auto answer = [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // A 204 answer has no content, so body and contentType are left out for it even if a row
      // sets them.
      if (status != 204) res.set_content(body, contentType.c_str());
    };
    server.server().Get(".*", answer);
    server.server().Post(".*", answer);
  }
  // The base URL ends in a slash here while the expected targets start with a single one, so the
  // client has to join the two without doubling it.
  openCodeClient client() { return newOpenCodeClient(server.url() + "/"); }
};

using Call = std::function<Status(const openCodeClient&)>;

// The session returned on success is dropped so that an operation with a result fits the Status
// signature of Call; a failure leaves through RAVO_TRY. The argument is captured by value because
// the closure outlives this function.
Call CreateSession(std::string dir) {
  return [dir](const openCodeClient& c) -> Status {
    RAVO_TRY(c.createSession(Context::Background(), dir));
    return {};
  };
}
Call PromptAsync(std::string session) {
  return [session](const openCodeClient& c) {
    openCodePromptRequest req;
    // These fields are what the prompt row of the first table expects in the body; fields of the
    // part left unset, such as its file name or data, do not appear in that JSON.
    req.messageID = "msg_user";
    req.model = openCodeModel{"ridu", "gpt-5"};
    req.parts.push_back({.type = "text", .text = "hello"});
    return c.promptAsync(Context::Background(), session, req);
  };
}
Call Abort(std::string session) {
  return [session](const openCodeClient& c) { return c.abort(Context::Background(), session); };
}
Call ReplyPermission(std::string session, std::string request) {
  return [session, request](const openCodeClient& c) {
    return c.replyPermission(Context::Background(), session, request, "once");
  };
}
Call RejectQuestion(std::string request) {
  return [request](const openCodeClient& c) { return c.rejectQuestion(Context::Background(), request); };
}
Call ContinueSession(std::string session) {
  return [session](const openCodeClient& c) {
    // Of these four values the expected body holds just the two message ids; 1 and true are not
    // sent.
    return c.continueSession(Context::Background(), session, {1, "msg_u", "msg_a", true});
  };
}
Call UserMessageIDs(std::string session) {
  return [session](const openCodeClient& c) -> Status {
    RAVO_TRY(c.userMessageIDs(Context::Background(), session));
    return {};
  };
}
// The bool result is dropped, so success here says that the status was read and decoded, not that
// the session is idle. DecodesTheAnswers checks the value itself.
Call SessionIdle(std::string session) {
  return [session](const openCodeClient& c) -> Status {
    RAVO_TRY(c.sessionIdle(Context::Background(), session));
    return {};
  };
}

TEST(OpenCodeClient, EachOperationSendsItsRequest) {
  // status and answer are what the server replies with; method, target and body are what it must
  // have received.
  struct Case {
    const char* name;
    Call call;
    int status;
    std::string answer;
    std::string method, target, body;
  };
  // Escaping differs by position. In the query a space becomes a plus sign, so "/Users/a b/x" is
  // sent as %2FUsers%2Fa+b%2Fx; in a path it becomes %20. Ids are trimmed first, which turns " per
  // 1 " into per%201 and " ses/1 " into ses%2F1. An empty directory leaves out the whole query.
  const Case cases[] = {
      {"create session", CreateSession("/Users/a b/x"), 200, R"({"id":"ses_1","title":"New session"})", "POST",
       "/session?directory=%2FUsers%2Fa+b%2Fx", "{}"},
      {"create session without directory", CreateSession(""), 201, R"({"id":"ses_1"})", "POST", "/session", "{}"},
      {"prompt", PromptAsync("ses_1"), 204, "", "POST", "/session/ses_1/prompt_async",
       R"({"messageID":"msg_user","model":{"providerID":"ridu","modelID":"gpt-5"},"parts":[{"type":"text","text":"hello"}]})"},
      {"abort", Abort("ses_1"), 200, "true", "POST", "/session/ses_1/abort", "{}"},
      {"permission reply", ReplyPermission(" ses/1 ", " per 1 "), 200, "true", "POST",
       "/session/ses%2F1/permissions/per%201", R"({"response":"once"})"},
      {"question reject", RejectQuestion("que/1"), 200, "true", "POST", "/question/que%2F1/reject", "{}"},
      {"continue", ContinueSession("ses_1"), 200, "true", "POST", "/session/ses_1/continue",
       R"({"userMessageID":"msg_u","assistantMessageID":"msg_a"})"},
      {"user message ids", UserMessageIDs("ses/1"), 200, "[]", "GET", "/session/ses%2F1/message", ""},
      {"session idle", SessionIdle("ses_1"), 200, "{}", "GET", "/session/status", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedAnswer fake;
    fake.status = c.status;
    fake.body = c.answer;
    EXPECT_THAT(c.call(fake.client()), IsOk());
    auto got = fake.server.received();
    // Asserted rather than expected because got[0] is read next; a count of one also rules out a
    // repeated or additional request.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_EQ(got[0].body, c.body);
    // The header is expected on the GET rows too, although their body is empty.
    EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
    // The client was built without withBasicAuth, so it has no credentials to send.
    EXPECT_FALSE(got[0].HasHeader("Authorization"));
  }
}

// Session ids come from the host as well as from OpenCode: one holding a
// slash or a question mark must not reach another route.
TEST(OpenCodeClient, SessionIDsStayOnePathSegment) {
  struct Case {
    const char* name;
    Call call;
    std::string answer;
    std::string target;
  };
  // The dots of "../x?y" stay, but its slash and question mark become %2F and %3F, so the id
  // cannot climb a directory or start a query. The prompt row also relies on an empty 200 answer
  // being accepted.
  const Case cases[] = {
      {"prompt", PromptAsync("../x?y"), "", "/session/..%2Fx%3Fy/prompt_async"},
      {"abort", Abort("../x?y"), "true", "/session/..%2Fx%3Fy/abort"},
      {"continue", ContinueSession("a/b"), "true", "/session/a%2Fb/continue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedAnswer fake;
    fake.body = c.answer;
    EXPECT_THAT(c.call(fake.client()), IsOk());
    auto got = fake.server.received();
    ASSERT_EQ(got.size(), 1u);
    // The comparison uses the target as it was sent, still escaped; a decoded path would hide
    // whether the slash had been escaped.
    EXPECT_EQ(got[0].target, c.target);
  }
}

// The accepted set depends on the operation. A prompt takes 200 and 204 but not 201; permission
// and question replies take 204, while abort and continue, whose 200 answer is the value true,
// refuse it. Creating a session takes 201, as the first table shows, but not 204, which could
// carry no id.
TEST(OpenCodeClient, AcceptsOnlyTheStatusesOfEachOperation) {
  struct Case {
    const char* name;
    Call call;
    int status;
    std::string answer;
    std::string error;  // empty: accepted
  };
  // The error text gives method, path and status, followed by a colon and the body if there is
  // one: the last row ends in ": {}", the 204 rows end after the number.
  const Case cases[] = {
      {"prompt 200", PromptAsync("ses_1"), 200, "", ""},
      {"prompt 201", PromptAsync("ses_1"), 201, "", "opencode POST /session/ses_1/prompt_async returned HTTP 201"},
      {"abort 204", Abort("ses_1"), 204, "", "opencode POST /session/ses_1/abort returned HTTP 204"},
      {"permission 204", ReplyPermission("s", "p"), 204, "", ""},
      {"question 204", RejectQuestion("q"), 204, "", ""},
      {"continue 204", ContinueSession("ses_1"), 204, "", "opencode POST /session/ses_1/continue returned HTTP 204"},
      {"create session 204", CreateSession(""), 204, "", "opencode POST /session returned HTTP 204"},
      {"status 201", SessionIdle("s"), 201, "{}", "opencode GET /session/status returned HTTP 201: {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedAnswer fake;
    fake.status = c.status;
    fake.body = c.answer;
    if (c.error.empty())
      EXPECT_THAT(c.call(fake.client()), IsOk());
    else
      EXPECT_THAT(c.call(fake.client()), FailsWith(c.error));
  }
}

TEST(OpenCodeClient, UnexpectedAnswersBecomeErrors) {
  // Used both as the server's body and inside the expected message. The row that pads it with
  // blanks and a newline shows that the body is trimmed before it is quoted.
  std::string notFoundBody = R"({"name":"NotFoundError","data":{"message":"Session not found: ses_9"}})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
    // Tells whether the error must carry an openCodeSessionNotFoundError, which lets a caller
    // recognise a missing session by type rather than by message text.
    bool notFound;
  };
  // A missing session is recognised in two ways: by status 404, even with no body, or by a 500
  // whose body names NotFoundError. Any other text under 500, or a 502, stays a plain HTTP error.
  const Case cases[] = {
      // What OpenCode answers for a session it does not know.
      {"404 not found", 404, notFoundBody,
       "opencode GET /session/ses_9/message: session not found: " + notFoundBody, true},
      {"404 without body", 404, "", "opencode GET /session/ses_9/message: session not found", true},
      // Older releases sent the same error with status 500.
      {"500 naming NotFoundError", 500, "  " + notFoundBody + "\n",
       "opencode GET /session/ses_9/message: session not found: " + notFoundBody, true},
      {"500 other", 500, " boom \n", "opencode GET /session/ses_9/message returned HTTP 500: boom", false},
      {"502 empty", 502, "", "opencode GET /session/ses_9/message returned HTTP 502", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedAnswer fake;
    fake.status = c.status;
    fake.body = c.body;
    auto result = fake.client().sessionMessagesRaw(Context::Background(), "ses_9");
    EXPECT_THAT(result, FailsWith(c.error));
    if (c.notFound) {
      // The payload keeps the trimmed body as its detail, which is empty for the 404 without a
      // body.
      std::string detail = ravo::Trim(c.body);
      EXPECT_THAT(result, (FailsWithPayload<openCodeSessionNotFoundError>(
                              AllOf(Field(&openCodeSessionNotFoundError::method, "GET"),
                                    Field(&openCodeSessionNotFoundError::path, "/session/ses_9/message"),
                                    Field(&openCodeSessionNotFoundError::detail, detail)))));
    } else {
      // As gives null when the error holds no payload of that type, so an ordinary server failure
      // is not taken for a missing session.
      EXPECT_EQ(result.error().As<openCodeSessionNotFoundError>(), nullptr);
    }
  }
}

// OpenCode 1.18.33 has no continue route: its web application answers the
// request 200 with a page, which must not pass for the call's success.
TEST(OpenCodeClient, AnAcceptedAnswerThatIsNotJSONIsAFailure) {
  {
    // No continue route is registered on this fake, so the request gets its answer for an unknown
    // path: status 200 with a web page.
    ravo::testing::FakeOpenCode opencode;
    EXPECT_THAT(ContinueSession("ses_1")(newOpenCodeClient(opencode.url())),
                FailsWith("opencode POST /session/ses_1/continue returned HTTP 200 with a web page, not JSON: the "
                          "server has no such route"));
  }
  struct Case {
    const char* name;
    Call call;
    std::string body, contentType, error;  // error empty: accepted
  };
  // A web page is reported as a missing route, with or without a charset in its content type.
  // Other text is reported as a body that is not JSON. Valid JSON passes even without a content
  // type, and an empty body passes for a permission reply.
  const Case cases[] = {
      {"page for a permission reply", ReplyPermission("s", "p"), "<html></html>", "text/html; charset=utf-8",
       "opencode POST /session/s/permissions/p returned HTTP 200 with a web page, not JSON: the server has no such "
       "route"},
      {"page for the message list", UserMessageIDs("s"), "<!doctype html>", "text/html",
       "opencode GET /session/s/message returned HTTP 200 with a web page, not JSON: the server has no such route"},
      {"text for a question reject", RejectQuestion("q"), "ok", "text/plain",
       "opencode POST /question/q/reject returned HTTP 200 with a body that is not JSON: "},
      {"JSON without a content type", ContinueSession("ses_1"), "true", "", ""},
      {"an empty answer", ReplyPermission("s", "p"), "", "application/json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedAnswer fake;
    fake.body = c.body;
    fake.contentType = c.contentType;
    // The match is on a substring because the plain text row ends in "not JSON: ", leaving the
    // wording of the parser's own complaint open.
    if (c.error.empty())
      EXPECT_THAT(c.call(fake.client()), IsOk());
    else
      EXPECT_THAT(c.call(fake.client()), FailsWithText(HasSubstr(c.error)));
  }
}

// A server that takes the request and never answers (stopped with
// SIGSTOP, wedged) fails it at the client's deadline, the event stream's
// wait for its headers included.
TEST(OpenCodeClient, EveryRequestHasADeadline) {
  ravo::testing::FakeServer server;
  // Atomic because the server's threads poll it while the test thread sets it.
  std::atomic<bool> release{false};
  auto hang = [&](const httplib::Request&, httplib::Response& res) {
    // A handler waits at most 500 times 10 ms, about 5 seconds. That is far beyond the client's
    // 100 ms, yet bounded, so a failed assertion that returns before release is set cannot hang
    // the run.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("[]", "application/json");
  };
  server.server().Get(".*", hang);
  server.server().Post(".*", hang);
  openCodeClient client = newOpenCodeClient(server.url());
  // Shortens the limit so that the test stays quick; the value reappears in the expected messages
  // as 100ms.
  client.requestTimeout = std::chrono::milliseconds(100);
  EXPECT_THAT(UserMessageIDs("ses_1")(client),
              FailsWithText(HasSubstr("opencode GET /session/ses_1/message: no answer within 100ms")));
  EXPECT_THAT(Abort("ses_1")(client), FailsWithText(HasSubstr("opencode POST /session/ses_1/abort: no answer within")));
  EXPECT_THAT(client.openEventSource(Context::Background(), "ses_1"),
              FailsWith("opencode event stream: no answer within 100ms"));
  // The caller's own earlier deadline stays the caller's.
  auto [ctx, stop] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  // Of the two limits, the 50 ms of ctx runs out ahead of the 100 ms of requestTimeout. The "no
  // answer within" wording belongs to the client's own limit, so it must be absent here.
  auto early = client.sessionIdle(ctx, "ses_1");
  // Called before the assertions, so that an early return from the test cannot skip it.
  stop();
  ASSERT_FALSE(early);
  EXPECT_THAT(early.error().Message(), Not(HasSubstr("no answer within")));
  // Lets handlers that are still waiting finish now instead of sleeping out their 5 seconds while
  // the server shuts down.
  release = true;
}

TEST(OpenCodeClient, ReadsNoMoreThanFourKiBOfAnErrorBody) {
  FixedAnswer fake;
  fake.status = 500;
  // The limit of 4096 bytes falls among the b's: 4000 a's leave room for 96 of them, and the rest
  // of the 1 MiB must not reach the message.
  fake.body = std::string(4000, 'a') + std::string(1 << 20, 'b');
  auto result = fake.client().abort(Context::Background(), "ses_1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "opencode POST /session/ses_1/abort returned HTTP 500: " +
                                          std::string(4000, 'a') + std::string(96, 'b'));
}

// Arguments are checked locally. Session and request ids made up of blanks or tabs count as
// missing, as does a prompt with an empty list of parts.
TEST(OpenCodeClient, ChecksItsInputBeforeSendingAnything) {
  FixedAnswer fake;
  auto client = fake.client();
  auto ctx = Context::Background();
  EXPECT_THAT(client.promptAsync(ctx, "ses_1", {}), FailsWith("opencode prompt requires at least one part"));
  EXPECT_THAT(client.replyPermission(ctx, " \t", "per_1", "once"),
              FailsWith("opencode permission reply missing session id"));
  EXPECT_THAT(client.replyPermission(ctx, "ses_1", " ", "once"),
              FailsWith("opencode permission reply missing request id"));
  EXPECT_THAT(client.rejectQuestion(ctx, "  "), FailsWith("opencode question reject missing request id"));
  // Checked once after all four calls: the server has seen no request, so the errors arose before
  // anything was sent.
  EXPECT_TRUE(fake.server.received().empty());
}

TEST(OpenCodeClient, DecodesTheAnswers) {
  auto ctx = Context::Background();
  {
    FixedAnswer fake;
    // This is valid JSON under an accepted status, yet it is a failure: abort wants the answer
    // true.
    fake.body = "false";
    EXPECT_THAT(fake.client().abort(ctx, "ses_1"), FailsWith("opencode abort returned false"));
  }
  {
    FixedAnswer fake;
    // An id that is present but empty is treated like a missing one.
    fake.body = R"({"id":""})";
    EXPECT_THAT(fake.client().createSession(ctx, ""), FailsWith("opencode create session response missing id"));
  }
  {
    FixedAnswer fake;
    // The closing brace is left out, so this is a cut-off answer rather than a wrong one.
    fake.body = R"({"id":"ses_1")";
    EXPECT_THAT(fake.client().createSession(ctx, ""),
                FailsWith("decode opencode response: unexpected end of JSON input"));
  }
  {
    FixedAnswer fake;
    // Two of the five ids survive. msg_2 has another role, the third entry has an empty id, and
    // msg_3 fails because the role is compared with its case. The missing parts member does no
    // harm.
    fake.body = R"([
      {"info":{"id":"msg_1","role":"user"},"parts":[]},
      {"info":{"id":"msg_2","role":"assistant"},"parts":[]},
      {"info":{"id":"","role":"user"}},
      {"info":{"id":"msg_3","role":"User"}},
      {"info":{"id":"msg_4","role":"user"},"parts":[{"type":"text"}]}
    ])";
    auto ids = fake.client().userMessageIDs(ctx, "ses_1");
    ASSERT_THAT(ids, IsOk());
    EXPECT_EQ(*ids, (std::set<std::string>{"msg_1", "msg_4"}));
  }
  {
    // Members are kept byte for byte: spacing, escapes and key order.
    FixedAnswer fake;
    // Blanks around an array element or a member value are dropped, those inside it stay. The
    // escape in the first part remains as written instead of becoming an accented letter, and
    // parts may come before info.
    fake.body = R"([{"parts":[ {"id":"prt_1", "type":"text","text":"caf\u00e9"} ,{"id":"prt_2"}],"info": {"id":"msg_1"} },
                    {"info":{"id":"msg_2"}}])";
    auto messages = fake.client().sessionMessagesRaw(ctx, "ses_1");
    ASSERT_THAT(messages, IsOk());
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0].info, R"({"id":"msg_1"})");
    EXPECT_EQ((*messages)[0].parts,
              (std::vector<std::string>{R"({"id":"prt_1", "type":"text","text":"caf\u00e9"})", R"({"id":"prt_2"})"}));
    // A message without a parts member yields an empty list, not an error.
    EXPECT_TRUE((*messages)[1].parts.empty());
  }
  {
    FixedAnswer fake;
    fake.body = R"({"info":{}})";
    EXPECT_THAT(fake.client().sessionMessagesRaw(ctx, "ses_1"), FailsWith("decode opencode response: not a JSON array"));
  }
  struct IdleCase {
    std::string status;
    bool idle;
  };
  // A session missing from the answer counts as idle, so both {} and an entry for ses_2 alone mean
  // that ses_1 is idle. A retry counts as still working, like busy.
  for (const auto& c : std::vector<IdleCase>{{"{}", true},
                                             {R"({"ses_2":{"type":"busy"}})", true},
                                             {R"({"ses_1":{"type":"busy"}})", false},
                                             {R"({"ses_1":{"type":"retry","attempt":2}})", false},
                                             {R"({"ses_1":{"type":"idle"}})", true}}) {
    SCOPED_TRACE(c.status);
    FixedAnswer fake;
    fake.body = c.status;
    auto idle = fake.client().sessionIdle(ctx, "ses_1");
    ASSERT_THAT(idle, IsOk());
    EXPECT_EQ(*idle, c.idle);
  }
}

TEST(OpenCodeClient, TransportFailuresAreReturnedUnchanged) {
  int port;
  {
    // Destroyed at the end of the block, which leaves a port number that was valid a moment ago
    // and has no server behind it.
    ravo::testing::FakeServer gone;
    port = gone.port();
  }
  auto client = newOpenCodeClient("http://127.0.0.1:" + std::to_string(port));
  auto result = client.createSession(Context::Background(), "/tmp");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorCode::kTransport)) << result.error().Message();
  // A connection failure does not get the prefix with method and path that HTTP errors carry, and
  // its code stays kTransport, so callers can test for it.
  EXPECT_THAT(result.error().Message(), Not(HasSubstr("opencode")));
}

TEST(OpenCodeClient, BasicAuthReachesEveryRequestButNoMessage) {
  ravo::testing::FakeOpenCode fake;
  // Makes abort fail with a body, so that the error text can be compared as a whole and seen to
  // hold neither the password nor the header.
  fake.routes().Post(R"(/session/(.+)/abort)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("internal", "text/plain");
  });
  fake.AddEventScript({ravo::testing::SSEStep::End()});
  auto client = newOpenCodeClient(fake.url()).withBasicAuth("opencode", "s3cret-pass");
  auto ctx = Context::Background();
  auto sessionIdle = client.sessionIdle(ctx, "ses_1");
  EXPECT_THAT(sessionIdle, IsOk());
  auto aborted = client.abort(ctx, "ses_1");
  EXPECT_THAT(aborted, FailsWith("opencode POST /session/ses_1/abort returned HTTP 500: internal"));
  auto source = client.openEventSource(ctx, "ses_1");
  ASSERT_THAT(source, IsOk());
  // The script consists of nothing but its end, and reading that counts as success.
  EXPECT_THAT((*source)->readEvent(), IsOk());

  auto got = fake.server().received();
  // The status request, the abort and the event stream, the last of which has to carry the
  // credentials as well.
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.Header("Authorization"), "Basic " + Base64Encode("opencode:s3cret-pass"));
  }
  // An echo of the header is masked like the password itself.
  EXPECT_EQ(agent::maskDiagnosticSecrets("upstream saw " + Base64Encode("opencode:s3cret-pass")), "upstream saw <redacted>");
  // The original client is left without credentials.
  EXPECT_THAT(newOpenCodeClient(fake.url()).sessionIdle(ctx, "ses_1"), IsOk());
  // The last recorded request is the one just made by a client built anew from the same URL.
  EXPECT_FALSE(fake.server().received().back().HasHeader("Authorization"));
}

// Resource links.

class ResourceLinkTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_ / name;
    // Binary mode keeps the bytes unchanged. The unnamed stream closes at the end of the
    // statement, so the file is complete when the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The framework builds a new fixture for each test, so files written by one test are not in the
  // directory of another.
  ravo::testing::TempDir dir_;
};

TEST_F(ResourceLinkTest, LocalImagesAreInlined) {
  // These bytes, like "jpeg-bytes" below, are no real image. The rows still succeed, so the type
  // comes from the file name's extension, whose case does not matter: Shot.PNG gives image/png.
  std::string png(1024, '\x89');
  std::string upper = Write("Shot.PNG", png);
  std::string spaced = Write("a b.jpeg", "jpeg-bytes");
  struct Case {
    std::string uri;
    std::string filename, mime, data;
  };
  // Local files are accepted as file URLs and as bare paths, where a space needs no escape. An
  // image data URL has no file name, so "image" stands in for it; its type keeps its case but
  // loses the blank before the semicolon, and its payload is passed on as given.
  const Case cases[] = {
      {"file://" + upper, "Shot.PNG", "image/png", Base64Encode(png)},
      {"  file://" + upper + "\n", "Shot.PNG", "image/png", Base64Encode(png)},
      // Escapes left after parsing are decoded once more.
      {"file://" + dir_.path() + "/a%2520b.jpeg", "a b.jpeg", "image/jpeg", Base64Encode("jpeg-bytes")},
      {"file://" + dir_.path() + "/a%20b.jpeg", "a b.jpeg", "image/jpeg", Base64Encode("jpeg-bytes")},
      {spaced, "a b.jpeg", "image/jpeg", Base64Encode("jpeg-bytes")},
      {"data:image/png;base64,iVBORw0K", "image", "image/png", "iVBORw0K"},
      {"data:image/SVG+xml ;base64,PHN2Zz4=", "image", "image/SVG+xml", "PHN2Zz4="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto part = openCodePromptPartFromResourceRidu(c.uri);
    ASSERT_THAT(part, IsOk());
    EXPECT_EQ(part->type, "file");
    EXPECT_EQ(part->filename, c.filename);
    EXPECT_EQ(part->mime, c.mime);
    EXPECT_EQ(part->data, c.data);
    // The URL is put together from the type and the data, so for the SVG row the blank of the
    // input is gone here too.
    EXPECT_EQ(part->url, "data:" + c.mime + ";base64," + c.data);
    EXPECT_EQ(part->text, "");
  }
}

TEST_F(ResourceLinkTest, OtherLinksStayText) {
  std::string notes = Write("notes.txt", "text");
  // Being left as text is no error. The web address is not inlined although it ends in .png;
  // notes.txt exists but is no image; missing.md does not exist, and that goes unreported because
  // its extension is not an image's. The type "image/" lacks a subtype and does not count as an
  // image.
  const std::string cases[] = {
      "https://example.com/shot.png",
      "file://" + notes,
      notes,
      dir_.path() + "/missing.md",
      "data:image/;base64,AAAA",
      "data:text/plain;base64,AAAA",
      "mirelo://project/42",
  };
  for (const auto& uri : cases) {
    SCOPED_TRACE(uri);
    // The padding must not show up in the part: its text is compared with the bare uri.
    auto part = openCodePromptPartFromResourceRidu("  " + uri + " ");
    ASSERT_THAT(part, IsOk());
    EXPECT_EQ(part->type, "text");
    EXPECT_EQ(part->text, uri);
    EXPECT_EQ(part->data, "");
    EXPECT_EQ(part->url, "");
  }
}

TEST_F(ResourceLinkTest, RefusesWhatCannotBeInlined) {
  std::string big = dir_ / "big.png";
  // Write creates an empty file and truncate sets its length to 31457280 bytes without writing
  // them, which is above the limit of 20971520.
  ASSERT_EQ(truncate(Write("big.png", "").c_str(), 30 << 20), 0);
  // The extension gets this directory past the choice by name, so that the check for a regular
  // file is what refuses it.
  std::string folder = dir_ / "folder.png";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // A FIFO (or a link to one) would block a read forever.
  std::string fifo = dir_ / "pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir_ / "link.webp";
  // The link has an image extension of its own, and the check has to look at what it points to,
  // not at the link.
  std::filesystem::create_symlink(fifo, link);
  struct Case {
    std::string uri;
    std::string error;
  };
  // In contrast to missing.md, a missing file with an image extension is an error. In the row with
  // 100%25zz the URL parser turns %25 into a percent sign, and the second decoding then fails on
  // %zz. A data URL for an image needs both the base64 marker and a payload.
  const Case cases[] = {
      {"", "resource link prompt block requires uri"},
      {" \n", "resource link prompt block requires uri"},
      {"file://" + big, "image resource link exceeds 20971520 bytes: " + big},
      {folder, "image resource link must be a file: " + folder},
      {"file://" + fifo, "image resource link must be a file: " + fifo},
      {link, "image resource link must be a file: " + link},
      {dir_.path() + "/missing.gif",
       "stat image resource link: stat " + dir_.path() + "/missing.gif: no such file or directory"},
      {"file://" + dir_.path() + "/100%25zz.png", "decode image resource link: invalid URL escape \"%zz\""},
      // Not a URL (a malformed escape): a local path like any other.
      {"file://" + dir_.path() + "/100%zz.png",
       "stat image resource link: stat file://" + dir_.path() + "/100%zz.png: no such file or directory"},
      {"data:image/png,AAAA", "invalid image data url"},
      {"data:image/png;base64,", "invalid image data url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_THAT(openCodePromptPartFromResourceRidu(c.uri), FailsWith(c.error));
  }
}

}  // namespace
}  // namespace ravo::opencode
