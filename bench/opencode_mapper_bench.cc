// Throughput and memory of turning OpenCode events into the host's ACP
// notifications, on the recorded turn (reasoning, a tool call, text) scaled
// to a long prompt. Each stage is one function over one event: the mapper,
// the lifecycle tracker, and the session/update lines encoded for the host.
//
//   build-bench/ravo_bench --benchmark_filter=OpenCodeMapper
//
// Two shapes: every repetition of the turn as new messages and parts (a long
// agentic prompt: the mapper remembers each part, by design), and the same
// turn replayed over and over (reconnect replays: nothing new to remember,
// so memory must stay flat). "maxrss_mb" is the process's peak.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/acp_stdio.h"
#include "agent/acp_tool_updates.h"
#include "core/text.h"
#include "opencode/opencode_event_mapper.h"
#include "opencode/opencode_lifecycle.h"

namespace {

using namespace ravo;
using namespace ravo::opencode;

std::vector<std::string> RecordedTurn() {
  std::ifstream in(std::string(RAVO_TEST_FIXTURES_DIR) + "/opencode-events/text-reasoning-tool.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  if (lines.empty()) std::abort();
  return lines;
}

std::string SessionOf(const std::vector<std::string>& lines) {
  const std::string key = R"("sessionID":")";
  size_t at = lines.front().find(key) + key.size();
  return lines.front().substr(at, lines.front().find('"', at) - at);
}

// Repetition `rep` of the turn with message, part and call ids of its own.
std::vector<std::string> Renamed(const std::vector<std::string>& turn, int rep) {
  std::vector<std::string> out;
  std::string tag = std::to_string(rep) + "r";
  for (const auto& line : turn) {
    std::string s = ReplaceAll(line, "\"msg_", "\"msg_" + tag);
    s = ReplaceAll(std::move(s), "\"prt_", "\"prt_" + tag);
    out.push_back(ReplaceAll(std::move(s), "\"call_", "\"call_" + tag));
  }
  return out;
}

// Stage 1: the event mapper.
openCodeMappedEvent MapStage(openCodeEventMapper& mapper, const std::string& line) {
  auto mapped = mapper.mapEvent(line);
  if (!mapped) std::abort();  // the recording maps cleanly
  return std::move(*mapped);
}

// Lines are encoded in full and then dropped, as a host that reads fast
// enough would cost nothing more.
class DiscardingSink : public agent::LineSink {
 public:
  Status Write(std::string_view line) override {
    bytes += line.size();
    return {};
  }
  size_t bytes = 0;
};

// The per-turn state of everything after the mapper.
struct Turn {
  explicit Turn(std::string sessionID) : mapper(std::move(sessionID)), writer(sink) {}
  openCodeEventMapper mapper;
  openCodeLifecycleTracker tracker;
  agent::acpToolUpdateSnapshots snapshots;
  DiscardingSink sink;
  agent::acpWriter writer;
};

// Stage 2: the lifecycle tracker, fed as the prompt loop feeds it.
std::vector<openCodeObservabilityRecord> TrackStage(openCodeLifecycleTracker& tracker,
                                                    const openCodeMappedEvent& mapped) {
  if (mapped.assistantSignal) tracker.observeAssistant(*mapped.assistantSignal);
  if (mapped.stepSignal) tracker.observeStep(*mapped.stepSignal);
  if (!mapped.Text.empty() || !mapped.Thought.empty() || mapped.Tool) tracker.noteModelOutput(mapped.MessageID);
  if (mapped.retryAttempt > 0) tracker.noteRetry(mapped.retryAttempt, mapped.retryMessage);
  std::vector<openCodeObservabilityRecord> records = tracker.takeQueued();
  records.insert(records.end(), mapped.observability.Records.begin(), mapped.observability.Records.end());
  return records;
}

// Stage 3: the session/update notifications the host receives.
void NotifyStage(Turn& turn, const openCodeMappedEvent& mapped, const std::vector<openCodeObservabilityRecord>& records) {
  static const std::string session = "ravo-opencode-1";
  for (const auto& record : records)
    if (!agent::writeObservabilityNotification(&turn.writer, session, record)) std::abort();
  if (mapped.Tool) {
    if (auto update = agent::nextACPToolUpdate(*mapped.Tool, turn.snapshots))
      if (!agent::writeToolUpdateNotification(turn.writer, session, *update)) std::abort();
    if (auto update = agent::nextACPToolLifecycleUpdate(*mapped.Tool, turn.snapshots))
      if (!agent::writeACPSessionUpdate(turn.writer, session, *update)) std::abort();
  }
  for (const auto& [kind, text] : {std::pair{"agent_message_chunk", &mapped.Text},
                                   std::pair{"agent_thought_chunk", &mapped.Thought}}) {
    if (text->empty()) continue;
    Json update = {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", *text}}}};
    if (!agent::writeACPSessionUpdate(turn.writer, session, update)) std::abort();
  }
}

// One event through every stage.
void Pipeline(Turn& turn, const std::string& line) {
  openCodeMappedEvent mapped = MapStage(turn.mapper, line);
  NotifyStage(turn, mapped, TrackStage(turn.tracker, mapped));
}

double MaxRSSMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

void RunTurns(benchmark::State& state, bool freshIDs) {
  static const std::vector<std::string> turn = RecordedTurn();
  const int64_t wanted = state.range(0);
  int64_t events = 0;
  for (auto _ : state) {
    Turn current(SessionOf(turn));
    std::vector<std::string> lines = turn;
    for (int64_t done = 0, rep = 0; done < wanted; ++rep) {
      if (freshIDs) {
        state.PauseTiming();
        lines = Renamed(turn, int(rep));
        state.ResumeTiming();
      }
      for (size_t i = 0; i < lines.size() && done < wanted; ++i, ++done) Pipeline(current, lines[i]);
    }
    events += wanted;
    benchmark::DoNotOptimize(current.sink.bytes);
  }
  state.SetItemsProcessed(events);
  state.counters["maxrss_mb"] = MaxRSSMiB();
}

void BM_OpenCodeMapperLongTurn(benchmark::State& state) { RunTurns(state, /*freshIDs=*/true); }
BENCHMARK(BM_OpenCodeMapperLongTurn)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpenCodeMapperReplayedTurn(benchmark::State& state) { RunTurns(state, /*freshIDs=*/false); }
BENCHMARK(BM_OpenCodeMapperReplayedTurn)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
