// The ACP bridge driven through in-memory standard input and output, with a
// stand-in for the private OpenCode server whose HTTP side is a loopback
// fake: dispatch, the method and session checks, start-up failures, the end
// of a run and the prompt's start and cancellation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "agent/acp_bridge.h"
#include "agent/acp_sessions.h"
#include "agent/billing_recovery.h"
#include "client/api_error.h"
#include "opencode/model_catalog.h"
#include "support/fake_server.h"
#include "support/recording_sink.h"
#include "support/small_thread_stacks.h"

namespace ravo::agent {
namespace {

using namespace std::chrono_literals;
using ravo::testing::FakeServer;
using ravo::testing::RecordingSink;

// Standard input fed by the test, line by line, until closed.
class FeedReader : public Reader {
 public:
  using Reader::Read;
  // Hands over whatever is buffered, up to n bytes, and waits only while nothing is there. The
  // context is looked at only while waiting, so bytes already sent are still delivered after a
  // cancellation. Close does not discard data either: a zero return, the end of input, comes only
  // once the buffer is drained.
  Result<size_t> Read(const Context& ctx, char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    while (data_.empty() && !closed_) {
      if (auto err = ctx.Err()) return Unexpected(*err);
      // The wait is cut into 2 ms slices because a cancelled context does not notify this
      // condition variable. With a plain wait a cancelled run would stay stuck here until the next
      // Send or Close.
      changed_.wait_for(lock, 2ms);
    }
    if (data_.empty()) return size_t(0);
    // A read may end in the middle of a line or span several. If 10 bytes are buffered and n is 4,
    // the caller gets 4 and the other 6 stay for the next call.
    size_t take = std::min(n, data_.size());
    std::copy_n(data_.begin(), take, buf);
    data_.erase(data_.begin(), data_.begin() + take);
    return take;
  }
  // Appends the bytes as they are. No newline is added, so the caller has to include one for the
  // bridge to see a complete line.
  void Send(const std::string& bytes) {
    std::lock_guard lock(mu_);
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    changed_.notify_all();
  }
  // Marks the end of input. Bytes sent earlier are still read first, so a test can send its last
  // request and close straight away.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<char> data_;
  bool closed_ = false;
};

// What the fake server's handle reports to the test.
struct ServerRecord {
  // Counts attempts, including those that answer with a queued failure, so it can be higher than
  // the number of handles ever created.
  std::atomic<int> starts{0};
  // Counts calls to Close over all handles of one fixture. Tests compare it with 1, which catches
  // a server that is never stopped as well as one stopped twice.
  std::atomic<int> closes{0};
  // Directory of the latest start attempt. It is a plain string without a lock, so tests read it
  // only after the run has returned.
  std::string cwd;
};

// The bridge owns the handle through a unique_ptr and may destroy it before the test looks at the
// results. What the test needs afterwards therefore lives in the shared ServerRecord, not in the
// handle.
class FakeServerHandle : public acpOpenCodeServer {
 public:
  FakeServerHandle(std::string url, std::optional<std::set<std::string>> models, std::shared_ptr<ServerRecord> record)
      : url_(std::move(url)), models_(std::move(models)), record_(std::move(record)) {}
  // Builds a client on the loopback fake's address, so session creation and aborts travel over
  // real HTTP and show up in the fake's list of received requests.
  opencode::openCodeClient client() const override { return opencode::newOpenCodeClient(url_); }
  // An empty optional means the set of models is unknown, and then any model id is accepted by
  // session/set_model.
  std::optional<std::set<std::string>> availableModelIDs() const override { return models_; }
  std::map<std::string, int64_t> contextBudgets() const override { return {{"gpt-5.5", 1000000}}; }
  // Only counts. The loopback HTTP side belongs to the fixture and keeps answering after a Close,
  // so a request sent too late would still be recorded.
  Status Close() override {
    ++record_->closes;
    return {};
  }
  void writeDiagnostics(std::ostream*) override {}
  bool writeOutputDiagnosticsIfExited(std::ostream*, std::chrono::nanoseconds) override { return false; }
  // The handle never reports an exit, so no run in these tests ends because its server died by
  // itself.
  bool exited() override { return false; }
  Result<std::optional<opencode::exportedSessionUsage>> exportSessionUsage(const Context&, const std::string&,
                                                                           const std::set<std::string>&) const override {
    return std::nullopt;
  }

 private:
  std::string url_;
  std::optional<std::set<std::string>> models_;
  std::shared_ptr<ServerRecord> record_;
};

RuntimeConfig testConfig() {
  RuntimeConfig config;
  config.RiduURL = "http://127.0.0.1:1";
  // The model catalog test puts this same key into an error text and expects the answer to show it
  // redacted. Changing it here means changing it there.
  config.RuntimeKey = "rk-secret-123";
  config.CLIVersion = "0.1.11";
  config.ClientSource = "standalone";
  return config;
}

// One bridge over a fake OpenCode HTTP side.
struct BridgeFixture {
  // The HTTP handlers and the startServer hook capture the fixture's address, so a fixture must
  // stay where it was built and outlive the run that uses it.
  FakeServer opencode;
  std::shared_ptr<ServerRecord> record = std::make_shared<ServerRecord>();
  std::shared_ptr<RecordingSink> out = std::make_shared<RecordingSink>();
  std::ostringstream err;
  // Copied into each handle when a server starts. A test that wants another set must change it
  // before its session/new or session/load is handled.
  std::optional<std::set<std::string>> models = std::set<std::string>{"gpt-5.4-mini", "gpt-5.5"};
  // Failures of the next server starts, in order.
  std::deque<Error> startFailures;
  acpBridgeDeps deps;
  OpenCodeRuntimeOptions options;
  std::filesystem::path logPath;
  // The fake's answers: status and body.
  std::pair<int, std::string> createAnswer{200, R"({"id":"ses_fake1","title":"New session"})"};
  // The abort is answered with HTTP 200 whatever this holds. Setting it to "false" makes OpenCode
  // refuse the abort in the body, which the bridge treats as a failure that ends the run.
  std::string abortAnswer = "true";
  // How many times the server had been stopped when OpenCode got its last abort.
  std::atomic<int> closesAtAbort{-1};

  BridgeFixture() {
    // The answer is looked up when the request arrives, not when the handler is registered, so a
    // test can replace createAnswer after building the fixture.
    opencode.server().Post("/session", [this](const httplib::Request&, httplib::Response& res) {
      res.status = createAnswer.first;
      res.set_content(createAnswer.second, "application/json");
    });
    opencode.server().Post(R"(/session/[^/]+/abort)", [this](const httplib::Request&, httplib::Response& res) {
      // Taken before the answer goes out, so it tells the order of abort and stop: 0 means the
      // server was still up, 1 that it had been stopped already, and the initial -1 that no abort
      // came.
      closesAtAbort = record->closes.load();
      res.set_content(abortAnswer, "application/json");
    });
    // Stands in for launching OpenCode. Each call uses up at most one queued failure, so with five
    // failures queued the first five starts fail and the sixth succeeds.
    deps.startServer = [this](const Context& ctx, const std::string& cwd, const RuntimeConfig&,
                              const OpenCodeRuntimeOptions&) -> Result<std::unique_ptr<acpOpenCodeServer>> {
      ++record->starts;
      record->cwd = cwd;
      if (!startFailures.empty()) {
        // Copied out before the pop, which destroys the element at the front of the queue.
        Error failure = startFailures.front();
        startFailures.pop_front();
        return Unexpected(failure);
      }
      return std::make_unique<FakeServerHandle>(opencode.url(), models, record);
    };
    // Does nothing, so a run under test leaves session data on the machine alone.
    deps.evictStaleSessions = [] {};
    // Process id and object address together keep the log files of test processes running side by
    // side, and of fixtures alive at the same time, apart.
    logPath = std::filesystem::temp_directory_path() /
              ("ravo-bridge-log-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    deps.runtimeLog = agentRuntimeLogger(logPath.string());
    options.Stdout = out;
    options.Stderr = &err;
    options.AbortTimeout = 200ms;
  }
  ~BridgeFixture() { std::filesystem::remove(logPath); }

  // Runs the bridge over `input` to its end.
  Status Run(const std::string& input, const Context& ctx = Context::Background()) {
    // Replaces any input set before. Tests that feed the bridge step by step set options.Stdin
    // themselves and call RunOpenCodeAgent directly instead of this helper.
    options.Stdin = std::make_shared<StringReader>(input);
    return RunOpenCodeAgent(ctx, testConfig(), options, deps);
  }
  // Matches the prefix against the path but returns the full target with its query. The prefix
  // "/session" covers creations and aborts alike, while "/session/" leaves out creations.
  std::vector<std::string> Requests(const std::string& method, const std::string& prefix) {
    std::vector<std::string> targets;
    for (const auto& r : opencode.received())
      if (r.method == method && r.path.starts_with(prefix)) targets.push_back(r.target);
    return targets;
  }
};

const std::string kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})";
// The space in the directory is there on purpose: it has to reach startServer unchanged and appear
// as a plus sign in the query of the creation request.
const std::string kNew = R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/tmp/work dir","mcpServers":[]}})";
const std::string kSetModel =
    R"({"jsonrpc":"2.0","id":3,"method":"session/set_model","params":{"sessionId":"ravo-opencode-1","modelId":"gpt-5.5"}})";
// Compared as text, so the order of the members counts as much as their values.
const std::string kInitResult =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentInfo":{"name":"Ravo OpenCode","version":"0.0.0"},"agentCapabilities":{"loadSession":true,"_meta":{"com.mirelo.nativeSessionContinue":{"version":1}},"promptCapabilities":{"text":true,"resourceRidu":true}}}})";
const std::string kNewResult =
    R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"ravo-opencode-1","openCodeSessionId":"ses_fake1"}})";

std::string initResult(const std::string& id) {
  // The pattern "id":1 with its quotes is six characters long and the digit sits at offset 5, so
  // exactly that one character is replaced. The new id is raw JSON: a string id must be passed
  // with its quotes, as the "s" case does.
  std::string line = kInitResult;
  return line.replace(line.find(R"("id":1)") + 5, 1, id);
}
std::string request(int id, const std::string& method, const std::string& params) {
  // Doubled braces are fmt's escape for literal ones. The params are pasted in unescaped, so they
  // must already be valid JSON, and can also be a deliberately wrong type such as an array.
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method, params);
}
std::string errorLine(int id, int code, const std::string& message) {
  // The message is inserted without JSON escaping, so this fits only texts free of quotes,
  // backslashes and control characters. Errors with a data member are spelled out by the tests
  // that expect them.
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":"{}"}}}})", id, code, message);
}

// Each request of the script, in order, and the one line that answers it.
// Notifications get no line.
TEST(ACPBridge, AnswersEveryRequestOfASessionInOrder) {
  // This check comes before the lookup of the method: the unknown "no/such" gets this text as
  // request 10 to 15 are handled, and "Method not found" only as request 23, after initialize has
  // succeeded.
  const std::string notInit = "initialize must be called before session methods";
  // Requests 25 and 26 name the id the first session will get, yet are refused with this text
  // because no session exists at that point.
  const std::string noSession = "session/new must be called before session methods";
  // Answers a continuation that is missing, has the wrong version, has an empty message id or has
  // uncommitted tool results. It also answers a cursor in the wrong place, as requests 41 and 42
  // show.
  const std::string badCursor = "invalid native continuation cursor";
  // A well-formed cursor. It is still refused on session/prompt, and on _session/continue when a
  // prompt comes along with it, so the two ways of starting a turn cannot be mixed.
  const std::string cursor = R"({"version":1,"userMessageId":"msg_u","assistantMessageId":"msg_a","toolResultsCommitted":true})";
  // Pairs what the host sends with the exact line expected back, so a new step can be added
  // without counting answers.
  struct Step {
    std::string in;
    std::string out;  // empty: no answer
  };
  // The steps share one run, so order matters. Refused initialize calls leave the bridge
  // uninitialized, as request 21 shows, and refused session/new calls leave the session slot free
  // for kNew. Once a session exists the slot is checked before the params, hence request 32 with a
  // string as params. A model id of blanks counts as missing, but " gpt-5.5" is not trimmed into a
  // match. Protocol version 7 is accepted and answered with 1, while 65536 is invalid.
  const std::vector<Step> script = {
      {request(10, "session/new", R"({"cwd":"/tmp"})"), errorLine(10, -32600, notInit)},
      {request(11, "session/load", R"({"sessionId":"ses_1","cwd":"/tmp"})"), errorLine(11, -32600, notInit)},
      {request(12, "session/set_model", "{}"), errorLine(12, -32600, notInit)},
      {request(13, "session/prompt", "{}"), errorLine(13, -32600, notInit)},
      {request(14, "no/such", "{}"), errorLine(14, -32600, notInit)},
      {request(15, "session/set_config_option", "{}"), errorLine(15, -32600, notInit)},
      {R"({"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/tmp"}})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"initialize"})", ""},
      {request(16, "initialize", R"({"protocolVersion":-1})"), errorLine(16, -32602, "Invalid params")},
      {request(17, "initialize", R"({"protocolVersion":1.5})"), errorLine(17, -32602, "Invalid params")},
      {request(18, "initialize", R"({"protocolVersion":65536})"), errorLine(18, -32602, "Invalid params")},
      {request(19, "initialize", R"({"protocolVersion":{}})"), errorLine(19, -32602, "Invalid params")},
      {request(20, "initialize", "[1]"), errorLine(20, -32602, "Invalid params")},
      {request(21, "session/new", R"({"cwd":"/tmp"})"), errorLine(21, -32600, notInit)},
      {kInit, kInitResult},
      {request(22, "initialize", R"({"protocolVersion":7})"), initResult("22")},
      {R"({"jsonrpc":"2.0","id":"s","method":"initialize","params":{"protocolVersion":"2025-01"}})",
       initResult(R"("s")")},
      {request(23, "no/such", "{}"), errorLine(23, -32601, "Method not found")},
      {request(24, "session/set_config_option", "{}"), errorLine(24, -32601, "Method not found")},
      {request(25, "session/set_model", R"({"sessionId":"ravo-opencode-1","modelId":"gpt-5.5"})"),
       errorLine(25, -32600, noSession)},
      {request(26, "session/prompt", R"({"sessionId":"ravo-opencode-1","prompt":[]})"), errorLine(26, -32600, noSession)},
      {request(27, "session/new", R"({"cwd":"tmp"})"), errorLine(27, -32602, "session/new cwd must be an absolute path")},
      {request(28, "session/new", R"({"cwd":""})"), errorLine(28, -32602, "session/new cwd must be an absolute path")},
      {request(29, "session/new", R"({"cwd":"/tmp","mcpServers":[{"name":"x"}]})"),
       errorLine(29, -32602, "session/new mcpServers is not supported")},
      {request(30, "session/new", R"({"cwd":7})"), errorLine(30, -32602, "Invalid params")},
      {R"({"jsonrpc":"2.0","id":31,"method":"session/new"})", errorLine(31, -32602, "Invalid params")},
      {kNew, kNewResult},
      {request(32, "session/new", R"("not an object")"), errorLine(32, -32600, "only one ACP session is supported")},
      {request(33, "session/load", R"({"sessionId":"ses_1","cwd":"/tmp"})"),
       errorLine(33, -32600, "only one ACP session is supported")},
      {request(34, "session/prompt", R"({"sessionId":"ravo-opencode-1","prompt":[{"type":"text","text":"hi"}]})"),
       errorLine(34, -32600, "session/set_model must be called before session/prompt")},
      {request(35, "session/set_model", R"({"sessionId":"ravo-opencode-2","modelId":"gpt-5.5"})"),
       errorLine(35, -32602, "unknown sessionId")},
      {request(36, "session/set_model", R"({"modelId":"gpt-5.5"})"), errorLine(36, -32602, "unknown sessionId")},
      {request(37, "session/set_model", R"({"sessionId":"ravo-opencode-1","modelId":"  "})"),
       errorLine(37, -32602, "session/set_model modelId is required")},
      {request(38, "session/set_model", R"({"sessionId":"ravo-opencode-1","modelId":" gpt-5.5"})"),
       errorLine(38, -32602, "session/set_model modelId is not available")},
      {request(39, "session/set_model", R"({"sessionId":"ravo-opencode-1","modelId":"gpt-4"})"),
       errorLine(39, -32602, "session/set_model modelId is not available")},
      {request(40, "session/set_model", R"({"sessionId":"ravo-opencode-1","modelId":5})"),
       errorLine(40, -32602, "Invalid params")},
      {kSetModel, R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {request(41, "session/prompt", R"({"sessionId":"ravo-opencode-1","prompt":[],"continuation":)" + cursor + "}"),
       errorLine(41, -32602, badCursor)},
      {request(42, "_session/continue", R"({"sessionId":"ravo-opencode-1","prompt":[{"type":"text","text":"x"}],"continuation":)" + cursor + "}"),
       errorLine(42, -32602, badCursor)},
      {request(43, "_session/continue", R"({"sessionId":"ravo-opencode-1","prompt":[]})"), errorLine(43, -32602, badCursor)},
      {request(44, "_session/continue",
               R"({"sessionId":"ravo-opencode-1","continuation":{"version":2,"userMessageId":"u","assistantMessageId":"a","toolResultsCommitted":true}})"),
       errorLine(44, -32602, badCursor)},
      {request(45, "_session/continue",
               R"({"sessionId":"ravo-opencode-1","continuation":{"version":1,"userMessageId":"u","assistantMessageId":"a","toolResultsCommitted":false}})"),
       errorLine(45, -32602, badCursor)},
      {request(46, "_session/continue",
               R"({"sessionId":"ravo-opencode-1","continuation":{"version":1,"userMessageId":"","assistantMessageId":"a","toolResultsCommitted":true}})"),
       errorLine(46, -32602, badCursor)},
      {request(47, "session/prompt", R"({"sessionId":"ravo-opencode-1","prompt":"hi"})"),
       errorLine(47, -32602, "Invalid params")},
      {request(48, "session/prompt", R"({"sessionId":"other","prompt":[{"type":"text","text":"hi"}]})"),
       errorLine(48, -32602, "unknown sessionId")},
      {R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"ravo-opencode-1"}})", ""},
      {R"({"jsonrpc":"2.0","method":"session/cancel","params":"garbage"})", ""},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{}})", ""},
  };

  BridgeFixture f;
  std::string input;
  std::vector<std::string> want;
  for (const auto& step : script) {
    input += step.in + "\n";
    // Steps without an answer add nothing here, so an unexpected reply to a notification would
    // shift the later lines and fail the comparison.
    if (!step.out.empty()) want.push_back(step.out);
  }
  // The whole script is available at once and followed by the end of input, so the run ends by
  // itself and the output is complete before it is compared.
  ASSERT_TRUE(f.Run(input));
  EXPECT_EQ(f.out->Lines(), want);
  // One server, started in the session's directory, stopped at the end.
  EXPECT_EQ(f.record->starts, 1);
  EXPECT_EQ(f.record->closes, 1);
  EXPECT_EQ(f.record->cwd, "/tmp/work dir");
  // The prefix would match aborts too, so the single entry also shows that session/cancel with no
  // prompt active sends nothing to OpenCode.
  EXPECT_EQ(f.Requests("POST", "/session"), std::vector<std::string>{"/session?directory=%2Ftmp%2Fwork+dir"});
  // The session is recorded in the runtime log.
  std::ifstream log(f.logPath);
  std::string record((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(record.find(R"("event":"opencode_session_created")"), std::string::npos) << record;
  EXPECT_NE(record.find(R"("opencodeSessionId":"ses_fake1")"), std::string::npos) << record;
}

TEST(ACPBridge, LoadAdoptsTheGivenSessionAndRefusesIdsThatAreNotOpenCodeIds) {
  struct Case {
    std::string params;
    std::string answer;
  };
  // The id ends up inside request paths such as /session/ses_fake1/abort. One with slashes or a
  // question mark could change which address is called, and one with a leading dash could be taken
  // for an option.
  const std::vector<Case> refused = {
      {R"({"cwd":"/tmp"})", "session/load sessionId is required"},
      {R"({"sessionId":"-rf","cwd":"/tmp"})", "session/load sessionId is not a valid OpenCode session id"},
      {R"({"sessionId":"ses_1/../../global","cwd":"/tmp"})", "session/load sessionId is not a valid OpenCode session id"},
      {R"({"sessionId":"ses_1?x=1","cwd":"/tmp"})", "session/load sessionId is not a valid OpenCode session id"},
      {R"({"sessionId":"ses_1","cwd":"relative"})", "session/load cwd must be an absolute path"},
      {R"({"sessionId":["ses_1"],"cwd":"/tmp"})", "Invalid params"},
  };
  BridgeFixture f;
  std::string input = kInit + "\n";
  std::vector<std::string> want = {kInitResult};
  int id = 50;
  for (const auto& c : refused) {
    input += request(id, "session/load", c.params) + "\n";
    // The id is raised only after both the request and its expected answer have used it. The first
    // refusal is therefore 50 on both sides and the accepted load gets 56.
    want.push_back(errorLine(id++, -32602, c.answer));
  }
  // Comes after six refusals in the same run, which shows that a refused load neither takes the
  // only session slot nor uses up the number in ravo-opencode-1.
  input += request(id, "session/load", R"({"sessionId":"ses_3f2aB9x_Z","cwd":"/srv/project"})") + "\n";
  want.push_back(fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"result":{{"sessionId":"ravo-opencode-1","openCodeSessionId":"ses_3f2aB9x_Z"}}}})", id));
  // A loaded session has to accept the same follow-up requests as a created one.
  input += kSetModel + "\n";
  want.push_back(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  ASSERT_TRUE(f.Run(input));
  EXPECT_EQ(f.out->Lines(), want);
  EXPECT_EQ(f.record->cwd, "/srv/project");
  // Loading creates nothing on the server.
  EXPECT_TRUE(f.Requests("POST", "/session").empty());
}

// A catalog with no model set accepts any model id.
TEST(ACPBridge, AnUnknownModelSetAcceptsAnyModel) {
  BridgeFixture f;
  // Leaves the optional without a value, which is different from a set that holds no models.
  f.models.reset();
  ASSERT_TRUE(f.Run(kInit + "\n" + kNew + "\n" +
                    request(3, "session/set_model", R"({"sessionId":"ravo-opencode-1","modelId":"anything"})") + "\n"));
  // Lines are counted from zero: 0 answers initialize, 1 session/new and 2 the model choice.
  EXPECT_EQ(f.out->WaitLine(2), R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

TEST(ACPBridge, ServerStartFailuresAreAnsweredWithTheirDataAndTheRunGoesOn) {
  // The status alone does not make a suspension. A 403 with the code "forbidden" is expected to
  // produce no such answer in LoadReportsStartFailuresInItsOwnPhase.
  client::APIError suspended{403, "user_banned", "banned", ""};
  // The retryable flag travels as a payload on the error, and the bridge picks the wording and the
  // data member from it rather than from the message text.
  auto catalogError = [](bool retryable) {
    // Carries credentials in two forms, user and password inside the URL and a bearer key, so the
    // expected answers can show both replaced while the host name and the status stay readable.
    Error cause("fetch Ridu models from https://user:pw@ridu.test/v1/models: unexpected status 503: Bearer rk-secret-123");
    return Error::WrapWithPayload(cause.Message(), opencode::openCodeModelCatalogError{retryable}, cause);
  };
  struct Case {
    Error failure;
    std::string answer;  // the error member of the response
  };
  const std::vector<Case> cases = {
      {client::MakeError(suspended),
       R"({"code":-32600,"message":"Account temporarily suspended\nWe detected abnormal payment risk on this account and have temporarily suspended account access. If you believe this is a mistake, please contact support@zuv.design and we will help investigate.","data":{"kind":"account_suspended","phase":"session_new","retryable":false}})"},
      {opencode::errOpenCodeNoModels(),
       R"({"code":-32600,"message":"No models are available for this account.","data":{"kind":"no_models_available","phase":"session_new","retryable":false}})"},
      {catalogError(true),
       R"({"code":-32600,"message":"ZUV model catalog is temporarily unavailable. Please retry.","data":{"kind":"model_catalog_unavailable","phase":"session_new","retryable":true,"cause":"fetch Ridu models from https://\u003credacted\u003e@ridu.test/v1/models: unexpected status 503: Bearer \u003credacted\u003e","cause_kind":"http_status"}})"},
      {catalogError(false),
       R"({"code":-32600,"message":"ZUV model catalog is unavailable.","data":{"kind":"model_catalog_unavailable","phase":"session_new","retryable":false,"cause":"fetch Ridu models from https://\u003credacted\u003e@ridu.test/v1/models: unexpected status 503: Bearer \u003credacted\u003e","cause_kind":"http_status"}})"},
      {Error("opencode exited before readiness: exit status 1"),
       R"({"code":-32600,"message":"start opencode server: opencode exited before readiness: exit status 1"})"},
  };
  BridgeFixture f;
  std::string input = kInit + "\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    // Failures and requests are queued in step, so request 60 + i meets failure i.
    f.startFailures.push_back(cases[i].failure);
    input += request(int(60 + i), "session/new", R"({"cwd":"/tmp"})") + "\n";
  }
  // After every failure a session can still be had.
  input += kNew + "\n";
  ASSERT_TRUE(f.Run(input));
  auto lines = f.out->Lines();
  // The two extra lines are the answers to initialize and to the final session/new, which is why
  // failure i is found at index i + 1.
  ASSERT_EQ(lines.size(), cases.size() + 2);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(lines[i + 1], fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{}}})", 60 + i, cases[i].answer));
  // The session is still number 1: failed starts do not use up ids.
  EXPECT_EQ(lines.back(), kNewResult);
}

TEST(ACPBridge, LoadReportsStartFailuresInItsOwnPhase) {
  // Called directly because the phase is an argument: session/new and session/load share this
  // mapping and differ only in the phase they name.
  auto answer = sanitizedACPModelCatalogError(opencode::errOpenCodeNoModels(), "session_load", "");
  // Must hold before the next line dereferences the answer.
  ASSERT_TRUE(answer);
  EXPECT_EQ(EncodeJSON(*answer->data), R"({"kind":"no_models_available","phase":"session_load","retryable":false})");
  // An error of no known kind gives an empty result instead of an invented kind.
  EXPECT_FALSE(sanitizedACPModelCatalogError(Error("boom"), "session_load", ""));
  // A 403 that is not a suspension is not one.
  EXPECT_FALSE(sanitizedACPModelCatalogError(client::MakeError({403, "forbidden", "nope", ""}), "session_new", ""));
}

TEST(ACPBridge, CreateSessionFailureIsAnswered) {
  BridgeFixture f;
  // The server starts normally here and only the creation request fails, so this covers the step
  // after startServer.
  f.createAnswer = {500, "database is locked"};
  ASSERT_TRUE(f.Run(kInit + "\n" + kNew + "\n" + kSetModel + "\n"));
  auto lines = f.out->Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The target appears with its encoded query and the body is passed on, so the host can tell what
  // OpenCode said.
  EXPECT_EQ(lines[1], errorLine(2, -32600, "create opencode session: opencode POST /session?directory=%2Ftmp%2Fwork+dir "
                                           "returned HTTP 500: database is locked"));
  // A failed creation leaves no half-made session behind: the model choice is refused just as if
  // session/new had never been sent.
  EXPECT_EQ(lines[2], errorLine(3, -32600, "session/new must be called before session methods"));
}

// How the input can end a run: by ending, by a broken line, by bytes that are
// not a message, or by a message that is not a request.
TEST(ACPBridge, ReadOutcomesEndTheRunAsTheProtocolSays) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> lines;
    std::string error;  // empty: success
  };
  // Together with its newline this line is one byte longer than the constant, the smallest excess
  // for a line of blanks of this length.
  const std::string big(kACPMaxInputLineBytes, ' ');
  // Most inputs carry a further initialize after the odd line, so the expected output shows
  // whether the run went on. Parse errors and a host response are answered once and then end the
  // run with success, which leaves that initialize unanswered. An invalid request without an id is
  // skipped and the run continues. Oversized and unterminated lines end the run with an error and
  // no answer of their own.
  const std::vector<Case> cases = {
      {"end of input", kInit + "\n", {kInitResult}, ""},
      {"empty line", "\n" + kInit + "\n", {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"}, ""},
      {"not json", "{oops\n" + kInit + "\n", {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"}, ""},
      {"host response with id",
       R"({"jsonrpc":"2.0","id":9,"result":{}})" "\n" + kInit + "\n",
       {R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"Invalid request"}})"},
       ""},
      {"invalid request without id is skipped", R"({"jsonrpc":"1.0","method":"x"})" "\n" + kInit + "\n", {kInitResult}, ""},
      {"oversized line", kInit + "\n" + big + "\n" + kInit + "\n", {kInitResult},
       "run ACP bridge: read ACP message: ACP input line exceeds maximum size"},
      {"unterminated line", kInit + "\n" + kInit, {kInitResult},
       "run ACP bridge: read ACP message: ACP input line is not newline terminated"},
  };
  for (const auto& c : cases) {
    // Every case needs its own fixture, because the output sink would otherwise keep the lines of
    // the case before.
    BridgeFixture f;
    auto result = f.Run(c.input);
    EXPECT_EQ(f.out->Lines(), c.lines) << c.name;
    if (c.error.empty())
      EXPECT_TRUE(result) << c.name << ": " << result.error().Message();
    else
      EXPECT_EQ(result ? "" : result.error().Message(), c.error) << c.name;
  }
}

TEST(ACPBridge, AFailedWriteEndsTheRunAndStopsTheServer) {
  BridgeFixture f;
  f.options.Stdin = std::make_shared<StringReader>(kInit + "\n" + kNew + "\n" + kSetModel + "\n");
  auto feed = std::make_shared<FeedReader>();
  f.options.Stdin = feed;
  std::thread host([&] {
    // The output is broken only after the answer to session/new has arrived, so a server is
    // running by then. The answer to set_model is the write that fails.
    feed->Send(kInit + "\n" + kNew + "\n");
    f.out->WaitLine(1);
    f.out->FailWrites();
    feed->Send(kSetModel + "\n");
  });
  auto result = RunOpenCodeAgent(Context::Background(), testConfig(), f.options, f.deps);
  host.join();
  ASSERT_FALSE(result);
  // The message names the step that failed, here a response. A failed notification is worded
  // differently, as AClosedOutputEndsTheRunThoughTheInputStaysOpen expects.
  EXPECT_EQ(result.error().Message(), "run ACP bridge: write ACP response: broken pipe");
  // The input was never closed, so the stop was brought about by the failed write alone.
  EXPECT_EQ(f.record->closes, 1);
}

TEST(ACPBridge, ASignalDuringSessionNewEndsTheRunWithTheCancellation) {
  BridgeFixture f;
  // Set from inside the start hook, so the cancellation is sent while session/new is being handled
  // and not before it.
  std::atomic<bool> starting{false};
  f.deps.startServer = [&](const Context& ctx, const std::string&, const RuntimeConfig&,
                           const OpenCodeRuntimeOptions&) -> Result<std::unique_ptr<acpOpenCodeServer>> {
    starting = true;
    while (!ctx.Done()) ctx.WaitFor(5ms);
    // The loop above ends only once the context is done, so there is an error to pass on.
    return Unexpected(*ctx.Err());
  };
  auto feed = std::make_shared<FeedReader>();
  f.options.Stdin = feed;
  feed->Send(kInit + "\n" + kNew + "\n");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The init-capture gives the thread its own copy of the cancel function, while the rest is
  // captured by reference and stays valid until the join.
  std::thread signal([&, cancel = cancel] {
    while (!starting) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto result = RunOpenCodeAgent(ctx, testConfig(), f.options, f.deps);
  signal.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorCode::kCanceled)) << result.error().Message();
  // A cancellation comes back without the prefix that input and output failures get, so a caller
  // can tell an interrupted run from a broken one.
  EXPECT_EQ(result.error().Message().find("run ACP bridge"), std::string::npos) << result.error().Message();
}

TEST(ACPBridge, StartUpValidatesTheConfigurationAndReportsWhatItDropped) {
  BridgeFixture f;
  RuntimeConfig config = testConfig();
  // A blank is not empty, but it has to count as a missing key all the same. The run is refused
  // before it reads any input.
  config.RuntimeKey = " ";
  auto invalid = RunOpenCodeAgent(Context::Background(), config, f.options, f.deps);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "missing runtime key; run `ravo login` or set RAVO_RUNTIME_KEY");

  config = testConfig();
  config.TraceDiagnostic = {"MIRELO_RUN_ATTEMPT", "invalid_non_negative_integer"};
  f.deps.registerBillingRecovery =
      [](const Context&, const RuntimeConfig&) -> Result<std::shared_ptr<activeRecoveryContext>> {
    // Holds a real escape byte. The warning below is expected to show it as the four visible
    // characters \x1b, so text from a remote server cannot send control sequences to the terminal.
    return Fail("create billing recovery: HTTP 500: \x1b[2Jdown");
  };
  f.options.Stdin = std::make_shared<StringReader>("");
  // Neither the dropped trace field nor the failed registration is fatal: both only add a line to
  // standard error and the run still succeeds.
  ASSERT_TRUE(RunOpenCodeAgent(Context::Background(), config, f.options, f.deps));
  EXPECT_EQ(f.err.str(),
            "mirelo_trace_dropped field=MIRELO_RUN_ATTEMPT reason=invalid_non_negative_integer\n"
            "warning: billing recovery registration failed: create billing recovery: HTTP 500: \\x1b[2Jdown\n");
}

// A prompt runner that holds its turn until its context ends, then answers
// "cancelled" the way the prompt task does.
struct HoldingRunner {
  // Raised after the prompt has been recorded in seen, so a test that sees it leave zero knows the
  // turn has really begun.
  std::atomic<int> running{0};
  // Makes the turn outlast its cancellation, and then only release ends it.
  std::atomic<bool> ignoreCancel{false};
  std::atomic<bool> release{false};
  // Each entry also ends with the model id the prompt was started with.
  std::vector<std::string> seen;  // method and OpenCode session id, per prompt
  std::string recoveryOperation;  // of the runtime's recovery when the prompt began
  // Guards seen and recoveryOperation, which are written on the prompt's thread. Tests read them
  // without it, but only after the run has returned.
  std::mutex mu;

  // The returned function keeps a pointer to this object, so the runner must outlive the bridge
  // run it is given to.
  acpPromptRunner runner() {
    return [this](acpRuntime& runtime, const acpPromptRequest& request) {
      {
        std::lock_guard lock(mu);
        seen.push_back(request.method + " " + request.started.openCodeSessionID + " " + request.started.modelID);
        // Both locks belong to the inner block and are gone before the wait below. Holding
        // runtime.mu through the turn would block other code that needs the runtime.
        std::lock_guard runtimeLock(runtime.mu);
        if (runtime.recovery) recoveryOperation = runtime.recovery->OperationID;
      }
      ++running;
      while (!(request.ctx.Done() && !ignoreCancel) && !release) std::this_thread::sleep_for(1ms);
      // The turn is marked finished before its result is written. The other way round, a host that
      // sends its next prompt as soon as it reads the result could be told that another prompt is
      // still active.
      runtime.finishPrompt(request.started);
      // The outcome is dropped on purpose, since some tests have a broken or stalled output at
      // this point.
      static_cast<void>(runtime.writer->writeResult(request.id, Json{{"stopReason", "cancelled"}}));
      --running;
    };
  }
};

const std::string kPrompt = R"({"jsonrpc":"2.0","id":70,"method":"session/prompt","params":{"sessionId":"ravo-opencode-1","prompt":[{"type":"text","text":"hi"}]}})";

// A value `levels` deep: the most a member `above` levels down may hold.
std::string nestedAt(size_t above) {
  // Leaves room for the containers around the value, so the complete message lands exactly on the
  // limit and not beyond it.
  const size_t levels = kMaxJSONDepth - above;
  std::string deep;
  // Alternates objects and arrays. Three levels give {"a":[{"a":1}]}: an object at 0, an array at
  // 1 and an object at 2.
  for (size_t i = 0; i < levels; ++i) deep += i % 2 ? "[" : R"({"a":)";
  deep += "1";
  // Closes in reverse order. The test comes before the decrement, so the body sees levels - 1 down
  // to 0 and the unsigned counter never wraps inside it.
  for (size_t i = levels; i-- > 0;) deep += i % 2 ? "]" : "}";
  return deep;
}

// Every request, notification and answer a host sends may carry JSON as
// deep as the parser accepts: the threads that read, dispatch and answer
// them handle it whatever the platform's default thread stack.
TEST(ACPBridge, HostJSONAtTheNestingLimitOnSmallThreadStacks) {
  // A params member has two containers above it, the message and params. A member of a prompt
  // block has four: the message, params, the prompt array and the block.
  const std::string member = nestedAt(2), block = nestedAt(4);
  // Has to be in place before the bridge starts its threads, because a thread's stack size is
  // fixed when the thread is created.
  SmallDefaultThreadStacks macOSSized(512 * 1024);
  BridgeFixture f;
  HoldingRunner prompts;
  f.deps.runPrompt = prompts.runner();
  auto feed = std::make_shared<FeedReader>();
  f.options.Stdin = feed;
  std::thread host([&] {
    // The deep value stands where a version is expected, so it must be parsed in full and then
    // refused for its type, without ending the run.
    feed->Send(request(0, "initialize", R"({"protocolVersion":)" + member + "}") + "\n");
    EXPECT_EQ(f.out->WaitLine(0), errorLine(0, -32602, "Invalid params"));
    feed->Send(request(1, "initialize", R"({"protocolVersion":1,"clientCapabilities":)" + member + "}") + "\n");
    EXPECT_EQ(f.out->WaitLine(1), kInitResult);
    feed->Send(request(2, "session/new", R"({"cwd":"/tmp/work dir","mcpServers":[],"_meta":)" + member + "}") + "\n");
    EXPECT_EQ(f.out->WaitLine(2), kNewResult);
    feed->Send(request(3, "session/set_model",
                       R"({"sessionId":"ravo-opencode-1","modelId":"gpt-5.5","_meta":)" + member + "}") + "\n");
    EXPECT_EQ(f.out->WaitLine(3), R"({"jsonrpc":"2.0","id":3,"result":{}})");
    feed->Send(request(4, "x/unknown", member) + "\n");
    EXPECT_EQ(f.out->WaitLine(4), errorLine(4, -32601, "Method not found"));
    // A notification of an unknown method gets no answer, which the index 5 expected for the
    // prompt's result confirms.
    feed->Send(R"({"jsonrpc":"2.0","method":"x/note","params":)" + member + "}\n");
    feed->Send(request(5, "session/prompt",
                       R"({"sessionId":"ravo-opencode-1","prompt":[{"type":"text","text":"hi","_meta":)" + block + "}]}") +
               "\n");
    while (prompts.running == 0 && f.out->Lines().size() < 6) std::this_thread::sleep_for(1ms);
    // The wait before this also stops at a sixth output line, so a prompt that was refused instead
    // of started fails here rather than hanging the test.
    EXPECT_EQ(prompts.running, 1);
    feed->Send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"ravo-opencode-1","_meta":)" + member +
               "}}\n");
    EXPECT_EQ(f.out->WaitLine(5), R"({"jsonrpc":"2.0","id":5,"result":{"stopReason":"cancelled"}})");
    // A host's response is refused, and ends the run.
    feed->Send(R"({"jsonrpc":"2.0","id":"h1","result":)" + nestedAt(1) + "}\n");
    EXPECT_EQ(f.out->WaitLine(6), R"({"jsonrpc":"2.0","id":"h1","error":{"code":-32600,"message":"Invalid request"}})");
    feed->Close();
  });
  // The run's status is ignored, since the answers checked on the host thread are the subject
  // here.
  static_cast<void>(RunOpenCodeAgent(Context::Background(), testConfig(), f.options, f.deps));
  host.join();
}

// The host quits the way apps do: it closes our input and sends SIGTERM.
// The signal arrives while the prompt still has its grace after the end of
// input; the run must still end as interrupted.
TEST(ACPBridge, ASignalDuringTheGraceAfterEndOfInputEndsTheRunWithTheCancellation) {
  BridgeFixture f;
  HoldingRunner prompts;
  f.deps.runPrompt = prompts.runner();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread signal([&, cancel = cancel] {
    while (prompts.running == 0) std::this_thread::sleep_for(1ms);
    // A fifth of the grace puts the signal well inside it: late enough for the few input lines to
    // be read, early enough that the grace has not run out.
    std::this_thread::sleep_for(kPromptShutdownGrace / 5);  // the end of input has been read by now
    cancel();
  });
  auto result = f.Run(kInit + "\n" + kNew + "\n" + kSetModel + "\n" + kPrompt + "\n", ctx);
  signal.join();
  ASSERT_FALSE(result);
  // Without the signal the same input would end in success, as in
  // EndOfInputGivesARunningPromptItsGraceThenAbortsIt. The cancellation must win over the end of
  // input seen first.
  EXPECT_TRUE(result.error().Is(ErrorCode::kCanceled)) << result.error().Message();
  EXPECT_EQ(f.record->closes, 1);
}

TEST(ACPBridge, OnePromptAtATimeAndCancelAbortsTheMatchingOne) {
  BridgeFixture f;
  HoldingRunner prompts;
  f.deps.runPrompt = prompts.runner();
  auto feed = std::make_shared<FeedReader>();
  f.options.Stdin = feed;
  std::thread host([&] {
    feed->Send(kInit + "\n" + kNew + "\n" + kSetModel + "\n" + kPrompt + "\n");
    while (prompts.running == 0) std::this_thread::sleep_for(1ms);
    feed->Send(request(71, "session/prompt", R"({"sessionId":"ravo-opencode-1","prompt":[{"type":"text","text":"again"}]})") + "\n");
    // Index 3 follows the answers to initialize, session/new and set_model. The running prompt has
    // written nothing so far, so the refusal is the next line.
    EXPECT_EQ(f.out->WaitLine(3), errorLine(71, -32600, "another prompt is already active"));
    // A cancel for another session leaves the prompt running.
    feed->Send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"ravo-opencode-9"}})" "\n");
    // Also serves as a marker: requests are handled in order, so once this is answered the cancel
    // sent before it has been dealt with and the check on running means something.
    feed->Send(request(72, "session/set_model", R"({"sessionId":"ravo-opencode-1","modelId":"gpt-5.4-mini"})") + "\n");
    EXPECT_EQ(f.out->WaitLine(4), R"({"jsonrpc":"2.0","id":72,"result":{}})");
    EXPECT_EQ(prompts.running, 1);
    feed->Send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"ravo-opencode-1"}})" "\n");
    EXPECT_EQ(f.out->WaitLine(5), R"({"jsonrpc":"2.0","id":70,"result":{"stopReason":"cancelled"}})");
    // The next prompt runs with the newly chosen model.
    feed->Send(R"({"jsonrpc":"2.0","id":73,"method":"session/prompt","params":{"sessionId":"ravo-opencode-1","prompt":[{"type":"text","text":"hi"}]}})" "\n");
    while (prompts.running == 0) std::this_thread::sleep_for(1ms);
    // A cancel without params names no session and is taken to mean the active prompt.
    feed->Send(R"({"jsonrpc":"2.0","method":"session/cancel"})" "\n");
    EXPECT_EQ(f.out->WaitLine(6), R"({"jsonrpc":"2.0","id":73,"result":{"stopReason":"cancelled"}})");
    feed->Close();
  });
  ASSERT_TRUE(RunOpenCodeAgent(Context::Background(), testConfig(), f.options, f.deps));
  host.join();
  // The model is fixed when a prompt starts. The change made during the first turn shows up only
  // in the second entry.
  EXPECT_EQ(prompts.seen, (std::vector<std::string>{"session/prompt ses_fake1 gpt-5.5", "session/prompt ses_fake1 gpt-5.4-mini"}));
  // Two aborts for three cancels: the one for ravo-opencode-9 must not reach OpenCode.
  EXPECT_EQ(f.Requests("POST", "/session/"),
            (std::vector<std::string>{"/session/ses_fake1/abort", "/session/ses_fake1/abort"}));
}

TEST(ACPBridge, EndOfInputGivesARunningPromptItsGraceThenAbortsIt) {
  BridgeFixture f;
  HoldingRunner prompts;
  f.deps.runPrompt = prompts.runner();
  auto start = Clock::now();
  ASSERT_TRUE(f.Run(kInit + "\n" + kNew + "\n" + kSetModel + "\n" + kPrompt + "\n"));
  // Only a lower bound. The measured time also includes start-up and the abort, so an upper limit
  // would depend on the machine's load.
  EXPECT_GE(Clock::now() - start, kPromptShutdownGrace);
  // The aborted prompt still gets its answer written before the run returns.
  EXPECT_EQ(f.out->Lines().back(), R"({"jsonrpc":"2.0","id":70,"result":{"stopReason":"cancelled"}})");
  EXPECT_EQ(f.Requests("POST", "/session/"), std::vector<std::string>{"/session/ses_fake1/abort"});
}

TEST(ACPBridge, APromptThatOutlivesItsAbortGetsTheServerStopped) {
  BridgeFixture f;
  HoldingRunner prompts;
  // The runner now ignores its cancelled context, which leaves stopping the server as the bridge's
  // last means.
  prompts.ignoreCancel = true;
  f.deps.runPrompt = prompts.runner();
  // Shortens the wait for the turn after the abort, so the forced stop comes quickly once the
  // grace has passed.
  f.options.AbortTimeout = 50ms;
  std::atomic<int> closesWhileRunning{-1};
  std::thread releaser([&] {
    // The prompt ends only once the server has been stopped under it.
    while (f.record->closes == 0) std::this_thread::sleep_for(1ms);
    closesWhileRunning = f.record->closes.load();
    // Set only after a Close has been seen. If the bridge waited for the prompt before stopping
    // the server, neither side could go on.
    prompts.release = true;
  });
  ASSERT_TRUE(f.Run(kInit + "\n" + kNew + "\n" + kSetModel + "\n" + kPrompt + "\n"));
  releaser.join();
  EXPECT_EQ(closesWhileRunning, 1);
  // The early stop and the regular end of the run together must close the server once, not twice.
  EXPECT_EQ(f.record->closes, 1);
}

TEST(ACPBridge, AFailedAbortStopsTheServerAndEndsTheRun) {
  BridgeFixture f;
  // The request itself succeeds with status 200, so the bridge has to look at the body to notice
  // the refusal.
  f.abortAnswer = "false";
  HoldingRunner prompts;
  f.deps.runPrompt = prompts.runner();
  auto feed = std::make_shared<FeedReader>();
  f.options.Stdin = feed;
  feed->Send(kInit + "\n" + kNew + "\n" + kSetModel + "\n" + kPrompt + "\n");
  std::thread host([&] {
    while (prompts.running == 0) std::this_thread::sleep_for(1ms);
    // Empty params cancel the active prompt, as missing ones do. The input stays open afterwards,
    // so only the failed abort can end the run.
    feed->Send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{}})" "\n");
  });
  auto result = RunOpenCodeAgent(Context::Background(), testConfig(), f.options, f.deps);
  host.join();
  ASSERT_FALSE(result);
  // A cancel that OpenCode refuses is an error of the whole run, because the turn might still be
  // going on there.
  EXPECT_EQ(result.error().Message(), "run ACP bridge: opencode abort returned false");
  EXPECT_EQ(f.record->closes, 1);
}

// Process signals reach OpenCode's tools only through OpenCode: the turn is
// aborted there first, as session/cancel does, and only then is the server
// stopped.
TEST(ACPBridge, ASignalAbortsTheRunningTurnInOpenCodeBeforeTheServerStops) {
  BridgeFixture f;
  HoldingRunner prompts;
  f.deps.runPrompt = prompts.runner();
  auto feed = std::make_shared<FeedReader>();
  f.options.Stdin = feed;
  feed->Send(kInit + "\n" + kNew + "\n" + kSetModel + "\n" + kPrompt + "\n");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread signal([&, cancel = cancel] {
    while (prompts.running == 0) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto result = RunOpenCodeAgent(ctx, testConfig(), f.options, f.deps);
  signal.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorCode::kCanceled)) << result.error().Message();
  EXPECT_EQ(f.Requests("POST", "/session/"), std::vector<std::string>{"/session/ses_fake1/abort"});
  // Zero says two things: an abort did arrive, since the initial value is -1, and the server had
  // not been stopped by then.
  EXPECT_EQ(f.closesAtAbort, 0);
  EXPECT_EQ(f.record->closes, 1);
  // Even an interrupted run lets the prompt write its result before it returns.
  EXPECT_EQ(f.out->Lines().back(), R"({"jsonrpc":"2.0","id":70,"result":{"stopReason":"cancelled"}})");
}

// A platform that does not answer must not keep the host waiting for
// `initialize`: registration runs beside the bridge, and only a prompt
// waits for it.
TEST(ACPBridge, InitializeIsAnsweredWhileRecoveryRegistersAndAPromptWaitsForIt) {
  BridgeFixture f;
  HoldingRunner prompts;
  f.deps.runPrompt = prompts.runner();
  std::atomic<bool> registering{false};
  std::atomic<bool> platformAnswers{false};
  // Plays a platform that stays silent until the test allows an answer. It also gives up when its
  // context ends, so a failing test does not hang on it.
  f.deps.registerBillingRecovery =
      [&](const Context& ctx, const RuntimeConfig&) -> Result<std::shared_ptr<activeRecoveryContext>> {
    registering = true;
    while (!platformAnswers && !ctx.Done()) ctx.WaitFor(1ms);
    auto registered = std::make_shared<activeRecoveryContext>();
    registered->OperationID = "op-registered";
    return registered;
  };
  auto feed = std::make_shared<FeedReader>();
  f.options.Stdin = feed;
  std::thread host([&] {
    feed->Send(kInit + "\n" + kNew + "\n" + kSetModel + "\n");
    EXPECT_EQ(f.out->WaitLine(0), kInitResult);
    EXPECT_EQ(f.out->WaitLine(2), R"({"jsonrpc":"2.0","id":3,"result":{}})");
    // Registration runs on its own thread, which a loaded machine may start
    // after these answers; it cannot finish before platformAnswers is set.
    for (int i = 0; i < 5000 && !registering; ++i) std::this_thread::sleep_for(1ms);
    // Checked before the prompt is sent, so the prompt is known to meet a registration that is
    // still under way.
    EXPECT_TRUE(registering);
    feed->Send(kPrompt + "\n");
    // Gives a prompt that wrongly does not wait time to show itself. A slow machine can make this
    // check miss a fault, but cannot make correct code fail.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(prompts.running, 0) << "the prompt ran before registration was over";
    platformAnswers = true;
    while (prompts.running == 0) std::this_thread::sleep_for(1ms);
    feed->Send(R"({"jsonrpc":"2.0","method":"session/cancel"})" "\n");
    EXPECT_EQ(f.out->WaitLine(3), R"({"jsonrpc":"2.0","id":70,"result":{"stopReason":"cancelled"}})");
    feed->Close();
  });
  ASSERT_TRUE(RunOpenCodeAgent(Context::Background(), testConfig(), f.options, f.deps));
  host.join();
  // Recorded by the runner as the turn began, so the prompt not only waited but found the
  // registered recovery in the runtime.
  EXPECT_EQ(prompts.recoveryOperation, "op-registered");
  EXPECT_EQ(f.err.str(), "");
}

// The run does not wait for a registration the platform never answers.
TEST(ACPBridge, EndOfInputCutsAHangingRegistrationShortWithoutAWarning) {
  BridgeFixture f;
  std::atomic<bool> registering{false};
  f.deps.registerBillingRecovery =
      [&](const Context& ctx, const RuntimeConfig&) -> Result<std::shared_ptr<activeRecoveryContext>> {
    registering = true;
    while (!ctx.Done()) ctx.WaitFor(1ms);
    // The cancellation is wrapped the way a real failed call would be. Leaving out the warning
    // therefore requires recognizing it beneath the added text.
    return Unexpected(Error::Wrap("create billing recovery", *ctx.Err()));
  };
  auto feed = std::make_shared<FeedReader>();
  f.options.Stdin = feed;
  feed->Send(kInit + "\n");
  std::thread host([&] {
    // Waits for both the answer and the start of the registration, so the input ends while the
    // registration is certain to be hanging.
    f.out->WaitLine(0);
    while (!registering) std::this_thread::sleep_for(1ms);
    feed->Close();
  });
  ASSERT_TRUE(RunOpenCodeAgent(Context::Background(), testConfig(), f.options, f.deps));
  host.join();
  EXPECT_EQ(f.out->Lines(), std::vector<std::string>{kInitResult});
  // A registration cut short by the run's own end is not a failure worth telling the user about,
  // unlike the HTTP 500 in the start-up test.
  EXPECT_EQ(f.err.str(), "");
}

// Standard output of a host that stops reading: once blocked, a write
// waits until the test lets it go.
class StalledSink : public LineSink {
 public:
  // Records the line only after any stall is over, so lines_ never contains a write that is still
  // blocked. The final byte, the newline, is cut off before storing.
  Status Write(std::string_view line) override {
    std::unique_lock lock(mu_);
    if (stalled_) {
      // Counted and announced before the wait begins, so WaitStalledWrite can return while this
      // write is blocked. The count is never lowered, so it means that some write has blocked at
      // least once.
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !stalled_; });
    }
    lines_.emplace_back(line.substr(0, line.size() - 1));
    changed_.notify_all();
    return {};
  }
  // Affects writes that begin afterwards. Lines recorded before stay as they are.
  void Stall() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  // May be called more than once; a second call changes nothing. RunBounded relies on that when it
  // lets the output go before the test does.
  void Release() {
    std::lock_guard lock(mu_);
    stalled_ = false;
    changed_.notify_all();
  }
  // Has no time limit, so the number asked for must be one the bridge will certainly reach.
  void WaitLines(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return lines_.size() >= n; });
  }
  void WaitStalledWrite() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  // Shared by blocked writes, WaitLines and WaitStalledWrite, each with its own condition. That is
  // why notify_all is used: notify_one might wake only a waiter whose condition is still false.
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool stalled_ = false;
  int waiting_ = 0;
};

// Runs the bridge on a thread of its own; a run that does not end in time
// is reported, and the stalled output let go so that it can end.
Status RunBounded(BridgeFixture& f, const Context& ctx, StalledSink& sink, bool& endedInTime) {
  // The promise carries the status out of the thread and, unlike a bare join, allows a wait with a
  // time limit.
  std::promise<Status> done;
  auto result = done.get_future();
  std::thread run([&] { done.set_value(RunOpenCodeAgent(ctx, testConfig(), f.options, f.deps)); });
  // Far above the time-outs the test sets, so reaching it means the run is stuck and not merely
  // slow.
  endedInTime = result.wait_for(10s) == std::future_status::ready;
  if (!endedInTime) sink.Release();
  // The thread uses references to the caller's objects and must be over before this returns. After
  // the release above, a run held up only by the output can finish.
  run.join();
  return result.get();
}

// A host that stops reading mid-turn blocks the write in progress; the end
// of its input or a signal must still end the run, in order and within the
// shutdown time-out, with the server stopped.
TEST(ACPBridge, AHostThatStopsReadingCannotKeepTheRunFromEnding) {
  // The write that blocks is the bridge's own answer, or the prompt's
  // notification while the bridge itself is free to end.
  for (const bool byPrompt : {false, true})
    for (const bool bySignal : {false, true}) {
      // Names the combination in every failure message, since the four share the same checks.
      SCOPED_TRACE(std::string(bySignal ? "signal" : "end of input") + (byPrompt ? ", prompt's write" : ", bridge's write"));
      BridgeFixture f;
      HoldingRunner prompts;
      f.deps.runPrompt = prompts.runner();
      if (byPrompt)
        f.deps.runPrompt = [&prompts](acpRuntime& runtime, const acpPromptRequest& request) {
          const Json update = {{"sessionId", "ravo-opencode-1"}, {"update", {{"sessionUpdate", "agent_message_chunk"}}}};
          // Blocks inside the sink while the output is stalled, so the holding runner on the next
          // line is reached only when this write returns.
          static_cast<void>(runtime.writer->writeNotification("session/update", &update));
          prompts.runner()(runtime, request);
        };
      auto sink = std::make_shared<StalledSink>();
      f.options.Stdout = sink;
      // As by default, the abort is given up on well before the output is.
      f.options.ShutdownTimeout = 600ms;
      // Must stay well below the 600 ms for the whole shutdown. Otherwise waiting for the abort
      // could use up the time meant for giving up on the output.
      f.options.AbortTimeout = 100ms;
      auto feed = std::make_shared<FeedReader>();
      f.options.Stdin = feed;
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      std::thread host([&, cancel = cancel] {
        feed->Send(kInit + "\n" + kNew + "\n" + kSetModel + "\n");
        // The answers of the set-up must be out first, because stalling earlier would block
        // session/new or set_model instead of the write under test.
        sink->WaitLines(3);
        sink->Stall();
        // In the bridge's own case the extra initialize provides the answer that blocks. In the
        // prompt's case the notification does, and no further request is sent.
        feed->Send(kPrompt + "\n" + (byPrompt ? "" : request(80, "initialize", "{}") + "\n"));
        // The end is triggered only once a write is known to be blocked. Otherwise the run could
        // finish without ever meeting the stalled output.
        sink->WaitStalledWrite();
        if (bySignal)
          cancel();
        else
          feed->Close();
      });
      bool endedInTime = false;
      auto result = RunBounded(f, ctx, *sink, endedInTime);
      host.join();
      EXPECT_TRUE(endedInTime);
      if (bySignal) {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().Is(ErrorCode::kCanceled)) << result.error().Message();
        // The interruption must be reported as such, not as the output failure that happened
        // alongside it.
        EXPECT_EQ(result.error().Message().find("run ACP bridge"), std::string::npos) << result.error().Message();
      }
      // The blocked output must not keep the abort from being sent, since that goes over HTTP and
      // does not need the host.
      EXPECT_EQ(f.Requests("POST", "/session/"), std::vector<std::string>{"/session/ses_fake1/abort"});
      EXPECT_EQ(f.record->closes, 1);
      // A write can still be held in the sink at this point, and this lets its thread go on.
      sink->Release();
    }
}

// A host that closes our output but keeps its input open can no longer
// hear us: the first failed write ends the run.
TEST(ACPBridge, AClosedOutputEndsTheRunThoughTheInputStaysOpen) {
  BridgeFixture f;
  auto feed = std::make_shared<FeedReader>();
  f.options.Stdin = feed;
  std::atomic<bool> streaming{false};
  f.deps.runPrompt = [&](acpRuntime& runtime, const acpPromptRequest& request) {
    // Set before the first write, so the host thread breaks the output only when the turn is under
    // way.
    streaming = true;
    Json update = Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "x"}}}};
    while (!request.ctx.Done()) {
      // The failure is ignored here on purpose. The loop ends only through its context, so the run
      // must notice the broken output itself and cancel the turn.
      static_cast<void>(runtime.writer->writeNotification("session/update", &update));
      std::this_thread::sleep_for(1ms);
    }
    // Writes no result, as nobody could read it, but the turn must still be marked finished for
    // the run to end.
    runtime.finishPrompt(request.started);
  };
  feed->Send(kInit + "\n" + kNew + "\n" + kSetModel + "\n" + kPrompt + "\n");
  std::thread host([&] {
    while (!streaming) std::this_thread::sleep_for(1ms);
    f.out->FailWrites();
  });
  std::promise<Status> done;
  auto result = done.get_future();
  std::thread run([&] { done.set_value(RunOpenCodeAgent(Context::Background(), testConfig(), f.options, f.deps)); });
  const bool ended = result.wait_for(10s) == std::future_status::ready;
  // Only a way out for the failing case: closing the input lets the run end so that the join
  // returns. The outcome has been fixed in ended before this.
  if (!ended) feed->Close();
  run.join();
  host.join();
  EXPECT_TRUE(ended);
  Status status = result.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "run ACP bridge: write ACP notification: broken pipe");
  // Losing the output is handled like a signal or the end of input: the turn is aborted in
  // OpenCode as well.
  EXPECT_EQ(f.Requests("POST", "/session/"), std::vector<std::string>{"/session/ses_fake1/abort"});
  EXPECT_EQ(f.record->closes, 1);
}

// The same host when no write is under way: the output itself tells that
// nobody reads it any more.
TEST(ACPBridge, AClosedOutputEndsAnIdleRun) {
  BridgeFixture f;
  int fds[2];
  // A real pipe is needed because the test depends on the system reporting that the reading end
  // has gone, which an in-memory sink cannot do.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  f.options.Stdout = std::make_shared<FdLineSink>(fds[1], "pipe");
  auto feed = std::make_shared<FeedReader>();
  f.options.Stdin = feed;
  feed->Send(kInit + "\n");
  std::thread host([&] {
    char buf[4096];
    std::string got;
    // A read from a pipe may return part of a line, so the pieces are gathered until the newline.
    // End of file or an error leaves the loop, and the comparison below then fails.
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    // The answer has been read in full before the reading end is closed, so the bridge has no
    // write outstanding when it loses its reader.
    EXPECT_EQ(got, kInitResult + "\n");
    ::close(fds[0]);
  });
  std::promise<Status> done;
  auto result = done.get_future();
  std::thread run([&] { done.set_value(RunOpenCodeAgent(Context::Background(), testConfig(), f.options, f.deps)); });
  const bool ended = result.wait_for(10s) == std::future_status::ready;
  // As above, this only frees a run that did not notice the closed pipe.
  if (!ended) feed->Close();
  run.join();
  host.join();
  ::close(fds[1]);
  EXPECT_TRUE(ended);
  // Nothing the host asked for was lost: it has left, as at the end of input.
  Status status = result.get();
  // Success, in contrast to the failed writes in the tests before, where an answer or a
  // notification was lost.
  EXPECT_TRUE(status) << status.error().Message();
}

}  // namespace
}  // namespace ravo::agent
