/*
 * Downloads finished media from a loopback HTTP server into a throwaway home directory and checks
 * where the file lands, how failed transfers are repeated, and what the error and its JSON report
 * say. The fixture shares a server, a client, a fake clock and a list of recorded pauses among its
 * helpers. A test registers replies first, then calls the download with Env(), and compares the
 * returned path, the bytes on disk, the directory listing, the pauses and the requests received. A
 * pause moves the clock instead of sleeping, so a deadline can pass without real waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/client.h"
#include "core/files.h"
#include "core/text.h"
#include "media/download.h"
#include "support/error_matchers.h"
#include "support/fake_server.h"
#include "support/lossy_server.h"
#include "support/test_env.h"

namespace ravo::media {
namespace {

using namespace std::chrono_literals;
using ravo::testing::FailsWith;
using ravo::testing::FailsWithText;
using ravo::testing::FakeServer;
using ravo::testing::IsOk;
using ravo::testing::ScopedEnv;
using ravo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using SystemTime = std::chrono::system_clock::time_point;

// A file that cannot be opened reads as an empty string, so the tests that download first assert
// that the call succeeded and then compare contents.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hidden names are listed too, which is how a leftover temporary would show up. With the error
// code, a directory that does not exist gives an empty list instead of an exception, and the sort
// is needed because the iteration order is unspecified.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Standard output as the program sets it up (unbuffered): each piece the
// stream is handed is one write a reader may see on its own.
class WriteRecorder : public std::streambuf {
 public:
  std::vector<std::string> writes;

 protected:
  // Reporting all n characters as taken keeps the stream in a good state, so one insertion of a
  // string is recorded as one entry.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    writes.emplace_back(s, size_t(n));
    return n;
  }
  // No put area is set, so a character sent alone arrives here and counts as a write of its own. A
  // newline sent separately after the text would therefore appear as a second entry.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) writes.emplace_back(1, char(c));
    return c;
  }
};

// The value, or the error's text where a value was expected.
std::string Text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); }

// A home directory of its own, no output directory from the machine, a fake
// clock that the recorded pauses move on.
class MediaDownload : public ::testing::Test {
 protected:
  // The initialiser reads home_, so home_ must stay declared before env_: members are built in
  // declaration order, not in the order written here.
  MediaDownload() : env_({{"HOME", home_.path().c_str()}, {"RAVO_MEDIA_OUTPUT_DIR", nullptr}}) {}

  // Both functions capture the fixture by pointer, so the result must not outlive the test. The
  // second one returns true for a pause that ran to its end; false means it was interrupted, as
  // the last test shows.
  downloadEnvironment Env() {
    return downloadEnvironment{[this] { return now_; },
                               [this](const Context&, std::chrono::nanoseconds d) {
                                 pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
                                 // Moving the clock by the pause makes waiting use up the time
                                 // before a deadline, just as a real sleep would.
                                 now_ += d;
                                 return true;
                               }};
  }
  // The defaults describe an asset that can be downloaded: ready, an image, with a lifetime of 900
  // seconds that leaves ample room for three attempts. A test then spoils one field at a time.
  client::MediaAsset Asset(const std::string& url, const std::string& id = "a1", const std::string& type = "image/png") {
    client::MediaAsset asset;
    asset.AssetID = id;
    asset.Status = "ready";
    asset.Kind = "image";
    asset.MIMEType = type;
    asset.URL = url;
    asset.URLExpiresInSeconds = 900;
    return asset;
  }
  std::string Home(const std::string& rest) const { return home_ / rest; }
  // Served under /obj/a1; `plan` answers each request in turn, the last one
  // for every request after it.
  void Serve(std::vector<std::function<void(httplib::Response&)>> plan) {
    // The plan is captured by value because the parameter is gone by the time a request arrives.
    server_.server().Get("/obj/a1", [this, plan](const httplib::Request&, httplib::Response& res) {
      // With the plan {k503, k503, kPNG}, requests 0, 1 and 2 take entries 0, 1 and 2, and request
      // 3 gives min(3, 2) and so kPNG again. The plan must not be empty, or size() - 1 would wrap
      // around.
      size_t n = requests_++;
      plan[std::min(n, plan.size() - 1)](res);
    });
  }

  TempDir home_;
  ScopedEnv env_;
  // A fixed start keeps the time arithmetic the same on every run, whatever the machine's clock
  // says.
  SystemTime now_ = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2};
  std::vector<std::chrono::milliseconds> pauses_;
  Context ctx_ = Context::Background();
  FakeServer server_;
  // Counts requests to /obj/a1 alone, while server_.received() also holds those for other paths.
  // It is atomic because the handler runs on a thread of the server and the test reads it from its
  // own.
  std::atomic<size_t> requests_{0};
  // Built from server_.url(), so it has to be declared after server_. The workspace is set so that
  // a test can tell whether its header was sent or held back.
  client::Client client_ = client::Client::NewMedia(server_.url()).WithWorkspaceID("ws-1");
};

const auto kPNG = [](httplib::Response& res) { res.set_content("PNGDATA", "image/png"); };
const auto k503 = [](httplib::Response& res) { res.status = 503; res.set_content("<html>busy</html>", "text/html"); };
// The reply promises 100 bytes and delivers 4, so the client can recognise the loss by comparing
// what came with the announced length.
const auto kCut = [](httplib::Response& res) {
  res.set_content_provider(100, "image/png", [](size_t, size_t, httplib::DataSink& sink) {
    sink.write("PNGD", 4);
    return false;  // the connection closes mid-body
  });
};

TEST(MediaExtension, FollowsTheMediaTypeAlone) {
  const std::pair<const char*, const char*> known[] = {
      {"image/png", ".png"},       {"IMAGE/PNG", ".png"},         {"image/jpeg", ".jpg"},
      {"image/webp", ".webp"},     {"video/mp4; codecs=\"avc1.42E01E\"", ".mp4"},
      {"video/webm", ".webm"},     {"video/quicktime", ".mov"},   {"audio/mpeg", ".mp3"},
      {"audio/wav", ".wav"},       {"audio/ogg;rate=48000", ".ogg"}, {" audio/pcm ", ".pcm"},
  };
  // Letter case, surrounding blanks and parameters after a semicolon do not count: " audio/pcm "
  // gives .pcm and "audio/ogg;rate=48000" gives .ogg.
  for (const auto& [type, extension] : known) EXPECT_EQ(Text(mediaExtension(type)), extension) << type;
  EXPECT_THAT(mediaExtension("audio/x-flac"), FailsWith("unsupported media content type \"audio/x-flac\""));
  // A lone word without a slash is well formed but unknown, so it gets the same error as
  // audio/x-flac. The texts in the next loop cannot be read as a media type and get the other one.
  EXPECT_THAT(mediaExtension("image"), FailsWith("unsupported media content type \"image\""));
  for (const char* bad : {"", "image/", "/png", "image png", "image/png/x", "image/p(n)g"})
    EXPECT_THAT(mediaExtension(bad), FailsWith("invalid media content type " + Quote(bad))) << bad;
}

// The rows fix the precedence: an explicit output wins, then the output directory, then the
// variable, then .mirelo under the home directory. Blanks around a value are trimmed and a blank
// one counts as not given, so "  " as directory lets the variable "~" decide. A leading ~ stands
// for the home directory.
TEST_F(MediaDownload, OutputPaths) {
  const struct {
    const char* outDir;
    const char* output;
    const char* variable;
    const char* kind;
    const char* type;
    std::string want;
  } cases[] = {
      {"", "", nullptr, "images", "image/png", Home(".mirelo/images/a1.png")},
      {"", "", nullptr, "videos", "video/mp4; codecs=avc1", Home(".mirelo/videos/a1.mp4")},
      {"", "", nullptr, "audio", "audio/mpeg", Home(".mirelo/audio/a1.mp3")},
      {"", " ~/pic.webp ", nullptr, "images", "image/png", Home("pic.webp")},
      {"", "out/file", nullptr, "images", "audio/x-flac", "out/file"},  // used as given, no type needed
      {" ~/media ", "", "/elsewhere", "images", "image/jpeg", Home("media/images/a1.jpg")},
      {"/abs/dir", "", nullptr, "images", "image/webp", "/abs/dir/images/a1.webp"},
      {"  ", "", "~", "audio", "audio/wav", Home("audio/a1.wav")},
      {"", "", " relative ", "images", "image/png", "relative/images/a1.png"},
  };
  for (const auto& c : cases) {
    // Set again for each row, null included, so that a value from one row cannot decide the path
    // of the next.
    env_.Set("RAVO_MEDIA_OUTPUT_DIR", c.variable);
    EXPECT_EQ(Text(outputPathForAsset(c.outDir, c.output, c.kind, "a1", c.type)), c.want);
  }
  EXPECT_THAT(outputPathForAsset("", "", "images", "a1", "text/plain"),
              FailsWith("unsupported media content type \"text/plain\""));
}

// Identifiers come from the server and become file names.
TEST_F(MediaDownload, RefusesUnsafeIdentifiers) {
  // The last entry is too long by one byte: 252 plus the 4 of ".png" make 256, and a file name may
  // have 255. The entry with a zero byte needs its explicit length, or the string would end after
  // "a".
  const std::string unsafe[] = {"",      "a/b",       "a\\b",  ".",    "..", "a\nb", "a\x1b[2Jb", std::string("a\0b", 3),
                                "a\x7f", "a\xc2\x9b", "a\xff", std::string(252, 'x')};
  for (const auto& id : unsafe)
    EXPECT_THAT(outputPathForAsset("", "", "images", id, "image/png"), FailsWith("unsafe media identifier " + Quote(id)))
        << Quote(id);
  // The longest that fits a file name with its extension, and names that
  // only look odd, pass.
  for (const std::string& id : {std::string(251, 'x'), std::string("..a"), std::string("a b é")})
    EXPECT_THAT(outputPathForAsset("", "", "images", id, "image/png"), IsOk()) << id;
  // With -o the identifier names nothing.
  EXPECT_THAT(outputPathForAsset("", "/tmp/x.png", "images", "../x", "image/png"), IsOk());
}

TEST_F(MediaDownload, WritesTheAssetWithoutPlatformHeaders) {
  Serve({kPNG});
  auto path = downloadAsset(ctx_, client_, Env(), {}, Asset(server_.url() + "/obj/a1"));
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, Home(".mirelo/images/a1.png"));
  EXPECT_EQ(Slurp(*path), "PNGDATA");
  // The file must be readable and writable by its owner alone, whatever the umask of the test run
  // allows.
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The name stands alone in the folder, so a temporary used for writing has been renamed or
  // removed by the time the call returns.
  EXPECT_THAT(ListDir(Home(".mirelo/images")), ElementsAre("a1.png"));
  auto received = server_.received();
  ASSERT_EQ(received.size(), 1u);
  // The client knows a workspace, yet neither header may go to the asset's own URL, which can
  // belong to another host. The video test further down expects both headers on the platform's
  // endpoint.
  EXPECT_FALSE(received[0].HasHeader("Authorization"));
  EXPECT_FALSE(received[0].HasHeader("x-ravo-workspace-id"));
  EXPECT_TRUE(pauses_.empty());

  // Audio assets go to their own folder.
  auto audio = Asset(server_.url() + "/obj/a1", "a1", "audio/mpeg");
  audio.Kind = "audio";
  EXPECT_EQ(Text(downloadAsset(ctx_, client_, Env(), {}, audio)), Home(".mirelo/audio/a1.mp3"));

  // Several times the write buffer, in pieces that do not divide it.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The factor is odd, so the pattern repeats only after 8192 bytes. A piece of 10007 bytes
  // written at the wrong place therefore changes the content and is noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 5);
  server_.server().Get("/obj/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(big.size(), "image/png", [&](size_t offset, size_t length, httplib::DataSink& sink) {
      // The provider is called again with a higher offset until the announced size is sent:
      // 3145745 bytes make 314 pieces of 10007 and a last one of 3547.
      return sink.write(big.data() + offset, std::min<size_t>(length, 10007));
    });
  });
  auto written = downloadAsset(ctx_, client_, Env(), {}, Asset(server_.url() + "/obj/big", "big"));
  ASSERT_THAT(written, IsOk());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB.
  EXPECT_TRUE(Slurp(*written) == big);
}

TEST_F(MediaDownload, RetriesServerErrorsAfterShortPauses) {
  Serve({k503, k503, kPNG});
  auto path = downloadAsset(ctx_, client_, Env(), {}, Asset(server_.url() + "/obj/a1"));
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(Slurp(*path), "PNGDATA");
  EXPECT_EQ(requests_, 3u);
  // Two failures mean two pauses, the second longer. The success on the third request uses the
  // last attempt, since the tests below see the download give up after three.
  EXPECT_THAT(pauses_, ElementsAre(200ms, 500ms));
}

TEST_F(MediaDownload, ABodyCutShortIsRetriedAndNeverLandsUnderTheName) {
  Serve({kCut, kPNG});
  auto path = downloadAsset(ctx_, client_, Env(), {}, Asset(server_.url() + "/obj/a1"));
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(Slurp(*path), "PNGDATA");
  EXPECT_THAT(pauses_, ElementsAre(200ms));

  requests_ = 0;
  // The first download's file is removed so that the empty listing at the end speaks for the
  // failed one.
  std::filesystem::remove(*path);
  server_.server().Get("/obj/cut", [](const httplib::Request&, httplib::Response& res) { kCut(res); });
  auto cut = downloadAsset(ctx_, client_, Env(), {}, Asset(server_.url() + "/obj/cut"));
  EXPECT_THAT(cut, FailsWithText(StartsWith("download media asset a1 failed: media download failed after 3 "
                                            "attempts: write media output: read media download response: ")));
  EXPECT_THAT(cut, FailsWithText(HasSubstr("; recover with: ravo media asset get a1")));
  EXPECT_THAT(ListDir(Home(".mirelo/images")), IsEmpty());  // no partial file, no temporary
}

TEST_F(MediaDownload, TransportFailuresAreReportedWithTheRecoveryCommand) {
  // The callback gives no reply to any request, so every attempt ends as a transport failure and
  // not as an HTTP status.
  ravo::testing::LossyServer dropping([](const ravo::testing::LossyRequest&) { return std::nullopt; });
  auto result = downloadAsset(ctx_, client_, Env(), {.asJSON = true}, Asset(dropping.url() + "/obj/a1"));
  ASSERT_FALSE(result);
  EXPECT_THAT(result, FailsWithText(StartsWith("download media asset a1 failed: media download failed after 3 "
                                               "attempts: download media content: ")));
  EXPECT_EQ(dropping.received().size(), 3u);
  EXPECT_THAT(pauses_, ElementsAre(200ms, 500ms));
  // The error keeps its typed payload beside the text, so a caller can take the recovery command
  // from a field instead of parsing the message.
  const auto* failure = result.error().As<mediaDownloadFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->recoveryCommand, "ravo media asset get a1");

  // The report names the failure itself, even under a caller's prefix.
  Error wrapped = Error::Wrap("image gen", result.error());
  std::ostringstream out;
  Error returned = reportMediaDownloadFailure(out, wrapped, true);
  // The report leaves the caller's error as it was, prefix included, while the JSON message holds
  // the inner text without "image gen".
  EXPECT_EQ(returned.Message(), wrapped.Message());
  EXPECT_EQ(out.str(), EncodeJSON(Json{{"error", "media_download_failed"},
                                       {"message", result.error().Message()},
                                       {"asset_id", "a1"},
                                       {"recovery_command", "ravo media asset get a1"}}) +
                           "\n");
  // One write of the whole line: the desktop app never sees half of it.
  WriteRecorder recorder;
  std::ostream unbuffered(&recorder);
  // Flushes after each insertion, so a line put together from several insertions would reach a
  // reader in pieces.
  unbuffered << std::unitbuf;
  (void)reportMediaDownloadFailure(unbuffered, wrapped, true);
  EXPECT_THAT(recorder.writes, ElementsAre(out.str()));
  // The recovery command is meant to be run: an identifier from the server
  // stays one argument of it, whatever it holds (-o checks no identifier).
  auto hostile = downloadAsset(ctx_, client_, Env(), {.output = Home("x.png")},
                               Asset(dropping.url() + "/obj/a1", "it's; rm -rf ~"));
  ASSERT_FALSE(hostile);
  ASSERT_NE(hostile.error().As<mediaDownloadFailure>(), nullptr);
  // A quote inside a single-quoted shell word is written by closing the word, adding an escaped
  // quote and opening it again, so it's becomes 'it'\''s. A plain identifier such as a1 stays
  // unquoted.
  EXPECT_EQ(hostile.error().As<mediaDownloadFailure>()->recoveryCommand, R"(ravo media asset get 'it'\''s; rm -rf ~')");
  EXPECT_THAT(hostile, FailsWithText(::testing::EndsWith(R"(; recover with: ravo media asset get 'it'\''s; rm -rf ~')")));

  // Two cases write nothing: JSON was not asked for, or the error is not a download failure, as
  // with an identifier refused before the transfer.
  std::ostringstream quiet;
  (void)reportMediaDownloadFailure(quiet, wrapped, false);
  (void)reportMediaDownloadFailure(quiet, Error("unsafe media identifier \"..\""), true);
  EXPECT_EQ(quiet.str(), "");
}

TEST_F(MediaDownload, DefiniteFailuresAreTriedOnce) {
  server_.Reply("GET", "/obj/missing", 404, R"({"error":"asset_not_found"})");
  auto missing = downloadAsset(ctx_, client_, Env(), {}, Asset(server_.url() + "/obj/missing"));
  EXPECT_THAT(missing, FailsWith("download media asset a1 failed: the media asset does not exist or is not accessible "
                                 "(asset_not_found, HTTP 404); recover with: ravo media asset get a1"));
  // A 404 is an answer that another attempt would not change, so one request is made and the
  // message does not mention attempts.
  EXPECT_EQ(server_.received().size(), 1u);

  // A URL about to expire leaves no time for a second attempt.
  Serve({k503, kPNG});
  auto expiring = Asset(server_.url() + "/obj/a1");
  // The first pause of 200 ms would fit into this second, yet none is taken: the download does not
  // use the lifetime up to its very end. The comma with nothing before it in the expected text
  // shows that the HTML body gave no error code.
  expiring.URLExpiresInSeconds = 1;
  EXPECT_THAT(downloadAsset(ctx_, client_, Env(), {}, expiring),
              FailsWith("download media asset a1 failed: media API request failed (, HTTP 503); recover with: ravo "
                        "media asset get a1"));
  EXPECT_EQ(requests_, 1u);
  EXPECT_TRUE(pauses_.empty());

  // Only http and https URLs are fetched: libcurl would read a file: URL.
  EXPECT_THAT(downloadAsset(ctx_, client_, Env(), {}, Asset("file:///etc/passwd")),
              FailsWith("download media asset a1 failed: build media download request: invalid absolute HTTP URL; "
                        "recover with: ravo media asset get a1"));

  // Checks before the transfer are not download failures.
  auto unsafe = Asset(server_.url() + "/obj/a1", "a\nb");
  EXPECT_THAT(downloadAsset(ctx_, client_, Env(), {}, unsafe), FailsWith("unsafe media identifier \"a\\nb\""));
  auto flac = Asset(server_.url() + "/obj/a1", "a1", "audio/x-flac");
  EXPECT_THAT(downloadAsset(ctx_, client_, Env(), {}, flac), FailsWith("unsupported media content type \"audio/x-flac\""));
  auto pending = Asset(server_.url() + "/obj/a1");
  pending.Status = "processing";
  EXPECT_THAT(downloadAsset(ctx_, client_, Env(), {}, pending), FailsWith("media asset a1 is not ready (status processing)"));
  // Both counts stand where the expiring asset left them: one request to /obj/a1, and two in total
  // with the missing one. None of the refused assets reached the server.
  EXPECT_EQ(requests_, 1u);
  EXPECT_EQ(server_.received().size(), 2u);
}

TEST_F(MediaDownload, ReplacesALinkAtTheTargetAndSweepsOldTemporaries) {
  Serve({kPNG});
  const std::string dir = Home("out");
  std::filesystem::create_directories(dir);
  const std::string victim = Home("victim");
  std::ofstream(victim) << "precious";
  // The target of the second download is a link to a file outside the directory. Opening it for
  // writing would overwrite that file, whereas a rename replaces the link itself.
  std::filesystem::create_symlink(victim, dir + "/a1.png");
  // A temporary a killed download left an hour ago goes; a live one stays.
  std::ofstream(dir + "/.ravo-media-old.tmp") << "x";
  std::ofstream(dir + "/.ravo-media-live.tmp") << "x";
  // The entries are access and modification time, both 3601 seconds back and so just past one
  // hour.
  struct timespec old[2] = {{::time(nullptr) - 3601, 0}, {::time(nullptr) - 3601, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/.ravo-media-old.tmp").c_str(), old, 0), 0);

  auto path = downloadAsset(ctx_, client_, Env(), {.outDir = dir}, Asset(server_.url() + "/obj/a1"));
  ASSERT_THAT(path, IsOk());
  EXPECT_EQ(*path, dir + "/images/a1.png");
  // The first call put its file in the images folder below; this one writes beside the link and
  // the temporaries.
  path = downloadAsset(ctx_, client_, Env(), {.output = dir + "/a1.png"}, Asset(server_.url() + "/obj/a1"));
  ASSERT_THAT(path, IsOk());
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/a1.png"));
  EXPECT_EQ(Slurp(dir + "/a1.png"), "PNGDATA");
  EXPECT_EQ(Slurp(victim), "precious");
  EXPECT_THAT(ListDir(dir), ElementsAre(".ravo-media-live.tmp", "a1.png", "images"));

  // A directory in the way is a write failure, not worth a second attempt.
  std::filesystem::create_directories(dir + "/blocked/x");
  EXPECT_THAT(downloadAsset(ctx_, client_, Env(), {.output = dir + "/blocked"}, Asset(server_.url() + "/obj/a1")),
              FailsWithText(StartsWith("download media asset a1 failed: replace media output: rename " + dir +
                                       "/blocked: ")));
  // So does -o naming a directory by its trailing slash, and the text says so.
  EXPECT_THAT(downloadAsset(ctx_, client_, Env(), {.output = dir + "/blocked/"}, Asset(server_.url() + "/obj/a1")),
              FailsWithText(StartsWith("download media asset a1 failed: replace media output: rename " + dir +
                                       "/blocked/: is a directory;")));
  // No pause was recorded for either blocked target, so a failed rename ends the download at once.
  // The listing after it shows that the fetched data left no temporary behind.
  EXPECT_TRUE(pauses_.empty());
  EXPECT_THAT(ListDir(dir), ElementsAre(".ravo-media-live.tmp", "a1.png", "blocked", "images"));
}

TEST_F(MediaDownload, VideoContentNamesItsFileByItsType) {
  server_.server().Get("/api/v1/media/videos/tasks/t1/content", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("MP4DATA", "video/mp4; codecs=\"avc1.42E01E\"");
  });
  auto path = downloadVideo(ctx_, client_, Env(), "ck-secret", {}, "t1");
  ASSERT_THAT(path, IsOk());
  // The task id gives the name and the Content-Type of the reply gives the extension, since no
  // asset record exists to tell the type beforehand.
  EXPECT_EQ(*path, Home(".mirelo/videos/t1.mp4"));
  EXPECT_EQ(Slurp(*path), "MP4DATA");
  auto received = server_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Header("Authorization"), "Bearer ck-secret");
  EXPECT_EQ(received[0].Header("x-ravo-workspace-id"), "ws-1");

  // The type is only known inside the transfer, so its failure is one.
  server_.server().Get("/api/v1/media/videos/tasks/t2/content", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("FLAC", "audio/x-flac");
  });
  auto flac = downloadVideo(ctx_, client_, Env(), "ck-secret", {.asJSON = true}, "t2");
  EXPECT_THAT(flac, FailsWith("download media for video task t2 failed: unsupported media content type "
                              "\"audio/x-flac\"; recover with: ravo video get t2 --wait"));
  std::ostringstream out;
  (void)reportMediaDownloadFailure(out, flac.error(), true);
  EXPECT_EQ(out.str(), EncodeJSON(Json{{"error", "media_download_failed"},
                                       {"message", flac.error().Message()},
                                       {"task_id", "t2"},
                                       {"recovery_command", "ravo video get t2 --wait"}}) +
                           "\n");
  // The refused type left neither a file nor a temporary; the one entry comes from the first
  // download.
  EXPECT_THAT(ListDir(Home(".mirelo/videos")), ElementsAre("t1.mp4"));

  // A task id that cannot be a file name is refused before anything is asked.
  EXPECT_THAT(downloadVideo(ctx_, client_, Env(), "ck-secret", {}, ".."), FailsWith("unsafe media identifier \"..\""));
  EXPECT_EQ(server_.received().size(), 2u);
}

TEST_F(MediaDownload, VideoRedirectToTheObjectStoreCarriesNoCredential) {
  FakeServer store;
  store.Reply("GET", "/videos/t1", 200, "MP4DATA", "video/webm");
  // Another host name for the same loopback server: another origin.
  const std::string storeURL = "http://localhost:" + std::to_string(store.port()) + "/videos/t1";
  server_.server().Get("/api/v1/media/videos/tasks/t1/content", [&](const httplib::Request&, httplib::Response& res) {
    // The target is known only when the platform answers, so the headers must be dropped while the
    // redirect is followed and not when the request is built.
    res.set_redirect(storeURL, 302);
  });
  auto path = downloadVideo(ctx_, client_, Env(), "ck-secret", {.outDir = Home("v")}, "t1");
  ASSERT_THAT(path, IsOk());
  // The extension follows the reply of the second server, video/webm, because the redirect itself
  // carries no media.
  EXPECT_EQ(*path, Home("v/videos/t1.webm"));
  auto fetched = store.received();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_FALSE(fetched[0].HasHeader("Authorization"));
  EXPECT_FALSE(fetched[0].HasHeader("x-ravo-workspace-id"));
}

// Calls the retry loop directly, with a local clock and without a server, so that the deadline can
// be placed between two pauses.
TEST(MediaDownloadRetry, StopsAtTheDeadlineOrWhenTheContextEnds) {
  SystemTime now{};
  std::vector<std::chrono::nanoseconds> pauses;
  downloadEnvironment env{[&] { return now; }, [&](const Context&, std::chrono::nanoseconds d) {
                            pauses.push_back(d);
                            now += d;
                            return true;
                          }};
  int attempts = 0;
  auto failing = [&]() -> Status {
    ++attempts;
    // The payload marks the error as a transport failure, the kind that is tried again. A definite
    // failure would end the loop after one attempt.
    return Unexpected(Error::WithPayload("download media content: reset", client::MediaDownloadTransportError{}));
  };
  // 200 ms fits before a 600 ms deadline, 500 ms more does not.
  EXPECT_THAT(downloadMediaWithRetry(Context::Background(), env, now + 600ms, failing),
              FailsWith("media download failed after 2 attempts: download media content: reset"));
  // The first failure is at 0 ms, the pause leads to 200 ms and the second failure; 200 + 500 =
  // 700 ms lies past 600, so the loop stops without that pause.
  EXPECT_EQ(attempts, 2);
  EXPECT_THAT(pauses, ElementsAre(200ms));

  attempts = 0;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelling inside the pause and returning false imitates an interrupt while waiting. The loop
  // then returns the last failure as it was, without a count of attempts, although the deadline is
  // still far off.
  downloadEnvironment interrupted{[&] { return now; },
                                  [&](const Context&, std::chrono::nanoseconds) { return cancel(), false; }};
  EXPECT_THAT(downloadMediaWithRetry(ctx, interrupted, now + 5s, failing),
              FailsWith("download media content: reset"));
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace ravo::media
