// The real OpenCode program, started as the runtime starts it, against an
// in-process Ridu gateway: readiness, a prompt through the client, the event
// stream to idle, usage through `opencode export`, and a clean stop.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/env.h"
#include "core/files.h"
#include "core/http_transport.h"
#include "core/json.h"
#include "opencode/opencode_event_source.h"
#include "opencode/opencode_server.h"
#include "support/error_matchers.h"
#include "support/fake_opencode_program.h"
#include "support/fake_server.h"
#include "support/test_env.h"

namespace ravo::opencode {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::IsOk;
namespace fs = std::filesystem;

constexpr const char* kReply = "Hello from the loopback gateway.";

// The gateway: the catalog, and every chat completion streamed as one text
// delta with usage on the finishing chunk.
class FakeRidu {
 public:
  FakeRidu() {
    server_.Reply("GET", "/v1/models", 200,
                  R"({"object":"list","data":[)"
                  R"({"id":"gpt-5.4-mini","architecture":{"input_modalities":["text"],"output_modalities":["text"]},)"
                  R"("metadata":{"context_budget":400000,"output_budget":128000}},)"
                  R"({"id":"opencode-auxiliary","internal":true,"metadata":{"context_budget":128000,"output_budget":16000}}]})");
    // Ignores the prompt and gives the same answer each time, so the text and token counts
    // asserted below are known beforehand.
    server_.server().Post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
      // Parsing with exceptions off turns a malformed body into a discarded value, which is not an
      // object and leaves the model name empty.
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      std::string model = body.is_object() ? body.value("model", "") : "";
      // Builds one server-sent event; the blank line at its end is what closes the event for the
      // reader. Usage is left out unless given, so it appears on the finishing chunk alone.
      auto chunk = [&](nlohmann::json delta, nlohmann::json finish, nlohmann::json usage = nullptr) {
        nlohmann::json c = {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}, {"created", 1767225600},
                            {"model", model},
                            {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
        if (!usage.is_null()) c["usage"] = usage;
        return "data: " + c.dump() + "\n\n";
      };
      // Role first, then the text, then the stop reason with usage: 120 prompt and 8 completion
      // tokens, 128 in total. The export must return the same 120 and 8 at the end of the test.
      std::string stream = chunk({{"role", "assistant"}, {"content", ""}}, nullptr) +
                           chunk({{"content", kReply}}, nullptr) +
                           chunk(nlohmann::json::object(), "stop",
                                 {{"prompt_tokens", 120}, {"completion_tokens", 8}, {"total_tokens", 128}}) +
                           "data: [DONE]\n\n";
      res.set_content(stream, "text/event-stream");
    });
  }
  std::string url() const { return server_.url(); }

 private:
  testing::FakeServer server_;
};

TEST(RealOpenCodeServer, PromptToIdleThenUsageThenCleanStop) {
  auto exe = currentExecutablePath();
  ASSERT_THAT(exe, IsOk());
  std::string shipped = JoinPath(DirName(*exe), "libexec/opencode/opencode");
  struct stat st;
  // The program is looked up beside the test executable. A checkout without it skips the test
  // instead of failing.
  if (::stat(shipped.c_str(), &st) != 0)
    GTEST_SKIP() << shipped << " is missing: run scripts/setup.sh asan to link the OpenCode program";

  testing::StateDir state;
  testing::TempDir tmp, work;
  testing::ScopedEnv env({{"TMPDIR", tmp.path().c_str()}});
  FakeRidu ridu;
  agent::RuntimeConfig config;
  config.RiduURL = ridu.url();
  config.RuntimeKey = "rk-real-test";
  agent::OpenCodeRuntimeOptions options;
  std::ostringstream diagnostics;
  options.Stderr = &diagnostics;
  options.ReadinessTimeout = 60s;
  privateOpenCodeServerDeps deps;
  // No `RAVO_OPENCODE_BIN` is passed, so the server has to find the shipped program by itself; the
  // check of `binary()` confirms it.
  deps.parentEnv = std::vector<std::string>{"PATH=" + Getenv("PATH")};

  // One limit for the whole run. It also bounds the event loop below, which has no timeout of its
  // own.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 120s);
  CancelScope scope(cancel);
  auto started = startPrivateOpenCodeServer(ctx, work.path(), config, options, deps);
  ASSERT_THAT(started, IsOk()) << diagnostics.str();
  privateOpenCodeServer& server = **started;
  EXPECT_EQ(server.binary(), shipped);

  // Every route wants the password, the health route included.
  {
    CurlTransport http;
    auto anonymous = http.Do(ctx, {.url = server.baseURL() + "/global/health"});
    ASSERT_THAT(anonymous, IsOk());
    EXPECT_EQ(anonymous->status, 401);
  }

  openCodeClient client = server.client();
  auto session = client.createSession(ctx, work.path());
  ASSERT_THAT(session, IsOk());
  // Opened before the prompt is sent, because `promptAsync` does not wait for the reply and early
  // events could otherwise pass unseen.
  auto events = client.openEventSource(ctx, *session);
  ASSERT_THAT(events, IsOk());
  openCodePromptRequest prompt;
  prompt.parts.push_back({.type = "text", .text = "Say hello."});
  ASSERT_THAT(client.promptAsync(ctx, *session, prompt), IsOk());

  std::string streamed;
  // Leaves on this session's idle event, or through a failed assertion when reading or parsing
  // fails.
  for (bool idle = false; !idle;) {
    auto raw = (*events)->readEvent();
    ASSERT_THAT(raw, IsOk());
    auto event = ParseJSON(*raw);
    ASSERT_THAT(event, IsOk());
    const Json& props = (*event)["properties"];
    std::string type = (*event).value("type", "");
    if (type == "message.part.delta" && props.value("sessionID", "") == *session && props.value("field", "") == "text")
      streamed += props.value("delta", "");
    // An update carries the part's whole text, not an addition, so the longer string wins: with
    // "Hello from" collected, an update to "Hello" changes nothing. The message's role is not
    // looked at, so the prompt's text may be collected too, which the substring check tolerates.
    if (type == "message.part.updated" && props.contains("part") && props["part"].value("type", "") == "text" &&
        props["part"].value("sessionID", "") == *session)
      streamed = std::max(streamed, props["part"].value("text", ""), [](auto& a, auto& b) { return a.size() < b.size(); });
    idle = type == "session.idle" && props.value("sessionID", "") == *session;
  }
  (*events)->Close();
  EXPECT_THAT(streamed, HasSubstr(kReply));

  auto usage = server.exportSessionUsage(ctx, *session, {});
  ASSERT_THAT(usage, IsOk());
  ASSERT_TRUE(usage->has_value());
  EXPECT_FALSE((*usage)->messageID.empty());
  EXPECT_EQ((*usage)->usage.input, 120);
  EXPECT_EQ((*usage)->usage.output, 8);

  pid_t pid = server.pid();
  // Noted while the server runs, since its name cannot be found once the directory is gone. The
  // prefix check also catches an empty `home`, for which the final existence check would pass
  // without proving anything.
  std::string home;
  for (const auto& e : fs::directory_iterator(tmp.path())) home = e.path();
  EXPECT_THAT(home, HasSubstr("ravo-opencode-"));
  EXPECT_THAT(server.Close(), IsOk());
  EXPECT_THAT(testing::LiveGroupMembers(pid), IsEmpty());
  EXPECT_FALSE(fs::exists(home));
}

}  // namespace
}  // namespace ravo::opencode
