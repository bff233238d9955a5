/*
 * Runs the image, video and audio commands and the input-image upload path against scripted calls,
 * then compares exact JSON, call order, printed text and error messages. Command tests build a
 * FakeMedia, hand its connector to a run function, and read back the log and captured values that
 * its lambdas wrote. A FakeClock put into the test dependencies makes the polling waits finish
 * without real time passing. The upload tests use a fixture with real temporary files but an
 * in-memory record store and server. Scripts must be filled before the command runs, because an
 * empty task queue answers with a failure.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "client/api_error.h"
#include "core/text.h"
#include "commands/audio.h"
#include "commands/image.h"
#include "commands/media_tasks.h"
#include "commands/video.h"
#include "media/input_images.h"
#include "support/error_matchers.h"
#include "support/test_deps.h"

namespace ravo {
namespace {

using commands::mediaCalls;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FailsWith;
using testing::FailsWithText;
using testing::IsOk;

// Gives an asset that passes the readiness checks. The fake download derives its path from
// AssetID, so "a1" ends up as "/out/a1.webp"; a test that needs another state overwrites Status
// afterwards.
client::MediaAsset readyAsset(const std::string& id) {
  client::MediaAsset a;
  a.AssetID = id;
  a.Status = "ready";
  a.Kind = "image";
  a.MIMEType = "image/webp";
  a.URL = "https://store.example/" + id;
  return a;
}

// The media API, the state store and the downloads, scripted and recorded.
struct FakeMedia {
  // One shared list for the calls made through the fake, in order. Tests mostly compare it whole,
  // so an extra, missing or reordered call fails them.
  std::vector<std::string> log;
  // The prepared values hold the arguments of the latest prepareRecovery call; a second call
  // overwrites them.
  std::string preparedEndpoint;
  std::string preparedPayload;
  std::vector<std::string> preparedAssets;
  // Kept exactly as the command passed them, spaces included, so a test can tell whether paths
  // were trimmed on the way.
  std::vector<std::string> resolvedPaths;
  std::vector<std::string> sentPayloads;
  std::vector<std::string> sentKeys;
  // When set, a submission is still logged and its payload and key recorded, but no scripted task
  // is consumed.
  std::optional<Error> submitError;
  // The store's answer after a failed submission: true keeps the recovery record, false drops it.
  bool retain = false;
  // Counts connector runs. It is kept apart from the log so that zero shows a command was refused
  // before it connected.
  int connected = 0;
  std::deque<client::MediaImageTask> imageTasks;  // the submission's answer, then each fetch's
  std::deque<client::MediaVideoTask> videoTasks;
  std::deque<client::MediaAudioTask> audioTasks;
  client::MediaModelsResponse models;
  std::optional<Error> downloadError;
  // Runs inside downloadAsset before downloadError is looked at, which lets a test cancel the
  // context in the middle of a download. downloadVideo does not call it.
  std::function<void()> onDownload;

  // Answers with the front task and keeps the last one in place, so the final state repeats. A
  // script of queued, running answers queued, running, running and so on; an empty script is a
  // failure rather than a default task.
  template <class Task>
  static Result<Task> next(std::deque<Task>& tasks) {
    if (tasks.empty()) return Fail("no scripted task");
    Task t = tasks.front();
    if (tasks.size() > 1) tasks.pop_front();
    return t;
  }

  // Shared by the three submit calls. Submission and later fetches draw from the same queue, so
  // element one answers the submission and element two the first fetch. The payload and key are
  // recorded before the error check, so a failed submission can be inspected too.
  template <class Task>
  Result<Task> submitted(std::deque<Task>& tasks, const std::string& payload, const std::string& key) {
    log.push_back("submit");
    sentPayloads.push_back(payload);
    sentKeys.push_back(key);
    if (submitError) return Unexpected(*submitError);
    return next(tasks);
  }

  // The lambdas capture this, so the fake has to outlive the returned calls, and results from
  // several runs against one fake accumulate in the same members.
  mediaCalls Calls() {
    mediaCalls c;
    c.prepareRecovery = [this](const Context&, const std::string& endpoint, const Json& payload,
                               const std::vector<std::string>& assets) -> Result<media::RecoveryRecord> {
      log.push_back("prepare");
      preparedEndpoint = endpoint;
      preparedPayload = EncodeJSON(payload);
      preparedAssets = assets;
      // The fingerprint and key are fixed so tests can recognise them later: the key must come
      // back in sentKeys and the fingerprint in "delete sha256:fp".
      return media::RecoveryRecord{"sha256:fp", endpoint, "ravo_key", preparedPayload, assets, {}};
    };
    c.handleRecoveryResult = [this](const Context&, const std::string&, const Error&) -> Result<bool> {
      log.push_back(retain ? "retain" : "drop");
      return retain;
    };
    c.deleteRecovery = [this](const Context&, const std::string& fp) { log.push_back("delete " + fp); };
    c.listModels = [this](const Context&) -> Result<client::MediaModelsResponse> {
      log.push_back("models");
      return models;
    };
    c.resolveImageAssets = [this](const Context&, const std::vector<std::string>& paths) {
      log.push_back("resolve");
      resolvedPaths = paths;
      std::vector<std::string> ids;
      // The id embeds the raw path, so " b.png" becomes "asset- b.png" and leftover spaces show up
      // in the payload.
      for (const auto& p : paths) ids.push_back("asset-" + p);
      return Result<std::vector<std::string>>(ids);
    };
    c.submitImage = [this](const Context&, const std::string&, const std::string& payload, const std::string& key) {
      return submitted(imageTasks, payload, key);
    };
    c.getImageTask = [this](const Context&, const std::string&) {
      log.push_back("get");
      return next(imageTasks);
    };
    c.cancelImageTask = [this](const Context&, const std::string& id) -> Status {
      log.push_back("cancel " + id);
      return {};
    };
    // The video submission takes no endpoint argument, unlike the image and audio ones.
    c.submitVideo = [this](const Context&, const std::string& payload, const std::string& key) {
      return submitted(videoTasks, payload, key);
    };
    c.getVideoTask = [this](const Context&, const std::string&) {
      log.push_back("get");
      return next(videoTasks);
    };
    c.submitAudio = [this](const Context&, const std::string&, const std::string& payload, const std::string& key) {
      return submitted(audioTasks, payload, key);
    };
    c.getAudioTask = [this](const Context&, const std::string&) {
      log.push_back("get");
      return next(audioTasks);
    };
    c.downloadAsset = [this](const Context&, const client::MediaAsset& a) -> Result<std::string> {
      log.push_back("download " + a.AssetID);
      if (onDownload) onDownload();
      if (downloadError) return Unexpected(*downloadError);
      // The extension is fixed whatever the asset's kind, which is why an audio test expects
      // "/out/snd.webp".
      return "/out/" + a.AssetID + ".webp";
    };
    c.downloadVideo = [this](const Context&, const std::string& id) -> Result<std::string> {
      log.push_back("download " + id);
      if (downloadError) return Unexpected(*downloadError);
      return "/out/" + id + ".mp4";
    };
    return c;
  }

  // Each run of the returned function counts as one connection. It holds a pointer to this fake,
  // so it must not outlive it.
  commands::mediaConnector Connector() {
    return [this](const media::mediaOutputOptions&) -> Result<mediaCalls> {
      ++connected;
      return Calls();
    };
  }
};

// The id is "t1" for each status. Only "succeeded" carries a request id and an asset, so the other
// states give a command nothing to download.
client::MediaImageTask imageTask(const std::string& status) {
  client::MediaImageTask t;
  t.TaskID = "t1";
  t.Status = status;
  t.Model = "m";
  if (status == "succeeded") {
    t.RequestID = "r1";
    t.Assets = {readyAsset("a1")};
  }
  return t;
}

// A clock that only moves when the command sleeps.
struct FakeClock {
  // A fixed start, 50 times 365 days after the clock's epoch, keeps results independent of the
  // real time.
  std::chrono::system_clock::time_point now{std::chrono::hours(24 * 365 * 50)};
  // Holds completed sleeps only; a sleep refused because the context is done is not added.
  std::vector<std::chrono::nanoseconds> sleeps;
  void Install(commands::Dependencies& deps) {
    deps.Now = [this] { return now; };
    deps.Sleep = [this](const Context& ctx, std::chrono::nanoseconds d) {
      // A finished context returns false without moving the clock, which is how the command learns
      // that its wait was interrupted.
      if (ctx.Done()) return false;
      sleeps.push_back(d);
      // The cast is needed because system_clock may tick more coarsely than nanoseconds, and such
      // a conversion is not implicit.
      now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      return true;
    };
  }
};

// The spaces around the model and prompt are deliberate: each image test built on this also passes
// through trimming, and the expected text names "m" and "a cat" without them.
commands::imageCommandParams genParams() {
  commands::imageCommandParams p;
  p.model = " m ";
  p.prompt = " a cat ";
  return p;
}

// --- request bodies -------------------------------------------------------

TEST(MediaRequestBodies, ImageBodyKeepsDeclarationOrderAndOmitsEmptyMembers) {
  // The empty list, empty size, absent profile and empty quality must leave no member behind, not
  // an empty one.
  EXPECT_EQ(EncodeJSON(commands::imageRequestBody("m", "p", {}, "", std::nullopt, "")), R"({"model":"m","prompt":"p"})");
  EXPECT_EQ(EncodeJSON(commands::imageRequestBody("m", "p", {"a1", "a2"}, "1024x1024",
                                                  commands::imageOutputProfile{"16:9", "2k"}, "high")),
            R"({"model":"m","prompt":"p","images":["a1","a2"],"size":"1024x1024",)"
            R"("output":{"aspect_ratio":"16:9","resolution":"2k"},"quality":"high"})");
}

TEST(MediaRequestBodies, ImageCommandSendsTrimmedValuesAndImagesInOrder) {
  testing::TestDeps t;
  FakeMedia fake;
  // One queued task is enough, since without waiting the only answer needed is the submission's.
  fake.imageTasks = {imageTask("queued")};
  auto p = genParams();
  p.images = {" b.png", "a.png "};
  p.size = " 512x512 ";
  p.noWait = true;
  // The last argument chooses editing over generation. With true, input images are accepted and
  // the edits endpoint is used.
  ASSERT_THAT(commands::runImageCommand(Context::Background(), t.deps, fake.Connector(), p, true), IsOk());
  // Model, prompt and size are trimmed by the command, but image paths reach the resolver as
  // typed.
  EXPECT_THAT(fake.resolvedPaths, ElementsAre(" b.png", "a.png "));
  EXPECT_EQ(fake.preparedEndpoint, "/api/v1/media/images/edits");
  EXPECT_EQ(fake.preparedPayload,
            R"({"model":"m","prompt":"a cat","images":["asset- b.png","asset-a.png "],"size":"512x512"})");
  // The record lists the same asset ids as the payload, in the same order.
  EXPECT_THAT(fake.preparedAssets, ElementsAre("asset- b.png", "asset-a.png "));
  // The record's stored payload and key are what is sent.
  EXPECT_THAT(fake.sentPayloads, ElementsAre(fake.preparedPayload));
  EXPECT_THAT(fake.sentKeys, ElementsAre("ravo_key"));
}

// An unset flag is left out for wan-2.7 but written as false for kling-3; a set flag is sent as
// given for the models tried. The padded " wan-2.7 " case carries spaces to show that the model in
// the body is trimmed.
TEST(MediaRequestBodies, VideoGenerateAudioPerModel) {
  struct Case {
    std::string model;
    std::optional<bool> flag;
    std::string want;  // the generate_audio member, or "" when absent
  };
  for (const Case& c : std::vector<Case>{{"wan-2.7", std::nullopt, ""},
                                         {" wan-2.7 ", true, R"(,"generate_audio":true)"},
                                         {"wan-2.7", false, R"(,"generate_audio":false)"},
                                         {"kling-3", std::nullopt, R"(,"generate_audio":false)"},
                                         {"wan-2.7-pro", true, R"(,"generate_audio":true)"}}) {
    commands::videoCommandParams p;
    p.model = c.model;
    p.prompt = "p";
    p.generateAudio = c.flag;
    // The empty second argument means no input images, so the body has no images member and only
    // the audio member varies between cases.
    EXPECT_EQ(EncodeJSON(commands::videoRequestBody(p, {})),
              R"({"model":")" + Trim(c.model) + R"(","prompt":"p")" + c.want + "}")
        << c.model;
  }
}

TEST(MediaRequestBodies, VideoInputsGoFirstFrameLastFrameThenReferences) {
  testing::TestDeps t;
  FakeMedia fake;
  client::MediaVideoTask queued{"v1", "queued", std::nullopt, std::nullopt, std::nullopt};
  fake.videoTasks = {queued};
  commands::videoCommandParams p;
  p.model = "kling";
  p.prompt = " dusk ";
  // The inputs are set in a different order from the expected one, so the result cannot come from
  // assignment order.
  p.references = {"r1.png", "r2.png"};
  p.lastFrame = "last.png";
  p.firstFrame = "first.png";
  p.ratio = " 16:9 ";
  p.duration = 5;
  p.resolution = " 720p ";
  p.noWait = true;
  ASSERT_THAT(commands::runVideoGenerate(Context::Background(), t.deps, fake.Connector(), p), IsOk());
  EXPECT_THAT(fake.resolvedPaths, ElementsAre("first.png", "last.png", "r1.png", "r2.png"));
  // Ids and roles are matched by position after resolving: the first frame, then the last frame,
  // then the references. Getting that order wrong would give an image another image's role. The
  // audio member is false because this model has no flag set.
  EXPECT_EQ(fake.preparedPayload,
            R"({"model":"kling","prompt":"dusk","images":[{"asset_id":"asset-first.png","role":"first_frame"},)"
            R"({"asset_id":"asset-last.png","role":"last_frame"},{"asset_id":"asset-r1.png","role":"reference"},)"
            R"({"asset_id":"asset-r2.png","role":"reference"}],"ratio":"16:9","duration":5,"resolution":"720p",)"
            R"("generate_audio":false})");
  EXPECT_EQ(fake.preparedEndpoint, "/api/v1/media/videos/tasks");
  EXPECT_EQ(t.out.str(), "v1\nContinue: ravo video get v1 --wait\n");
}

TEST(MediaTaskOutput, AHostileTaskIdStaysOneWordOfTheContinueCommand) {
  testing::TestDeps t;
  FakeMedia fake;
  // The id mixes shell syntax with a terminal clear-screen sequence. The "\x1b" here is a real
  // escape byte, while the doubled backslash in the expected text stands for four visible
  // characters.
  client::MediaVideoTask queued{"v1; rm -rf ~\x1b[2J", "queued", std::nullopt, std::nullopt, std::nullopt};
  fake.videoTasks = {queued};
  commands::videoCommandParams p;
  p.model = "kling";
  p.prompt = "dusk";
  p.noWait = true;
  ASSERT_THAT(commands::runVideoGenerate(Context::Background(), t.deps, fake.Connector(), p), IsOk());
  // The id line shows the escape byte as text, and the continue line also puts single quotes
  // around the id so that a pasted command sees one argument. The plain id "v1" in the test above
  // stays unquoted.
  EXPECT_EQ(t.out.str(), "v1; rm -rf ~\\x1b[2J\nContinue: ravo video get 'v1; rm -rf ~\\x1b[2J' --wait\n");
}

TEST(MediaRequestBodies, AudioBodiesAreUntrimmedWithSortedKeys) {
  commands::audioCommandParams p;
  p.model = " tts-1 ";
  p.prompt = " hello ";
  p.voice = " alloy ";
  p.duration = 30;
  // Speech puts the prompt under "text" and does not send the duration, even though it is set
  // here.
  EXPECT_EQ(EncodeJSON(commands::audioRequestBody("speech", p)),
            R"({"model":" tts-1 ","parameters":{"text":" hello "},"voice":" alloy "})");
  // Music ignores the voice and sends milliseconds: a duration of 30 becomes 30 * 1000 = 30000.
  EXPECT_EQ(EncodeJSON(commands::audioRequestBody("music", p)),
            R"({"model":" tts-1 ","parameters":{"music_length_ms":30000,"prompt":" hello "}})");
  // Zero counts as no duration, so the length member disappears instead of being sent as 0.
  p.duration = 0;
  EXPECT_EQ(EncodeJSON(commands::audioRequestBody("music", p)), R"({"model":" tts-1 ","parameters":{"prompt":" hello "}})");
}

// --- checks before anything is sent ---------------------------------------

TEST(MediaCommandChecks, RefusedBeforeConnecting) {
  testing::TestDeps t;
  FakeMedia fake;
  auto p = genParams();
  p.noWait = true;
  p.output.output = "out.png";
  EXPECT_THAT(commands::runImageCommand(Context::Background(), t.deps, fake.Connector(), p, false),
              FailsWith("--no-wait cannot be combined with output path flags"));
  // Starting again from genParams clears the no-wait flag and output path, which would otherwise
  // trigger the previous refusal.
  p = genParams();
  p.images = {"a.png"};
  EXPECT_THAT(commands::runImageCommand(Context::Background(), t.deps, fake.Connector(), p, false),
              FailsWith("image generation does not accept input images"));
  // Seventeen is one above the limit of 16.
  p.images.assign(17, "a.png");
  EXPECT_THAT(commands::runImageCommand(Context::Background(), t.deps, fake.Connector(), p, true),
              FailsWith("image edit requires between 1 and 16 --image values"));
  // The 17 images are still set, so this also shows that the required-text check comes before the
  // image count check. A prompt of spaces counts as missing.
  p.prompt = "  ";
  EXPECT_THAT(commands::runImageCommand(Context::Background(), t.deps, fake.Connector(), p, true),
              FailsWith("--model and --prompt are required"));

  commands::videoCommandParams v;
  v.model = "m";
  v.prompt = "p";
  v.firstFrame = "f.png";
  v.lastFrame = "l.png";
  // Both frames count towards the limit: 1 + 1 + 4 = 6, one more than the 5 allowed.
  v.references.assign(4, "r.png");
  EXPECT_THAT(commands::runVideoGenerate(Context::Background(), t.deps, fake.Connector(), v),
              FailsWith("video generation accepts at most 5 input images"));

  commands::audioCommandParams a;
  a.model = "m";
  a.prompt = "p";
  // Only the voice is missing here. The music calls below leave it empty too and get past this
  // check.
  EXPECT_THAT(commands::runAudioCommand(Context::Background(), t.deps, fake.Connector(), "speech", a),
              FailsWith("model, prompt, and for speech voice are required"));
  a.duration = -1;
  EXPECT_THAT(commands::runAudioCommand(Context::Background(), t.deps, fake.Connector(), "music", a),
              FailsWith("duration must be positive"));
  // Its milliseconds must be a number: no wrapped, negative length is sent.
  a.duration = std::numeric_limits<int64_t>::max() / 1000 + 1;
  // The value is 9223372036854775 + 1. Times 1000 it gives 9223372036854776000, just above the
  // int64 maximum of 9223372036854775807, so this is the smallest duration that has to be refused.
  EXPECT_THAT(commands::runAudioCommand(Context::Background(), t.deps, fake.Connector(), "music", a),
              FailsWith("duration is too large"));
  EXPECT_EQ(fake.connected, 0);
}

// Model "four" is usable but has malformed entries mixed into its lists. Most of the others vary
// the image limit in one way each, so a test can tie a refusal to a single cause.
client::MediaModelsResponse capabilityModels() {
  client::MediaModelsResponse r;
  auto add = [&](const std::string& model, const std::string& kind, const char* caps) {
    r.Models.push_back({model, kind, Json::parse(caps)});
  };
  // The empty string and the number 7 are to be skipped among the qualities, as are the profile
  // with an empty resolution and the bare "x". That leaves low and high, and 1:1/1k and 16:9/2k
  // for generation.
  add("four", "image", R"({"max_input_images":4,"quality":{"values":["low","",7,"high"]},
      "profiles":{"generations":{"profiles":[{"aspect_ratio":"1:1","resolution":"1k"},{"aspect_ratio":"16:9","resolution":""},
      "x",{"aspect_ratio":"16:9","resolution":"2k"}]},"edits":{"profiles":[{"aspect_ratio":"4:3","resolution":"1k"}]}}})");
  add("fraction", "image", R"({"max_input_images":2.5})");
  add("many", "image", R"({"max_input_images":17})");
  add("text", "image", R"({"max_input_images":"4"})");
  // Written as 16.0 to show that a floating-point number is accepted when it is whole, unlike 2.5.
  add("whole", "image", R"({"max_input_images":16.0})");
  // Its limit is valid, so only the video kind can cause the refusal.
  add("clip", "video", R"({"max_input_images":16})");
  return r;
}

// A published limit has to be a whole JSON number no greater than 16. A bad limit is refused even
// for one image, and model names are matched with case, so "Four" is not "four".
TEST(MediaCapabilities, ReferenceImageLimit) {
  auto models = capabilityModels();
  struct Case {
    std::string model;
    size_t count;
    std::string error;  // "" for accepted
  };
  for (const Case& c : std::vector<Case>{
           {"four", 4, ""},
           {"four", 6, "model four accepts at most 4 input images"},
           {"whole", 16, ""},
           {"fraction", 1, "model fraction does not publish a valid reference-image limit"},
           {"many", 1, "model many does not publish a valid reference-image limit"},
           {"text", 1, "model text does not publish a valid reference-image limit"},
           {"clip", 1, "image model clip is unavailable"},
           {"Four", 1, "image model Four is unavailable"},
       }) {
    auto s = commands::validateImageReferenceCount(models, c.model, c.count);
    if (c.error.empty())
      EXPECT_THAT(s, IsOk()) << c.model;
    else
      EXPECT_THAT(s, FailsWith(c.error)) << c.model;
  }
}

TEST(MediaCapabilities, QualityAndOutputProfiles) {
  auto models = capabilityModels();
  EXPECT_THAT(commands::imageQualityValuesForModel(models, "four"), ElementsAre("low", "high"));
  EXPECT_THAT(commands::validateImageQuality(models, "four", "high"), IsOk());
  EXPECT_THAT(commands::validateImageQuality(models, "four", "ultra"),
              FailsWith("unsupported --quality \"ultra\" for model four; accepted values: low, high"));
  // A model without a quality list refuses the flag instead of passing the value through
  // unchecked.
  EXPECT_THAT(commands::validateImageQuality(models, "whole", "high"),
              FailsWith("model whole does not publish a quality capability; --quality is not supported for it"));

  // The false argument selects the generation profiles and true the edit profiles; the two lists
  // are separate.
  auto profile = commands::resolveImageOutputProfile(models, "four", false, "16:9", "2k");
  ASSERT_THAT(profile, IsOk());
  EXPECT_EQ(profile->resolution, "2k");
  // Both values exist somewhere for this model, but the pair 4:3/1k is published for edits only.
  // The message lists the usable generation pairs.
  EXPECT_THAT(commands::resolveImageOutputProfile(models, "four", false, "4:3", "1k"),
              FailsWith("unsupported --aspect-ratio \"4:3\" --resolution \"1k\" for model four; accepted "
                        "combinations: 1:1/1k, 16:9/2k"));
  // The same pair is accepted once the edit list is consulted.
  EXPECT_THAT(commands::resolveImageOutputProfile(models, "four", true, "4:3", "1k"), IsOk());
  EXPECT_THAT(commands::resolveImageOutputProfile(models, "whole", false, "1:1", "1k"),
              FailsWith("model whole does not publish output profiles; --aspect-ratio and --resolution are not "
                        "supported for it"));
}

TEST(MediaCapabilities, EditOverFiveImagesIsCheckedBeforeAnyUpload) {
  testing::TestDeps t;
  FakeMedia fake;
  fake.models = capabilityModels();
  commands::imageCommandParams p = genParams();
  p.model = "four";
  // Six is below the command's own maximum of 16, so the refusal has to come from the model's
  // published limit of 4.
  p.images.assign(6, "a.png");
  EXPECT_THAT(commands::runImageCommand(Context::Background(), t.deps, fake.Connector(), p, true),
              FailsWith("model four accepts at most 4 input images"));
  // Nothing but the model list was fetched: no record was prepared and no image resolved before
  // the refusal.
  EXPECT_THAT(fake.log, ElementsAre("models"));
}

TEST(MediaCapabilities, SlowModelNotice) {
  FakeMedia fake;
  auto add = [&](const std::string& model, const std::string& kind, const char* caps) {
    fake.models.Models.push_back({model, kind, Json::parse(caps)});
  };
  add("slow", "video", R"({"typical_latency_seconds":[45,120]})");
  // A later entry with the same name. If it replaced the first one, its short latency would
  // silence the notice and the check below would fail.
  add("slow", "image", R"({"typical_latency_seconds":[1,2]})");
  add("quick", "image", R"({"typical_latency_seconds":[5,59.9]})");
  // The values are long enough, but three numbers are not a range, so no notice is printed.
  add("three", "image", R"({"typical_latency_seconds":[60,90,120]})");
  mediaCalls calls = fake.Calls();
  std::ostringstream err;
  for (const char* model : {"slow", "quick", "three", "absent"})
    commands::warnSlowMediaModel(Context::Background(), calls, model, err);
  // The first entry of that name counts, whatever its kind.
  EXPECT_EQ(err.str(), "Model slow typically takes 45–120 seconds.\n");
}

// --- recovery record: kept or dropped -------------------------------------

TEST(MediaRecovery, FailedSubmissionKeepsOrDropsAsTheStoreDecides) {
  // The same failing submission runs under both answers of the store. Only the logged decision and
  // the hint on the error output may differ.
  for (bool retain : {true, false}) {
    testing::TestDeps t;
    FakeMedia fake;
    fake.retain = retain;
    // No task needs to be scripted, because the fake returns this error before it looks at the
    // queue.
    fake.submitError = client::MakeError(client::ParseAPIError(503, ""));
    EXPECT_THAT(commands::runImageCommand(Context::Background(), t.deps, fake.Connector(), genParams(), false),
                FailsWithText(HasSubstr("503")));
    // Image runs read the model list between preparing the record and submitting. The video run
    // below has no such step.
    EXPECT_THAT(fake.log, ElementsAre("prepare", "models", "submit", retain ? "retain" : "drop"));
    EXPECT_EQ(t.err.str(), retain ? std::string(commands::kMediaRequestMayBeRunning) + "\n" : "");
  }
  // Video and audio print no hint.
  testing::TestDeps t;
  FakeMedia fake;
  fake.retain = true;
  fake.submitError = Error("perform media request: connection reset", ErrorCode::kTransport);
  commands::videoCommandParams v;
  v.model = "m";
  v.prompt = "p";
  EXPECT_THAT(commands::runVideoGenerate(Context::Background(), t.deps, fake.Connector(), v),
              FailsWith("perform media request: connection reset"));
  // The store is still asked and still keeps the record, so only the printed hint differs from the
  // image case.
  EXPECT_THAT(fake.log, ElementsAre("prepare", "submit", "retain"));
  EXPECT_EQ(t.err.str(), "");
}

TEST(MediaRecovery, NoWaitDropsTheRecordOnceTheTaskIsPrinted) {
  testing::TestDeps t;
  FakeMedia fake;
  fake.imageTasks = {imageTask("queued")};
  auto p = genParams();
  p.noWait = true;
  // JSON output may be combined with not waiting, whereas an output path may not.
  p.output.asJSON = true;
  ASSERT_THAT(commands::runImageCommand(Context::Background(), t.deps, fake.Connector(), p, false), IsOk());
  // There is no "get": the record is dropped straight after the submission's task was reported,
  // since the printed id is enough to continue.
  EXPECT_THAT(fake.log, ElementsAre("prepare", "models", "submit", "delete sha256:fp"));
  EXPECT_THAT(t.out.str(), HasSubstr("\"task_id\":\"t1\""));
}

TEST(MediaRecovery, KeptWhileWaitingAndDroppedOnceTheResultIsSaved) {
  testing::TestDeps t;
  FakeClock clock;
  clock.Install(t.deps);
  FakeMedia fake;
  // Queued answers the submission, running the first fetch and succeeded the second, which
  // accounts for the two "get" entries.
  fake.imageTasks = {imageTask("queued"), imageTask("running"), imageTask("succeeded")};
  ASSERT_THAT(commands::runImageCommand(Context::Background(), t.deps, fake.Connector(), genParams(), false), IsOk());
  // The delete has to come after the download. Dropped earlier, the record would be gone if saving
  // the result were interrupted.
  EXPECT_THAT(fake.log, ElementsAre("prepare", "models", "submit", "get", "get", "download a1", "delete sha256:fp"));
  EXPECT_EQ(t.out.str(), "/out/a1.webp\n");
  // One sleep of five seconds comes before each fetch, so two fetches need two sleeps.
  EXPECT_THAT(clock.sleeps, ElementsAre(std::chrono::seconds(5), std::chrono::seconds(5)));
}

TEST(MediaRecovery, FailedTaskAndFailedDownloadAreEnds) {
  {
    testing::TestDeps t;
    FakeMedia fake;
    auto failed = imageTask("failed");
    // The spaces around the message are there to show that the reported reason is trimmed to
    // "nsfw".
    failed.Error = Json::parse(R"({"code":"provider_error","message":"  nsfw  "})");
    fake.imageTasks = {failed};
    EXPECT_THAT(commands::runImageCommand(Context::Background(), t.deps, fake.Connector(), genParams(), false),
                FailsWith("image task t1 failed: nsfw"));
    // A failed task is finished, so waiting again cannot help and its record is dropped although
    // the command returns an error.
    EXPECT_EQ(fake.log.back(), "delete sha256:fp");
  }
  {
    testing::TestDeps t;
    FakeMedia fake;
    // The submission already answers with a finished task, so there is no wait and no clock needs
    // installing.
    fake.imageTasks = {imageTask("succeeded")};
    fake.downloadError = Error("download media asset a1 failed: 404");
    EXPECT_THAT(commands::runImageCommand(Context::Background(), t.deps, fake.Connector(), genParams(), false),
                FailsWith("download media asset a1 failed: 404"));
    // A download error with a live context also ends the run and drops the record. The cancelled
    // download in the next test is the opposite case.
    EXPECT_THAT(fake.log, ElementsAre("prepare", "models", "submit", "download a1", "delete sha256:fp"));
  }
}

TEST(MediaRecovery, InterruptedWaitOrDownloadKeepsTheRecord) {
  {
    testing::TestDeps t;
    FakeClock clock;
    clock.Install(t.deps);
    FakeMedia fake;
    fake.imageTasks = {imageTask("running")};
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Cancelled before the run starts. The scripted calls ignore the context, so the submission
    // still succeeds and the first sleep is what stops the command.
    cancel();
    EXPECT_THAT(commands::runImageCommand(ctx, t.deps, fake.Connector(), genParams(), false),
                FailsWithText(HasSubstr("cancel")));
    EXPECT_THAT(fake.log, ElementsAre("prepare", "models", "submit"));
    // The id and the command to resume go to the error output, so the user can pick the task up
    // again.
    EXPECT_EQ(t.err.str(), "Task: t1\nContinue: ravo image get t1 --wait\n");
  }
  {
    testing::TestDeps t;
    FakeMedia fake;
    fake.imageTasks = {imageTask("succeeded")};
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Cancelling from inside the download means the context is already done when the error comes
    // back. That makes it an interruption, so no delete follows.
    fake.onDownload = cancel;
    fake.downloadError = Error::Canceled();
    EXPECT_FALSE(commands::runImageCommand(ctx, t.deps, fake.Connector(), genParams(), false).has_value());
    EXPECT_THAT(fake.log, ElementsAre("prepare", "models", "submit", "download a1"));
  }
}

TEST(MediaRecovery, VideoAndAudioKeepTheRecordUntilTheEnd) {
  testing::TestDeps t;
  FakeClock clock;
  clock.Install(t.deps);
  FakeMedia fake;
  // The empty braces are absent optional members. The first entry answers the submission and the
  // second the only fetch.
  fake.videoTasks = {{"v1", "queued", {}, {}, {}}, {"v1", "cancelled", {}, {}, {}}};
  commands::videoCommandParams v;
  v.model = "m";
  v.prompt = "p";
  v.output.asJSON = true;
  EXPECT_THAT(commands::runVideoGenerate(Context::Background(), t.deps, fake.Connector(), v),
              FailsWith("video task v1 ended with status cancelled"));
  EXPECT_THAT(fake.log, ElementsAre("prepare", "submit", "get", "delete sha256:fp"));
  // The final task is still printed as JSON when it did not succeed, alongside the returned error.
  EXPECT_THAT(t.out.str(), HasSubstr("\"status\":\"cancelled\""));

  testing::TestDeps ta;
  clock.Install(ta.deps);
  FakeMedia audio;
  client::MediaAudioTask done;
  done.TaskID = "s1";
  done.Status = "succeeded";
  done.Assets = {readyAsset("snd")};
  // Copied from the finished task and stripped of its assets, so both share one id. It must be
  // queued first, as the submission's answer.
  client::MediaAudioTask running = done;
  running.Status = "running";
  running.Assets.clear();
  audio.audioTasks = {running, done};
  commands::audioCommandParams a;
  a.model = "m";
  a.prompt = "p";
  ASSERT_THAT(commands::runAudioCommand(Context::Background(), ta.deps, audio.Connector(), "music", a), IsOk());
  EXPECT_THAT(audio.log, ElementsAre("prepare", "submit", "get", "download snd", "delete sha256:fp"));
  EXPECT_EQ(ta.out.str(), "/out/snd.webp\n");
}

// --- waiting --------------------------------------------------------------

TEST(MediaWait, GivesUpAfterFifteenMinutesOfTheInjectedClock) {
  testing::TestDeps t;
  FakeClock clock;
  clock.Install(t.deps);
  FakeMedia fake;
  // A single entry is enough for endless polling, because the fake repeats its last task.
  fake.imageTasks = {imageTask("running")};
  EXPECT_THAT(commands::runImageCommand(Context::Background(), t.deps, fake.Connector(), genParams(), false),
              FailsWith("image task t1 is still running after 15m0s"));
  EXPECT_EQ(t.err.str(), "Task: t1\nContinue: ravo image get t1 --wait\n");
  // Fifteen minutes is 900 seconds, and 900 / 5 = 180 sleeps. Only 179 fetches follow, because
  // after the last sleep the deadline has been reached and the command gives up without asking
  // again.
  EXPECT_EQ(clock.sleeps.size(), 180u);
  EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "get"), 179);
  EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "delete sha256:fp"), 0);  // kept for the re-run

  testing::TestDeps tv;
  // The clock is reused without a reset. The wait is measured from its own start, so this works,
  // but clock.sleeps keeps growing and the count of 180 has to be checked first.
  clock.Install(tv.deps);
  FakeMedia video;
  video.videoTasks = {{"v1", "running", {}, {}, {}}};
  // The padded id is trimmed, as both the error and the continue command show.
  EXPECT_THAT(commands::runVideoGet(Context::Background(), tv.deps, video.Connector(), " v1 ", true, {}),
              FailsWith("video task v1 is still running after 15m0s"));
  EXPECT_EQ(tv.err.str(), "Task: v1\nContinue: ravo video get v1 --wait\n");

  testing::TestDeps ta;
  clock.Install(ta.deps);
  FakeMedia audio;
  client::MediaAudioTask running;
  running.TaskID = "s1";
  running.Status = "queued";
  audio.audioTasks = {running};
  // Audio words its timeout differently: the resume command is part of the error and no duration
  // is named. A queued task is reported as running too.
  EXPECT_THAT(commands::runAudioGet(Context::Background(), ta.deps, audio.Connector(), "s1", true, {}),
              FailsWith("audio task s1 is still running; continue with ravo audio get s1 --wait"));
}

TEST(MediaWait, GetWithoutWaitPrintsTheTaskEvenWhenItFailed) {
  testing::TestDeps t;
  FakeMedia fake;
  fake.imageTasks = {imageTask("failed")};
  // Without waiting, a failed task is a successful lookup: it is printed with the continue line
  // and no error is returned.
  ASSERT_THAT(commands::runImageGet(Context::Background(), t.deps, fake.Connector(), " t1 ", false, {}), IsOk());
  EXPECT_EQ(t.out.str(), "t1\nContinue: ravo image get t1 --wait\n");
  EXPECT_THAT(commands::runImageGet(Context::Background(), t.deps, fake.Connector(), "  ", false, {}),
              FailsWith("task_id is required"));
  // A task that has already succeeded is downloaded even though waiting was not requested.
  fake.imageTasks = {imageTask("succeeded")};
  ASSERT_THAT(commands::runImageGet(Context::Background(), t.deps, fake.Connector(), "t1", false, {}), IsOk());
  // Two fetches for three calls: the blank id was refused before anything was sent.
  EXPECT_THAT(fake.log, ElementsAre("get", "get", "download a1"));
}

// --- the spinner ----------------------------------------------------------

TEST(MediaProgress, SilentUnlessTheErrorWriterIsATerminal) {
  testing::TestDeps t;
  EXPECT_FALSE(commands::errorWriterIsTerminal(t.deps));
  std::ostringstream err;
  bool ran = false;
  // With the terminal flag off, the work still runs and its error passes through unchanged; only
  // the drawing is skipped.
  EXPECT_THAT(commands::withImageProgress(err, false, "m",
                                          [&]() -> Status {
                                            ran = true;
                                            return Fail("wait failed");
                                          }),
              FailsWith("wait failed"));
  EXPECT_TRUE(ran);
  EXPECT_EQ(err.str(), "");
}

TEST(MediaProgress, DrawsOncePerSecondAndClearsTheLine) {
  std::ostringstream err;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The init-capture gives the lambda an ordinary reference, since not all compilers allow a
  // structured binding to be captured directly.
  Status s = commands::withImageProgress(err, true, "flux", [&, &ctx = ctx]() -> Status {
    // This waits in real time. After 1.7 seconds the one-second frame has been drawn and the
    // two-second one has not, so exactly one frame is expected, followed by the sequence that
    // clears the line.
    ctx.WaitFor(std::chrono::milliseconds(1700));
    return {};
  });
  EXPECT_THAT(s, IsOk());
  EXPECT_EQ(err.str(), "\r⠋ generating with flux (1s)\r\x1b[2K");
}

// --- input images ---------------------------------------------------------

struct InputImageFixture : ::testing::Test {
  // The process id keeps test processes that run at the same time out of each other's files.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ravo-input-" + std::to_string(getpid()));
  std::vector<std::string> log;
  std::map<std::string, std::string> recorded;  // digest -> asset id
  std::map<std::string, Result<client::MediaAsset>> server;  // asset id -> GET answer
  // The status commitUpload reports; changing it simulates an upload the server has not finished
  // with.
  std::string committedStatus = "ready";
  // Also the source of the upload ids: the first upload is "up1", the second "up2".
  int uploads = 0;
  std::ostringstream err;

  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The temporary stream is destroyed at the end of its statement, so the data is written and the
  // file closed before the path is returned.
  std::string File(const std::string& name, const std::string& data) {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // The lambdas share the fixture's maps, so a record saved by one Resolve is visible to the next.
  // Record lookups are not logged, so the expected logs do not mention them.
  media::imageAssetCalls Calls() {
    media::imageAssetCalls c;
    c.normalize = [this](const Context&, std::string_view data) -> Result<media::NormalizedImage> {
      log.push_back("normalize");
      // Only the bytes "IMG" decode, and they yield one fixed digest, so different files with that
      // content share a record.
      if (data != "IMG") return Fail("decode image: unknown format");
      media::NormalizedImage n;
      n.Data = "WEBP";
      n.Digest = "sha256:d1";
      n.OriginalBytes = 3;
      // The upload announces the size of the normalized bytes: "WEBP" is 4 long, hence "create 4
      // image/webp".
      n.CompressedBytes = 4;
      return n;
    };
    c.recordedAsset = [this](const Context&, const std::string& digest) -> Result<std::optional<media::AssetRecord>> {
      auto it = recorded.find(digest);
      if (it == recorded.end()) return std::optional<media::AssetRecord>();
      return std::optional<media::AssetRecord>(media::AssetRecord{it->second, {}});
    };
    c.saveAsset = [this](const Context&, const std::string& digest, const std::string& id) -> Status {
      log.push_back("save " + id);
      recorded[digest] = id;
      return {};
    };
    c.invalidateAsset = [this](const Context&, const std::string& id) -> Status {
      log.push_back("invalidate " + id);
      // The map is keyed by digest but invalidation names an asset id, so entries are searched by
      // value.
      std::erase_if(recorded, [&](const auto& kv) { return kv.second == id; });
      return {};
    };
    c.getAsset = [this](const Context&, const std::string& id) -> Result<client::MediaAsset> {
      log.push_back("get " + id);
      auto it = server.find(id);
      // An id the server map does not hold answers 404, which is how a test makes a recorded asset
      // vanish.
      if (it == server.end()) return Unexpected(client::MakeError(client::ParseAPIError(404, "")));
      return it->second;
    };
    c.createUpload = [this](const Context&, int64_t size, const std::string& mime) -> Result<client::MediaUploadResponse> {
      log.push_back(fmt::format("create {} {}", size, mime));
      ++uploads;
      return client::MediaUploadResponse{"up" + std::to_string(uploads), "http://store/put", 60};
    };
    c.putUpload = [this](const Context&, const std::string& url, const std::string& mime, const std::string& bytes) -> Status {
      log.push_back("put " + bytes);
      return {};
    };
    c.commitUpload = [this](const Context&, const std::string& id) -> Result<client::MediaAsset> {
      log.push_back("commit " + id);
      auto a = readyAsset(id);
      a.Status = committedStatus;
      // Storing the committed asset lets a later getAsset find it, which the reuse test depends
      // on.
      server[id] = a;
      return a;
    };
    return c;
  }

  Result<client::MediaAsset> Resolve(const std::string& path) {
    return media::resolveImageAsset(Context::Background(), Calls(), path, err);
  }
};

TEST_F(InputImageFixture, UploadsOnceAndReusesWhileReady) {
  std::string path = File("in.png", "IMG");
  // Here the surrounding spaces are trimmed, so the path opens the real file.
  auto first = Resolve("  " + path + " ");
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->AssetID, "up1");
  EXPECT_THAT(log, ElementsAre("normalize", "create 4 image/webp", "put WEBP", "commit up1", "save up1"));
  log.clear();
  ASSERT_THAT(Resolve(path), IsOk());
  // The file is normalized again because its digest is the key to the record. The server is then
  // asked whether the asset is still ready before it is reused.
  EXPECT_THAT(log, ElementsAre("normalize", "get up1"));
  EXPECT_EQ(uploads, 1);
  EXPECT_THAT(err.str(), HasSubstr(path + ": "));
  EXPECT_THAT(err.str(), HasSubstr(" → "));
}

TEST_F(InputImageFixture, ReuploadsAfterNotFoundOrNotReady) {
  std::string path = File("in.png", "IMG");
  // Recorded locally but absent from the server map, so the lookup gives a 404.
  recorded["sha256:d1"] = "gone";
  ASSERT_THAT(Resolve(path), IsOk());
  EXPECT_THAT(log, ElementsAre("normalize", "get gone", "invalidate gone", "create 4 image/webp", "put WEBP",
                               "commit up1", "save up1"));
  log.clear();
  auto pending = readyAsset("up1");
  pending.Status = "pending";
  // The asset now exists but is not ready, which must lead to the same invalidation and new upload
  // as a missing one.
  server["up1"] = pending;
  auto again = Resolve(path);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->AssetID, "up2");
  EXPECT_THAT(log, ElementsAre("normalize", "get up1", "invalidate up1", "create 4 image/webp", "put WEBP",
                               "commit up2", "save up2"));
}

TEST_F(InputImageFixture, ServerErrorOnARecordedAssetAbortsWithoutUpload) {
  std::string path = File("in.png", "IMG");
  recorded["sha256:d1"] = "a1";
  // Unlike a 404, a 500 does not say that the asset is gone, so the record must survive and no
  // second copy may be uploaded.
  server.emplace("a1", Unexpected(client::MakeError(client::ParseAPIError(500, R"({"error":"provider_error"})"))));
  EXPECT_FALSE(Resolve(path).has_value());
  EXPECT_THAT(log, ElementsAre("normalize", "get a1"));
  EXPECT_EQ(uploads, 0);
}

TEST_F(InputImageFixture, CommitNotReadyIsNeverRecorded) {
  std::string path = File("in.png", "IMG");
  committedStatus = "pending";
  EXPECT_THAT(Resolve(path), FailsWith("commit image " + path + " returned asset status \"pending\""));
  // Recording an asset that is not ready would have the next run look up an unusable id, so saving
  // has to wait for a ready status.
  EXPECT_TRUE(recorded.empty());
}

TEST_F(InputImageFixture, RefusesWhatIsNotARegularFileOfBoundedSize) {
  std::string fifo = (dir / "pipe.png").string();
  // Opening a pipe for reading can block until a writer appears, so the file type has to be
  // checked without a plain blocking open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sparse = (dir / "sparse.png").string();
  {
    int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extending an empty file sets its size without writing 100 MiB of data. One byte over the
    // limit is the smallest size to be refused.
    ASSERT_EQ(::ftruncate(fd, media::kMaxInputImageFileBytes + 1), 0);
    ::close(fd);
  }
  std::string exact = (dir / "exact.png").string();
  {
    int fd = ::open(exact.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(::ftruncate(fd, media::kMaxInputImageFileBytes), 0);
    ::close(fd);
  }
  std::string missing = (dir / "missing.png").string();
  std::string text = File("text.png", "hello");
  std::string link = (dir / "link.png").string();
  // The link points at a valid image, so a type check that looked at the link itself would wrongly
  // refuse it.
  std::filesystem::create_symlink(File("real.png", "IMG"), link);

  EXPECT_THAT(Resolve(" "), FailsWith("input image path is empty"));
  EXPECT_THAT(Resolve(missing), FailsWith("stat input image " + missing + ": stat " + missing +
                                          ": no such file or directory"));
  EXPECT_THAT(Resolve(dir.string()), FailsWith("input image " + dir.string() + " is not a regular file"));
  EXPECT_THAT(Resolve(fifo), FailsWith("input image " + fifo + " is not a regular file"));
  EXPECT_THAT(Resolve(sparse),
              FailsWith("input image " + sparse + " is larger than the 100 MiB local safety limit"));
  EXPECT_THAT(Resolve(text), FailsWith("normalize input image " + text + ": decode image: unknown format"));
  // Both checks must come before the link is resolved below, since that call does upload and may
  // print its size line.
  EXPECT_EQ(uploads, 0);
  EXPECT_EQ(err.str(), "");
  // Exactly 100 MiB is read (and then refused by the decoder).
  EXPECT_THAT(Resolve(exact), FailsWithText(HasSubstr("normalize input image")));
  EXPECT_THAT(Resolve(link), IsOk());
}

TEST_F(InputImageFixture, FirstFailureStopsTheList) {
  std::string good = File("good.png", "IMG");
  std::string bad = File("bad.png", "nope");
  // The error is the one for the bad file, passed on without a wrapper for the list.
  EXPECT_THAT(media::resolveImageAssets(Context::Background(), Calls(), {good, bad, good}, err),
              FailsWith("normalize input image " + bad + ": decode image: unknown format"));
  // The first image was uploaded before the failure and is not undone, although the call as a
  // whole returns no ids.
  EXPECT_EQ(uploads, 1);
}

}  // namespace
}  // namespace ravo
