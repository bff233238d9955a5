// Prompt turns over a loopback stand-in for OpenCode: what reaches the host
// and in which order, the inactivity time-out, the reconnect before the
// prompt, cancellation and slow aborts, exported usage, failures to send,
// and a compaction that stops half way and is finished with its cursor.
#include "agent/acp_prompt_turn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "agent/acp_prompt_dispatch.h"
#include "core/json.h"
#include "runtime/diagnostic_redaction.h"
#include "support/error_matchers.h"
#include "support/fake_opencode.h"
#include "support/opencode_fixtures.h"
#include "support/recording_sink.h"
#include "support/small_thread_stacks.h"

namespace ravo::agent {
namespace {

using namespace std::chrono_literals;
using ravo::testing::FakeOpenCode;
using ravo::testing::FixtureLines;
using ravo::testing::RecordingSink;
using ravo::testing::SSEStep;
using ::testing::HasSubstr;

// What the test controls of the server process behind the fake.
struct ServerControl {
  // Atomics, because the fake's handle and start function may touch them on the runtime's threads
  // while the test reads or sets them. A start that fails is counted too.
  std::atomic<int> starts{0};
  std::atomic<int> closes{0};
  std::atomic<bool> exited{false};
  std::atomic<int> failingStarts{0};  // the next starts that fail
  // Guards exports and exportCalls, which exportSessionUsage changes together.
  std::mutex mu;
  // Answers of exportSessionUsage in order, the last of which stays and is repeated: with A and B
  // queued, three calls give A, B, B. An empty queue means a successful export without usage.
  std::deque<Result<std::optional<opencode::exportedSessionUsage>>> exports;
  int exportCalls = 0;
};

// The server handle the runtime gets in place of a real process. It keeps no state of its own:
// counters and flags live in the shared ServerControl, so they outlast a handle that the runtime
// drops and add up over restarts.
class TurnServerHandle : public acpOpenCodeServer {
 public:
  TurnServerHandle(std::string url, std::shared_ptr<ServerControl> control)
      : url_(std::move(url)), control_(std::move(control)) {}
  // Builds a new client at each call, all on the same URL, so a restarted server is reached where
  // the old one was.
  opencode::openCodeClient client() const override { return opencode::newOpenCodeClient(url_); }
  std::optional<std::set<std::string>> availableModelIDs() const override { return std::nullopt; }
  std::map<std::string, int64_t> contextBudgets() const override { return {{"gpt-5.5", 1000000}}; }
  // Only counts. The HTTP fake keeps serving, which lets a later handle use it again.
  Status Close() override {
    ++control_->closes;
    return {};
  }
  void writeDiagnostics(std::ostream*) override {}
  // Answers false even when the test has set the exited flag; a death is reported through exited()
  // alone.
  bool writeOutputDiagnosticsIfExited(std::ostream*, std::chrono::nanoseconds) override { return false; }
  // The process is dead when the test says so, independent of whether the fake still answers HTTP.
  bool exited() override { return control_->exited; }
  Result<std::optional<opencode::exportedSessionUsage>> exportSessionUsage(const Context&, const std::string&,
                                                                           const std::set<std::string>&) const override {
    std::lock_guard lock(control_->mu);
    ++control_->exportCalls;
    if (control_->exports.empty()) return std::nullopt;
    // A copy, since the pop below may remove the entry it came from.
    auto next = control_->exports.front();
    if (control_->exports.size() > 1) control_->exports.pop_front();
    return next;
  }

 private:
  std::string url_;
  std::shared_ptr<ServerControl> control_;
};

// Hand-made events of the session "ses_main".
std::string UserMessage(std::string_view id) {
  // Doubled braces are literal braces to fmt::format; the single pair is the placeholder.
  return fmt::format(
      R"({{"type":"message.updated","properties":{{"sessionID":"ses_main","info":{{"id":"{}","sessionID":"ses_main","role":"user","time":{{"created":1797260586088}}}}}}}})",
      id);
}
// The parent ties the reply to the user message it answers, so a turn's two messages must be built
// with matching ids.
std::string AssistantMessage(std::string_view id, std::string_view parent) {
  return fmt::format(
      R"({{"type":"message.updated","properties":{{"sessionID":"ses_main","info":{{"id":"{}","sessionID":"ses_main","role":"assistant","parentID":"{}","providerID":"zuv","modelID":"gpt-5.5","time":{{"created":1797260587000}}}}}}}})",
      id, parent);
}
// The text is the whole part so far, not a delta: a second event with the same part id replaces
// "ab" by "abc", and the host should see just "c". It is pasted into the JSON unescaped, so a
// quote or backslash in it has to come already escaped.
std::string TextPart(std::string_view message, std::string_view part, std::string_view text) {
  return fmt::format(
      R"({{"type":"message.part.updated","properties":{{"sessionID":"ses_main","part":{{"id":"{}","messageID":"{}","sessionID":"ses_main","type":"text","text":"{}"}}}}}})",
      part, message, text);
}
// Carries the usage of a step, with the total computed from the two counts: 11 in and 3 out give
// 14. The part id is derived from the message, so a message has one finish part.
std::string StepFinish(std::string_view message, std::string_view reason, int input, int output) {
  return fmt::format(
      R"({{"type":"message.part.updated","properties":{{"sessionID":"ses_main","part":{{"id":"prt_f_{0}","messageID":"{0}","sessionID":"ses_main","type":"step-finish","reason":"{1}","tokens":{{"total":{4},"input":{2},"output":{3},"reasoning":0,"cache":{{"read":0,"write":0}}}}}}}}}})",
      message, reason, input, output, input + output);
}
// The part id is derived from the call id, so two events with the same call and different status
// are updates of one tool part.
std::string ToolPart(std::string_view message, std::string_view call, std::string_view status) {
  return fmt::format(
      R"({{"type":"message.part.updated","properties":{{"sessionID":"ses_main","part":{{"id":"prt_{1}","messageID":"{0}","sessionID":"ses_main","type":"tool","tool":"bash","callID":"{1}","state":{{"status":"{2}","input":{{"command":"ls"}}}}}}}}}})",
      message, call, status);
}
const std::string kIdle = R"({"type":"session.idle","properties":{"sessionID":"ses_main"}})";

// A stream that waits a moment (the prompt is sent meanwhile), plays
// `events` and stays open, as OpenCode's does.
std::vector<SSEStep> Stream(const std::vector<std::string>& events, bool stayOpen = true) {
  // Without the pause the events could be over before the prompt has been posted.
  std::vector<SSEStep> steps{SSEStep::Pause(60ms)};
  for (const auto& e : events) steps.push_back(SSEStep::Event(e));
  // Left out when the caller appends an ending of its own, such as a broken connection.
  if (stayOpen) steps.push_back(SSEStep::Silence());
  return steps;
}
// The smallest complete turn: the user's message, the reply with its text, a finish with reason
// "stop" that carries the usage, and the idle event that ends it. The ids are fixed, so a second
// turn in the same fixture needs events with ids of its own.
std::vector<std::string> SimpleTurn(std::string_view text, int input = 11, int output = 3) {
  return {UserMessage("msg_u"), AssistantMessage("msg_a", "msg_u"), TextPart("msg_a", "prt_t", text),
          StepFinish("msg_a", "stop", input, output), kIdle};
}

// One runtime with a session and a model, over the fake.
struct TurnFixture {
  // The order of the members matters: they are destroyed in reverse, so the runtime, declared
  // after them, goes before the fake, the sink, the writer and the error stream it works with.
  FakeOpenCode opencode;
  std::shared_ptr<ServerControl> control = std::make_shared<ServerControl>();
  std::shared_ptr<RecordingSink> out = std::make_shared<RecordingSink>();
  // Built on a reference to the sink above, which therefore has to be declared first.
  std::shared_ptr<acpWriter> writer = std::make_shared<acpWriter>(*out);
  std::ostringstream err;
  // Tests change options, and the session id below, before Start, which hands them to the runtime.
  OpenCodeRuntimeOptions options;
  std::string openCodeSessionID = "ses_main";
  std::unique_ptr<acpRuntime> runtime;
  // Read by the abort route at each request, so a test can slow the aborts down after the route
  // has been registered.
  std::atomic<int> abortDelayMs{0};

  // Sets what holds for all tests here: diagnostics go to err, where they can be searched, aborts
  // have a short limit, and the abort route answers for whichever session is named. Prompts have
  // no route until AcceptPrompts or the test adds one.
  TurnFixture() {
    options.Stderr = &err;
    options.AbortTimeout = 200ms;
    opencode.routes().Post(R"(/session/([^/]+)/abort)", [this](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(abortDelayMs.load()));
      res.set_content("true", "application/json");
    });
  }
  ~TurnFixture() {
    // As the bridge does on its way out: nothing keeps running past the test.
    if (runtime) runtime->shutdownActivePrompt(std::chrono::nanoseconds(0));
  }
  // Answers prompt_async as OpenCode does.
  void AcceptPrompts() { opencode.server().Reply("POST", R"(/session/[^/]+/prompt_async)", 204, "", "text/plain"); }

  // Brings the runtime to the point where a session exists and a model is chosen, without sending
  // the handshake messages: the fields are set by hand, then ensureClient makes the first server
  // start. That start counts, so a test without a restart sees starts == 1.
  void Start() {
    runtime = std::make_unique<acpRuntime>(
        Context::Background(), writer, RuntimeConfig{.CLIVersion = "0.1.11"}, options, agentRuntimeLogger(""),
        nullptr,
        [this](const Context&, const std::string&, const RuntimeConfig&,
               const OpenCodeRuntimeOptions&) -> Result<std::unique_ptr<acpOpenCodeServer>> {
          ++control->starts;
          // Checked after the count and before the exited flag is cleared, so a failed start is
          // counted and leaves the server marked dead for the next prompt to find.
          if (control->failingStarts > 0) {
            --control->failingStarts;
            return Unexpected(Error("opencode server did not become ready"));
          }
          // A new process is alive again. If the flag stayed set, the prompt after a restart would
          // find the server dead once more.
          control->exited = false;
          return std::make_unique<TurnServerHandle>(opencode.url(), control);
        },
        nullptr);
    runtime->initialized = true;
    runtime->sessionID = kACPSessionID;
    runtime->openCodeSessionID = openCodeSessionID;
    runtime->sessionLifecycle = "new";
    runtime->modelID = "gpt-5.5";
    ASSERT_THAT(runtime->ensureClient(Context::Background(), "/tmp"), ravo::testing::IsOk());
  }

  // Sends a prompt request; an error answered at once is written as the
  // bridge would.
  void Send(int id, const std::string& method, const std::string& params) {
    // The id is kept as JSON text, so 7 becomes the token 7 in the answer and not a quoted string;
    // Answer relies on that.
    acpMessage message{.jsonrpc = "2.0", .id = std::to_string(id), .method = method, .params = params};
    // Two kinds of failure end up in the same sink: those that dispatchPrompt returns are written
    // here, those of a running turn come from the runtime. Answer finds either.
    if (auto failed = dispatchPrompt(*runtime, message)) {
      const Json* data = failed->data ? &*failed->data : nullptr;
      ASSERT_TRUE(writer->writeErrorData(message.id, failed->code, failed->message, data));
    }
  }
  // The session id must be the one Start gave the runtime. The text goes into the JSON as it is,
  // which lets a test pass an escape sequence through to the parser.
  void Prompt(int id, const std::string& text = "hello") {
    Send(id, "session/prompt",
         fmt::format(R"({{"sessionId":"ravo-opencode-1","prompt":[{{"type":"text","text":"{}"}}]}})", text));
  }
  // Whether a line holding `text` has been written, waiting for it.
  bool WaitFor(const std::string& text) {
    // Starts from the first line every time, so text written before the call is found as well. The
    // sink's "<no line>" marks that no further line came, and ends the loop.
    for (size_t i = 0;; ++i) {
      std::string line = out->WaitLine(i);
      if (line == "<no line>") return false;
      if (line.find(text) != std::string::npos) return true;
    }
  }
  // The answer to request `id`, once written; and its index.
  std::pair<Json, size_t> Answer(int id) {
    // The comma closes the id, so that looking for 1 does not stop at the answer to 12. The prefix
    // depends on the writer putting jsonrpc and id first.
    std::string prefix = fmt::format(R"({{"jsonrpc":"2.0","id":{},)", id);
    for (size_t i = 0;; ++i) {
      std::string line = out->WaitLine(i);
      // A null document comes back when no answer arrives; it contains neither "result" nor
      // "error", so the checks on it fail instead of the test hanging.
      if (line == "<no line>") return {Json(), i};
      if (line.starts_with(prefix)) return {*ParseJSON(line), i};
    }
  }
  // The notifications written so far, told from answers by their "method". It does not wait, so
  // call it after Answer or WaitFor when the lines must be complete.
  std::vector<Json> Updates() {
    std::vector<Json> updates;
    for (const auto& line : out->Lines()) {
      auto doc = ParseJSON(line);
      if (doc && doc->contains("method")) updates.push_back((*doc)["params"]["update"]);
    }
    return updates;
  }
  // Joins the text of one kind of update in the order written, so checks on it do not depend on
  // how the text was split into chunks.
  std::string Chunks(const std::string& kind) {
    std::string text;
    for (const auto& u : Updates())
      if (u["sessionUpdate"] == kind) text += u["content"]["text"].get<std::string>();
    return text;
  }
  // Bodies of the POSTs in the order received. The suffix may be as narrow as needed: "/abort"
  // matches any session, "/ses_main/abort" just that one.
  std::vector<std::string> Posts(const std::string& suffix) {
    std::vector<std::string> bodies;
    for (const auto& r : opencode.server().received())
      if (r.method == "POST" && r.path.ends_with(suffix)) bodies.push_back(r.body);
    return bodies;
  }
};

// A web link becomes text that mentions its address, while a data URI becomes a file part with the
// media type read from the URI itself.
TEST(ACPPromptParts, ContentBlocksBecomeOpenCodeParts) {
  auto parts = openCodePartsFromACP({{.type = "text", .text = "look at"},
                                     {.type = "resourceRidu", .uri = "https://example.com/a.md"},
                                     {.type = "resource_ridu", .uri = "data:image/png;base64,iVBORw0KGgo="}});
  ASSERT_TRUE(parts);
  // Fatal, since the lines below index the three parts.
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].type, "text");
  EXPECT_EQ((*parts)[0].text, "look at");
  EXPECT_EQ((*parts)[1].type, "text");
  EXPECT_THAT((*parts)[1].text, HasSubstr("https://example.com/a.md"));
  EXPECT_EQ((*parts)[2].type, "file");
  EXPECT_EQ((*parts)[2].mime, "image/png");

  struct Case {
    std::vector<acpContentBlock> blocks;
    std::string message;
  };
  // One case for each refusal. In the third the first block is good, which shows that a single bad
  // block refuses the whole prompt.
  std::vector<Case> cases = {
      {{}, "session/prompt prompt must include at least one content block"},
      {{{.type = "text"}}, "text prompt block requires text"},
      {{{.type = "text", .text = "ok"}, {.type = "resourceRidu"}}, "resource link prompt block requires uri"},
      {{{.type = "image", .text = "x"}}, R"(unsupported prompt content type "image")"},
  };
  for (const auto& c : cases) {
    auto failed = openCodePartsFromACP(c.blocks);
    ASSERT_FALSE(failed) << c.message;
    // The JSON-RPC code for invalid params.
    EXPECT_EQ(failed.error().code, -32602);
    EXPECT_EQ(failed.error().message, c.message);
  }
}

TEST(ACPPromptTurn, RelaysARecordedTurnAndAnswersAfterItsLastUpdate) {
  auto events = FixtureLines("text-reasoning-tool.jsonl");
  TurnFixture f;
  // The recording has its own session id. The runtime must take that one over before Start, or the
  // events would belong to a session it is not running.
  f.openCodeSessionID = ParseJSON(events.front()).value()["properties"]["sessionID"];
  f.AcceptPrompts();
  f.opencode.AddEventScript(Stream(events));
  f.Start();
  f.Prompt(7, "list the files");
  auto [answer, index] = f.Answer(7);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(answer["result"]["stopReason"], "end_turn");
  ASSERT_TRUE(answer["result"].contains("usage"));
  // Just more than zero, as the exact count belongs to the recording.
  EXPECT_GT(answer["result"]["usage"]["inputTokens"].get<int64_t>(), 0);
  // The answer is the last line: every update of the turn came before it.
  EXPECT_EQ(index + 1, f.out->Lines().size());
  EXPECT_FALSE(f.Chunks("agent_message_chunk").empty());
  EXPECT_FALSE(f.Chunks("agent_thought_chunk").empty());
  std::vector<std::string> toolKinds;
  for (const auto& u : f.Updates())
    if (u["sessionUpdate"] == "tool_call" || u["sessionUpdate"] == "tool_call_update")
      toolKinds.push_back(u["sessionUpdate"]);
  ASSERT_FALSE(toolKinds.empty());
  // A call has to be announced before it can be updated, so the first tool line must be the
  // announcement.
  EXPECT_EQ(toolKinds.front(), "tool_call");

  auto prompts = f.Posts("/prompt_async");
  ASSERT_EQ(prompts.size(), 1u);
  // Compared as parsed documents, so the order of the keys does not matter.
  EXPECT_EQ(*ParseJSON(prompts[0]),
            *ParseJSON(R"({"model":{"providerID":"zuv","modelID":"gpt-5.5"},"parts":[{"type":"text","text":"list the files"}]})"));
  // A turn that runs without trouble opens the event stream once.
  EXPECT_EQ(f.opencode.eventConnections(), 1);
}

TEST(ACPPromptTurn, TwoTurnsInARowEachGetTheirOwnAnswerAndUsage) {
  TurnFixture f;
  f.AcceptPrompts();
  // Each turn connects anew and plays the next script, so the scripts are added in the order of
  // the prompts.
  f.opencode.AddEventScript(Stream(SimpleTurn("first", 10, 2)));
  f.opencode.AddEventScript(Stream({UserMessage("msg_u2"), AssistantMessage("msg_a2", "msg_u2"),
                                    TextPart("msg_a2", "prt_t2", "second"), StepFinish("msg_a2", "stop", 20, 4),
                                    kIdle}));
  f.Start();
  f.Prompt(1);
  EXPECT_EQ(f.Answer(1).first["result"]["usage"]["inputTokens"], 10);
  f.Prompt(2);
  auto second = f.Answer(2).first;
  // The turn's own 20 and not the sum of 30: usage does not pile up over the session.
  EXPECT_EQ(second["result"]["usage"]["inputTokens"], 20);
  EXPECT_EQ(f.Chunks("agent_message_chunk"), "firstsecond");
  // The stream carried usage in both turns, so the export is not asked.
  EXPECT_EQ(f.control->exportCalls, 0);
}

TEST(ACPPromptTurn, BadBlocksAreRefusedBeforeAnythingIsSent) {
  TurnFixture f;
  f.AcceptPrompts();
  f.Start();
  f.Send(3, "session/prompt", R"({"sessionId":"ravo-opencode-1","prompt":[{"type":"audio","data":"x"}]})");
  EXPECT_EQ(f.Answer(3).first["error"],
            *ParseJSON(R"({"code":-32602,"message":"unsupported prompt content type \"audio\""})"));
  EXPECT_TRUE(f.Posts("/prompt_async").empty());
  // The refusal comes before the event stream is opened, not just before the prompt is posted.
  EXPECT_EQ(f.opencode.eventConnections(), 0);
}

// Tool arguments nested as deep as the parser accepts are mapped, bounded,
// relayed and freed by the prompt's threads, whatever the platform's
// default thread stack.
TEST(ACPPromptTurn, ToolArgumentsAtTheNestingLimitTravelOnSmallThreadStacks) {
  // The event holds the arguments four levels down; the notification three.
  std::string deep;
  // The event's root, properties, part and state use up four levels, so the whole document lands
  // exactly on the limit. With a limit of 6, deep would be {"a":{"a":1}}.
  for (size_t i = 0; i < kMaxJSONDepth - 4; ++i) deep += R"({"a":)";
  deep += "1" + std::string(kMaxJSONDepth - 4, '}');
  std::string tool = fmt::format(
      R"({{"type":"message.part.updated","properties":{{"sessionID":"ses_main","part":{{"id":"prt_deep","messageID":"msg_a","sessionID":"ses_main","type":"tool","tool":"bash","callID":"call_deep","state":{{"status":"running","input":{}}}}}}}}})",
      deep);
  // Has to stand before the fixture, so that the threads made for the fake and the runtime get the
  // small stack.
  SmallDefaultThreadStacks macOSSized(512 * 1024);
  TurnFixture f;
  f.AcceptPrompts();
  f.opencode.AddEventScript(Stream({UserMessage("msg_u"), AssistantMessage("msg_a", "msg_u"), tool,
                                    StepFinish("msg_a", "stop", 5, 1), kIdle}));
  f.Start();
  f.Prompt(3);
  auto answer = f.Answer(3).first;
  EXPECT_EQ(answer["result"]["stopReason"], "end_turn") << answer.dump();
  bool relayed = false;
  // Searched as raw text: the complete arguments must follow "rawInput", so a shortened or
  // flattened copy does not count.
  for (const auto& line : f.out->Lines())
    if (line.find(R"("toolCallId":"call_deep")") != std::string::npos &&
        line.find(R"("rawInput":)" + deep) != std::string::npos)
      relayed = true;
  EXPECT_TRUE(relayed);
}

// A model that spells a credential over several deltas (the way tokens
// come) gets it masked whole; an end that only looked like the start of
// one goes out when the turn ends.
TEST(ACPPromptTurn, ACredentialSpreadOverDeltasIsMaskedWhole) {
  // Registered before the turn starts, so the masking knows the value when the first piece of it
  // arrives.
  registerDiagnosticSecret("zuv_rk_turn_1a2b3c4d5e6f");
  TurnFixture f;
  f.AcceptPrompts();
  // The three texts grow within one part. The first two end inside the secret and the tail must be
  // held back; the third completes it and ends in "z", which could begin it again and is released
  // at the end of the turn.
  f.opencode.AddEventScript(Stream({UserMessage("msg_u"), AssistantMessage("msg_a", "msg_u"),
                                    TextPart("msg_a", "prt_t", "Your key is zuv_"),
                                    TextPart("msg_a", "prt_t", "Your key is zuv_rk_tu"),
                                    TextPart("msg_a", "prt_t", "Your key is zuv_rk_turn_1a2b3c4d5e6f. Bye z"),
                                    StepFinish("msg_a", "stop", 5, 1), kIdle}));
  f.Start();
  f.Prompt(3);
  EXPECT_EQ(f.Answer(3).first["result"]["stopReason"], "end_turn");
  EXPECT_EQ(f.Chunks("agent_message_chunk"), "Your key is <redacted>. Bye z");
  // The joined text could look right although a fragment had gone out in some other line, so each
  // written line is searched by itself.
  for (const auto& line : f.out->Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("zuv_r")));
    EXPECT_THAT(line, Not(HasSubstr("rk_tu")));
  }
}

// A host's prompt cut between the halves of a character is sent on with
// U+FFFD in place of the lone half.
TEST(ACPPromptTurn, APromptEndingInHalfACharacterIsSent) {
  TurnFixture f;
  f.AcceptPrompts();
  f.opencode.AddEventScript(Stream(SimpleTurn("ok")));
  f.Start();
  // The raw string keeps the backslash, so the JSON parser meets the escape of a high surrogate
  // with no low one after it.
  f.Prompt(2, R"(half an emoji \ud83d)");
  auto answer = f.Answer(2).first;
  EXPECT_EQ(answer["result"]["stopReason"], "end_turn") << answer.dump();
  auto prompts = f.Posts("/prompt_async");
  ASSERT_EQ(prompts.size(), 1u);
  // The three bytes are U+FFFD in UTF-8.
  EXPECT_EQ((*ParseJSON(prompts[0]))["parts"][0]["text"], "half an emoji \xEF\xBF\xBD");
}

TEST(ACPPromptTurn, AStreamThatFailsBeforeThePromptIsReconnectedOnce) {
  {
    TurnFixture f;
    f.AcceptPrompts();
    // One refusal uses up the single reconnect, and the script is played on the second connection.
    f.opencode.RefuseEventConnections(1);
    f.opencode.AddEventScript(Stream(SimpleTurn("after the reconnect")));
    f.Start();
    f.Prompt(4);
    auto answer = f.Answer(4).first;
    EXPECT_EQ(answer["result"]["stopReason"], "end_turn") << answer.dump();
    EXPECT_EQ(f.opencode.eventConnections(), 2);
    EXPECT_EQ(f.Chunks("agent_message_chunk"), "after the reconnect");
    EXPECT_THAT(f.err.str(), HasSubstr("opencode_event_stream_recovery: phase=before_prompt session=ses_main "
                                       "action=reconnect attempt=1 error=\"opencode event stream: "));
  }
  {
    TurnFixture f;
    f.AcceptPrompts();
    // Two refusals: the first attempt and its one reconnect both fail, so the turn ends with the
    // error and the prompt is never posted.
    f.opencode.RefuseEventConnections(2);
    f.Start();
    f.Prompt(5);
    auto answer = f.Answer(5).first;
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], -32600);
    EXPECT_THAT(answer["error"]["message"].get<std::string>(), HasSubstr("503"));
    EXPECT_EQ(answer["error"]["data"]["phase"], "event_stream_start");
    EXPECT_EQ(answer["error"]["data"]["kind"], "opencode_prompt_error");
    EXPECT_EQ(f.opencode.eventConnections(), 2);
    EXPECT_TRUE(f.Posts("/prompt_async").empty());
  }
}

TEST(ACPPromptTurn, ASilentTurnTimesOutButEventsKeepItAlive) {
  TurnFixture f;
  f.options.PromptTimeout = 300ms;
  f.AcceptPrompts();
  // Events 150 ms apart for well over the time-out, then the end.
  std::vector<SSEStep> slow{SSEStep::Pause(60ms), SSEStep::Event(UserMessage("msg_u")),
                            SSEStep::Event(AssistantMessage("msg_a", "msg_u"))};
  // Five gaps of 150 ms and the first 60 ms make 810 ms, well over the 300 ms limit, while no
  // single gap reaches it. A limit on the whole turn would fail here, one on inactivity does not.
  for (int i = 0; i < 5; ++i) {
    slow.push_back(SSEStep::Pause(150ms));
    // The text grows by one character each round, so every event brings something new.
    slow.push_back(SSEStep::Event(TextPart("msg_a", "prt_t", std::string(i + 1, 'x'))));
  }
  for (const auto& e : {StepFinish("msg_a", "stop", 1, 1), kIdle}) slow.push_back(SSEStep::Event(e));
  slow.push_back(SSEStep::Silence());
  f.opencode.AddEventScript(slow);
  // The second turn gets one event and then silence, so the limit runs out after an event has been
  // seen.
  f.opencode.AddEventScript(Stream({UserMessage("msg_u2")}));
  f.Start();
  f.Prompt(1);
  EXPECT_EQ(f.Answer(1).first["result"]["stopReason"], "end_turn");

  f.Prompt(2);
  auto answer = f.Answer(2).first;
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"]["message"], "opencode prompt timed out after 300ms");
  EXPECT_EQ(answer["error"]["data"]["phase"], "timeout");
}

TEST(ACPPromptTurn, CancelAnswersCancelledAbortsTheSessionAndTheNextPromptWorks) {
  TurnFixture f;
  f.AcceptPrompts();
  // There is no finish and no idle event, so this turn can end only by the cancel.
  f.opencode.AddEventScript(
      Stream({UserMessage("msg_u"), AssistantMessage("msg_a", "msg_u"), TextPart("msg_a", "prt_t", "working")}));
  f.opencode.AddEventScript(Stream(SimpleTurn("next")));
  f.Start();
  f.Prompt(1);
  // Makes sure that the turn is running and has produced output before it is cancelled.
  ASSERT_TRUE(f.WaitFor("agent_message_chunk"));
  // Another session's cancel does nothing.
  ASSERT_TRUE(f.runtime->cancelPrompt(R"({"sessionId":"ravo-opencode-9"})"));
  EXPECT_TRUE(f.Posts("/abort").empty());
  ASSERT_TRUE(f.runtime->cancelPrompt(R"({"sessionId":"ravo-opencode-1"})"));
  auto [answer, index] = f.Answer(1);
  // A cancelled turn reports no usage, hence the comparison of the whole result.
  EXPECT_EQ(answer["result"], *ParseJSON(R"({"stopReason":"cancelled"})"));
  // Gives a late update time to appear; without the wait the check below could pass too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(index + 1, f.out->Lines().size()) << "a line after the answer";
  EXPECT_EQ(f.Posts("/abort").size(), 1u);

  f.Prompt(2);
  EXPECT_EQ(f.Answer(2).first["result"]["stopReason"], "end_turn");
}

// In both runs the host's prompt is answered as cancelled. What differs is the server: a slow but
// living one is kept and the cancel succeeds, a dead one is closed and the cancel returns an
// error.
TEST(ACPPromptTurn, ASlowAbortKeepsALiveServerAndStopsADeadOne) {
  for (bool dead : {false, true}) {
    SCOPED_TRACE(dead ? "server gone" : "server alive");
    TurnFixture f;
    f.options.AbortTimeout = 100ms;
    // Four times the limit set above, so the abort runs out of time in both runs.
    f.abortDelayMs = 400;
    f.AcceptPrompts();
    f.opencode.AddEventScript(Stream({UserMessage("msg_u"), AssistantMessage("msg_a", "msg_u"),
                                      TextPart("msg_a", "prt_t", "working")}));
    f.Start();
    f.Prompt(1);
    ASSERT_TRUE(f.WaitFor("agent_message_chunk"));
    // Set once text has arrived, so the prompt itself began on a living server.
    f.control->exited = dead;
    // Without params no session is named, and the running prompt is the one cancelled.
    Status cancelled = f.runtime->cancelPrompt(std::nullopt);
    EXPECT_EQ(f.Answer(1).first["result"]["stopReason"], "cancelled");
    if (dead) {
      EXPECT_FALSE(cancelled);
      EXPECT_EQ(f.control->closes, 1);
    } else {
      EXPECT_THAT(cancelled, ravo::testing::IsOk());
      EXPECT_EQ(f.control->closes, 0);
      EXPECT_THAT(f.err.str(), HasSubstr("opencode_abort_slow: session=ses_main action=keep_server"));
    }
  }
}

TEST(ACPPromptTurn, UsageComesFromTheExportWhenTheStreamHasNone) {
  // No step-finish part, which is where the stream would carry the usage.
  const std::vector<std::string> noUsage = {UserMessage("msg_u"), AssistantMessage("msg_a", "msg_u"),
                                            TextPart("msg_a", "prt_t", "hi"), kIdle};
  {
    TurnFixture f;
    f.AcceptPrompts();
    f.opencode.AddEventScript(Stream(noUsage));
    // The first export succeeds but has no usage yet, so it is asked again and the second one
    // delivers: two calls in all.
    f.control->exports = {std::optional<opencode::exportedSessionUsage>(),
                          std::optional<opencode::exportedSessionUsage>(
                              {.usage = {.input = 7, .output = 2, .total = 9, .reasoning = 1, .cacheRead = 4},
                               .messageID = "msg_a"})};
    f.Start();
    f.Prompt(1);
    EXPECT_EQ(f.Answer(1).first["result"],
              *ParseJSON(R"({"stopReason":"end_turn","usage":{"inputTokens":7,"outputTokens":2,"totalTokens":9,)"
                         R"("thoughtTokens":1,"cachedReadTokens":4}})"));
    EXPECT_EQ(f.control->exportCalls, 2);
    // The message whose usage was reported is remembered by its id.
    EXPECT_EQ(f.runtime->usageMessageIDs, std::set<std::string>{"msg_a"});
  }
  {
    TurnFixture f;
    f.AcceptPrompts();
    f.opencode.AddEventScript(Stream(noUsage));
    // A failing export costs the turn its usage and nothing else: the answer is still end_turn,
    // and the reason goes to the diagnostics.
    f.control->exports = {Result<std::optional<opencode::exportedSessionUsage>>(
        Unexpected(Error("opencode export: exit status 1")))};
    f.Start();
    f.Prompt(1);
    EXPECT_EQ(f.Answer(1).first["result"], *ParseJSON(R"({"stopReason":"end_turn"})"));
    EXPECT_THAT(f.err.str(), HasSubstr("opencode_usage_export_failed: opencode export: exit status 1\n"));
  }
}

TEST(ACPPromptTurn, FailuresToSendThePromptAreAnsweredByKind) {
  // A case with a phase is checked by the start of its message and by its data. One without a
  // phase is compared in full, message and data.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string message;
    std::string phase;  // of the data; empty for start-up data
  };
  std::vector<Case> cases = {
      {"session gone", 404, R"({"name":"NotFoundError","data":{"message":"Session not found: ses_main"}})",
       "the resumed session could not be loaded", ""},
      {"no balance", 402, R"({"error":"insufficient_balance: wallet balance is too low"})", "", "prompt_async"},
      {"server error", 500, R"({"name":"UnknownError"})", "", "prompt_async"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnFixture f;
    f.opencode.server().Reply("POST", R"(/session/[^/]+/prompt_async)", c.status, c.body);
    // A stream without events, so the failure can come only from the answer to the POST.
    f.opencode.AddEventScript(Stream({}));
    f.Start();
    f.Prompt(1);
    auto answer = f.Answer(1).first;
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], -32600);
    const Json& data = answer["error"]["data"];
    if (c.phase.empty()) {
      EXPECT_EQ(answer["error"]["message"], c.message);
      EXPECT_EQ(data, *ParseJSON(R"({"kind":"resume_failed","phase":"prompt","retryable":false})"));
      continue;
    }
    EXPECT_THAT(answer["error"]["message"].get<std::string>(), ::testing::StartsWith("opencode prompt: "));
    EXPECT_EQ(data["phase"], c.phase);
    // The balance failure gets a code and an action the host can offer to the user; the plain
    // server error must not have a code.
    if (c.status == 402) {
      EXPECT_EQ(data["code"], "insufficient_balance");
      EXPECT_EQ(data["accountAction"], "recharge");
    } else {
      EXPECT_FALSE(data.contains("code"));
    }
  }
}

TEST(ACPPromptTurn, AnInterruptedCompactionGivesACursorThatContinueFinishes) {
  // The recorded compaction up to the continuation message, which then
  // stops after a tool step: OpenCode went idle with tool work to resume.
  auto events = FixtureLines("compaction-mid-turn.jsonl");
  // Keeps the recorded events 0 to 16. The made-up ones that follow must use the recording's
  // message id msg_a3 to continue its last message.
  events.resize(17);
  // The tool has completed and the step ended with "tool-calls", not "stop": the model still has
  // to read the result when the idle event comes.
  for (const auto& e : {ToolPart("msg_a3", "call_b1", "completed"), StepFinish("msg_a3", "tool-calls", 5, 1), kIdle})
    events.push_back(e);
  TurnFixture f;
  f.AcceptPrompts();
  f.opencode.server().Reply("POST", R"(/session/ses_main/continue)", 200, "true");
  f.opencode.SetMessages("ses_main", {R"([{"info":{"id":"msg_user1","role":"user"},"parts":[]},)"
                                      R"({"info":{"id":"msg_user2","role":"user"},"parts":[]}])"});
  f.opencode.AddEventScript(Stream(events));
  // The continued turn has no new user message; its reply hangs on msg_user2, the one named in the
  // cursor.
  f.opencode.AddEventScript(Stream({AssistantMessage("msg_a4", "msg_user2"), TextPart("msg_a4", "prt_t4", "finished"),
                                    StepFinish("msg_a4", "stop", 30, 5), kIdle}));
  f.Start();
  f.Prompt(1);
  auto interrupted = f.Answer(1).first;
  ASSERT_TRUE(interrupted.contains("error")) << interrupted.dump();
  const Json& data = interrupted["error"]["data"];
  EXPECT_EQ(data["phase"], "post_tool_resume");
  // The cursor names the user message being answered and the reply that stopped, and says that the
  // tool results are stored.
  EXPECT_EQ(data["continuation"], *ParseJSON(R"({"version":1,"userMessageId":"msg_user2",)"
                                             R"("assistantMessageId":"msg_a3","toolResultsCommitted":true})"));

  // Sent back just as it was received, as a host would do.
  std::string cursor = data["continuation"].dump();
  // Only a loaded session can be continued.
  f.Send(2, "_session/continue", R"({"sessionId":"ravo-opencode-1","prompt":[],"continuation":)" + cursor + "}");
  EXPECT_EQ(f.Answer(2).first["error"]["message"], "native continuation requires session/load");

  // Stands in for session/load, which the refusal above asks for.
  f.runtime->resumePending = true;
  f.Send(3, "_session/continue", R"({"sessionId":"ravo-opencode-1","prompt":[],"continuation":)" + cursor + "}");
  auto finished = f.Answer(3).first;
  ASSERT_TRUE(finished.contains("result")) << finished.dump();
  // The tokens of the continued step alone; the 5 of the interrupted one are not added.
  EXPECT_EQ(finished["result"]["usage"]["inputTokens"], 30);
  EXPECT_THAT(f.Chunks("agent_message_chunk"), ::testing::EndsWith("finished"));
  // A single entry also shows that the refused request 2 never reached the server.
  EXPECT_EQ(f.Posts("/continue"),
            std::vector<std::string>{R"({"userMessageID":"msg_user2","assistantMessageID":"msg_a3"})"});
  // Used up by the continuation, so a further one would need the session loaded again.
  EXPECT_FALSE(f.runtime->resumePending);
}

// A cancel that comes while the event stream is still connecting ends the
// turn as cancelled, as one that comes later does.
TEST(ACPPromptTurn, ACancelBeforeTheStreamIsReadyAnswersCancelled) {
  TurnFixture f;
  f.AcceptPrompts();
  // Must come before the prompt, so that its stream connection is the one left hanging.
  f.opencode.Suspend(true);
  f.opencode.AddEventScript(Stream(SimpleTurn("next")));
  f.Start();
  f.Prompt(1);
  // The stream is connecting, and gets no answer.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(f.runtime->cancelPrompt(std::nullopt));
  EXPECT_EQ(f.Answer(1).first["result"], *ParseJSON(R"({"stopReason":"cancelled"})"));
  // The prompt waits for the stream, so a cancel at this point leaves nothing sent.
  EXPECT_TRUE(f.Posts("/prompt_async").empty());
  f.opencode.Suspend(false);
}

// OpenCode 1.18.33 has no continue route and answers with its web page:
// the continuation fails at once, and the next prompt is not refused.
TEST(ACPPromptTurn, AContinueTheServerCannotTakeFailsAtOnce) {
  TurnFixture f;
  // Long beside the fake's answer: a runtime that took the web page for success and waited for
  // events would end in a time-out, with a different message from the one checked below.
  f.options.PromptTimeout = 5s;
  f.AcceptPrompts();
  f.opencode.SetMessages("ses_main", {R"([{"info":{"id":"msg_u","role":"user"},"parts":[]}])"});
  f.opencode.AddEventScript(Stream({}));
  f.opencode.AddEventScript(Stream({UserMessage("msg_u2"), AssistantMessage("msg_a2", "msg_u2"),
                                    TextPart("msg_a2", "prt_t2", "fresh"), StepFinish("msg_a2", "stop", 2, 1), kIdle}));
  f.Start();
  f.runtime->resumePending = true;
  f.Send(1, "_session/continue",
         R"({"sessionId":"ravo-opencode-1","prompt":[],"continuation":{"version":1,"userMessageId":"msg_u",)"
         R"("assistantMessageId":"msg_a","toolResultsCommitted":true}})");
  auto failed = f.Answer(1).first;
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  // The status is 200, so success has to be judged by the body as well.
  EXPECT_EQ(failed["error"]["message"],
            "opencode prompt: opencode POST /session/ses_main/continue returned HTTP 200 with a web page, not JSON: "
            "the server has no such route");
  EXPECT_EQ(failed["error"]["data"]["phase"], "prompt_async");
  f.Prompt(2);
  auto next = f.Answer(2).first;
  EXPECT_EQ(next["result"]["stopReason"], "end_turn") << next.dump();
  EXPECT_EQ(f.Chunks("agent_message_chunk"), "fresh");
}

// A turn that fails on the event stream after the prompt was sent is
// stopped in OpenCode too, so that it does not run on into the next one.
TEST(ACPPromptTurn, AStreamFailureAfterThePromptAbortsTheSession) {
  TurnFixture f;
  f.AcceptPrompts();
  // The last event has a string where the message object belongs, so reading it fails while the
  // turn is still open in OpenCode.
  f.opencode.AddEventScript(Stream({UserMessage("msg_u"), AssistantMessage("msg_a", "msg_u"),
                                    TextPart("msg_a", "prt_t", "half"),
                                    R"({"type":"message.updated","properties":{"info":"not a message"}})"}));
  f.opencode.AddEventScript(Stream({UserMessage("msg_u2"), AssistantMessage("msg_a2", "msg_u2"),
                                    TextPart("msg_a2", "prt_t2", " whole"), StepFinish("msg_a2", "stop", 2, 1), kIdle}));
  f.Start();
  f.Prompt(1);
  auto failed = f.Answer(1).first;
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_EQ(failed["error"]["data"]["phase"], "event_stream");
  // The abort is already there when the error answer is seen, so the next prompt cannot overtake
  // it.
  EXPECT_EQ(f.Posts("/ses_main/abort").size(), 1u);
  f.Prompt(2);
  EXPECT_EQ(f.Answer(2).first["result"]["stopReason"], "end_turn");
  // Still the one from the failed turn: a turn that ends normally aborts nothing.
  EXPECT_EQ(f.Posts("/abort").size(), 1u);
}

// The server is kept for the run: once it has died, the next prompt starts
// it again and loads the session into it; the prompt it ended has its error.
TEST(ACPPromptTurn, ADeadServerIsStartedAgainForTheNextPrompt) {
  TurnFixture f;
  f.AcceptPrompts();
  std::vector<SSEStep> dying = Stream({UserMessage("msg_u"), AssistantMessage("msg_a", "msg_u"),
                                       TextPart("msg_a", "prt_t", "half")},
                                      /*stayOpen=*/false);
  // Breaks the connection in the middle of the turn, with no idle event before it.
  dying.push_back(SSEStep::Break());
  f.opencode.AddEventScript(dying);
  f.opencode.SetMessages("ses_main", {R"([{"info":{"id":"msg_u","role":"user"},"parts":[]}])"});
  f.Start();
  f.Prompt(1);
  ASSERT_TRUE(f.WaitFor("agent_message_chunk"));
  f.control->exited = true;
  auto failed = f.Answer(1).first;
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_EQ(failed["error"]["data"]["phase"], "event_stream");
  // The failure itself starts nothing; the restart waits for the next prompt.
  EXPECT_EQ(f.control->starts, 1);

  // The loaded session's own user message is no new prompt's.
  f.opencode.AddEventScript(Stream({UserMessage("msg_u"), UserMessage("msg_u3"), AssistantMessage("msg_a3", "msg_u3"),
                                    TextPart("msg_a3", "prt_t3", "again"), StepFinish("msg_a3", "stop", 2, 1), kIdle}));
  f.Prompt(2);
  auto next = f.Answer(2).first;
  ASSERT_TRUE(next.contains("result")) << next.dump();
  EXPECT_EQ(f.control->starts, 2);
  // The dead server's handle is closed once when it is replaced.
  EXPECT_EQ(f.control->closes, 1);
  EXPECT_THAT(f.err.str(), HasSubstr("opencode_server_restart: reason=exited action=start\n"));
  EXPECT_FALSE(f.runtime->resumePending);

  // A start that fails is tried again by the next prompt.
  f.control->exited = true;
  // Makes the next start fail and the one after it succeed.
  f.control->failingStarts = 1;
  f.Prompt(3);
  auto refused = f.Answer(3).first;
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_THAT(refused["error"]["message"].get<std::string>(), HasSubstr("restart opencode server"));
  // The two older user messages are repeated before msg_u4, the new one; the reply hangs on msg_u4
  // and must be taken as this turn's.
  f.opencode.AddEventScript(Stream({UserMessage("msg_u"), UserMessage("msg_u3"), UserMessage("msg_u4"),
                                    AssistantMessage("msg_a4", "msg_u4"), TextPart("msg_a4", "prt_t4", "back"),
                                    StepFinish("msg_a4", "stop", 2, 1), kIdle}));
  f.opencode.SetMessages("ses_main", {R"([{"info":{"id":"msg_u","role":"user"},"parts":[]},)"
                                      R"({"info":{"id":"msg_u3","role":"user"},"parts":[]}])"});
  f.Prompt(4);
  auto back = f.Answer(4).first;
  ASSERT_TRUE(back.contains("result")) << back.dump();
  // The first start, the restart for prompt 2, the failed one for prompt 3 and the one that worked
  // for prompt 4.
  EXPECT_EQ(f.control->starts, 4);
}

}  // namespace
}  // namespace ravo::agent
