/*
 * Checks the JSON-lines log that an agent runtime logger writes: what a record holds, how secrets
 * are redacted, where long text is cut and what happens when no file can be written. Tests call
 * the logger's session and stream-failure methods, then read the file back through readRecords and
 * compare parsed records. A failure call also returns a summary and the path it wrote to, and an
 * empty path means nothing reached disk.
 */
#include "agent/runtime_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "support/test_env.h"

namespace ravo::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Parses line by line, so a record split or mixed with another would fail to parse. A file that
// can't be opened gives an empty vector.
std::vector<Json> readRecords(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line));
  return out;
}

// 1767225600 s is 2026-01-01T00:00:00Z. The extra 120 ms must print as ".12", with the trailing
// zero dropped.
std::chrono::system_clock::time_point fixedTime() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600) + std::chrono::milliseconds(120));
}

TEST(AgentRuntimeLog, RecordsSessionsAndFailuresAsRedactedJSONLines) {
  ravo::testing::ScopedEnv tz({{"TZ", "UTC"}});
  // Changing TZ in the environment isn't enough by itself: tzset makes the C library reload it
  // before local times are formatted.
  tzset();
  ravo::testing::StateDir state;
  agentRuntimeLogger logger = newDefaultAgentRuntimeLogger();
  ASSERT_EQ(logger.path(), state.path() + "/logs/agent-runtime.jsonl");
  // Keeps the default path just checked but swaps in the fixed clock, so whole records can be
  // compared.
  logger = agentRuntimeLogger(logger.path(), fixedTime);

  logger.logOpenCodeSessionCreated("acp-1", "ses_1", {"run-9", "host-s", "2"});
  // An empty run id drops the host session and attempt too, although both are given here.
  logger.logOpenCodeSessionCreated("acp-2", "ses_2", {"", "host-s", "2"});
  std::string raw = R"({"type":"session.error","properties":{"requestId":"req-7","error":{"headers":{"Authorization":"Bearer sk-leak"}}}})";
  Error err("opencode session error: Authorization: Bearer sk-leak");
  // The padded event type must come out trimmed as "session.error".
  eventStreamDiagnosticDetails diagnostic{" session.error ", raw};
  streamFailureLogResult logged =
      logger.logOpenCodeEventStreamFailure("acp-1", "ses_1", "event_stream", &err, raw, &diagnostic);
  EXPECT_EQ(logged.logPath, logger.path());
  EXPECT_THAT(logged.summary, Not(HasSubstr("sk-leak")));

  auto records = readRecords(logger.path());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], Json::parse(R"({"ts":"2026-01-01T00:00:00.12Z","level":"info","event":"opencode_session_created",
      "runtime":"opencode","acpSessionId":"acp-1","opencodeSessionId":"ses_1","mireloRunId":"run-9",
      "mireloSessionId":"host-s","mireloRunAttempt":"2"})"));
  EXPECT_EQ(records[1], Json::parse(R"({"ts":"2026-01-01T00:00:00.12Z","level":"info","event":"opencode_session_created",
      "runtime":"opencode","acpSessionId":"acp-2","opencodeSessionId":"ses_2"})"));
  const Json& failure = records[2];
  EXPECT_EQ(failure["level"], "error");
  EXPECT_EQ(failure["event"], "opencode_event_stream_failure");
  EXPECT_EQ(failure["phase"], "event_stream");
  EXPECT_EQ(failure["opencodeEventType"], "session.error");
  EXPECT_EQ(failure["requestId"], "req-7");
  EXPECT_EQ(failure["rawPayload"],
            R"({"type":"session.error","properties":{"requestId":"req-7","error":{"headers":{"Authorization":"<redacted>"}}}})");
  // When a raw payload is given, the error message is taken from it after redaction, not from err.
  EXPECT_EQ(failure["errorMessage"], failure["rawPayload"]);
  EXPECT_FALSE(failure.contains("payloadTruncated"));

  struct stat st {};
  ASSERT_EQ(::stat(logger.path().c_str(), &st), 0);
  // The mask strips the file-type bits and leaves the permissions: owner-only access for the file,
  // and likewise for its directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((state.path() + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AgentRuntimeLog, BoundsLargePayloadsAndMessages) {
  ravo::testing::TempDir dir;
  agentRuntimeLogger logger(dir / "logs/agent-runtime.jsonl");
  // The two texts use different letters, so the output shows which one a field came from.
  Error err(std::string(3000, 'e'));
  std::string raw(5000, 'p');
  streamFailureLogResult logged = logger.logOpenCodeEventStreamFailure("a", "o", "event_stream_start", &err, raw);
  // Three separate limits apply to the same 5000-byte payload: 512 for the summary, 4096 for
  // rawPayload and 1024 for errorMessage. The ellipsis is added on top of the limit.
  EXPECT_EQ(logged.summary, std::string(512, 'p') + "\u2026");
  auto records = readRecords(logger.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["rawPayload"], std::string(4096, 'p') + "\u2026");
  EXPECT_EQ(records[0]["payloadTruncated"], true);
  EXPECT_EQ(records[0]["errorMessage"], std::string(1024, 'p') + "\u2026");
  EXPECT_FALSE(records[0].contains("opencodeEventType"));

  // With an empty payload the message falls back to err, cut at the same 1024.
  logged = logger.logOpenCodeEventStreamFailure("a", "o", "event_stream", &err, "");
  EXPECT_EQ(readRecords(logger.path()).back()["errorMessage"], std::string(1024, 'e') + "\u2026");
}

TEST(AgentRuntimeLog, ReportsNoPathWhenNothingWasWritten) {
  agentRuntimeLogger none("");
  // The summary is still built and redacted when there is no file to write to.
  streamFailureLogResult logged = none.logOpenCodeEventStreamFailure("a", "o", "event_stream", nullptr, "cookie=c1");
  EXPECT_EQ(logged.logPath, "");
  EXPECT_EQ(logged.summary, "cookie=<redacted>");

  ravo::testing::TempDir dir;
  // The link's target doesn't exist. An open that followed the link would create it, so the
  // target's absence below proves the link was refused.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "agent-runtime.jsonl");
  agentRuntimeLogger planted(dir / "agent-runtime.jsonl");
  EXPECT_EQ(planted.logOpenCodeEventStreamFailure("a", "o", "event_stream", nullptr, "x").logPath, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(AgentRuntimeLog, ConcurrentWritersAppendWholeLines) {
  ravo::testing::TempDir dir;
  agentRuntimeLogger logger(dir / "agent-runtime.jsonl");
  std::vector<std::thread> threads;
  // 4 threads times 25 records gives the 100 lines expected. Records of over 3000 bytes make a
  // write done in pieces likely to show up as a broken line.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        (void)logger.logOpenCodeEventStreamFailure("a" + std::to_string(t), "o", "event_stream", nullptr,
                                                   std::string(3000, char('a' + t)));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(readRecords(logger.path()).size(), 100u);
}

}  // namespace
}  // namespace ravo::agent
