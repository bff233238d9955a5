#include "config/config.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/files.h"
#include "core/url.h"

namespace ravo::config {
namespace {

constexpr mode_t kDirMode = 0700;
// Must pass CheckFileMode: a looser mode here would make the next Load refuse the file just saved.
constexpr mode_t kFileMode = 0600;
// Names new temp files and also finds the leftovers to remove, so both uses have to share one
// pattern.
constexpr const char* kTempPattern = "config-*.tmp";
// A few profiles and a revocation queue take kilobytes; anything near this is
// not ours.
constexpr size_t kMaxConfigBytes = 16 << 20;
// Sign-in keeps one earlier profile in pendingLogin.previous; the decoder
// recurses through that chain, so it stops at a depth no real file reaches.
constexpr int kMaxProfileDepth = 16;
// Holders keep the lock for one read, change and save, never across a network
// call; this long a wait means a stuck process.
constexpr auto kLockTimeout = std::chrono::seconds(10);

Status PrepareDir(const std::string& dir) {
  if (auto s = MkdirAll(dir, kDirMode); !s) return Wrapped("create config directory", s.error());
  // A directory that already existed keeps its old mode through MkdirAll, so the mode is set again
  // explicitly. This also applies to a directory named by ZUV_HOME.
  if (::chmod(dir.c_str(), kDirMode) != 0)
    return Wrapped("set config directory permissions", SysError("chmod", dir, errno));
  return {};
}

// Only called under the config lock, which every writer of the file holds, so
// any temp file already there was left by an interrupted save.
Status SaveFile(const File& file) {
  auto dir = DirPath();
  if (!dir) return Unexpected(dir.error());
  if (auto s = PrepareDir(*dir); !s) return s;
  std::string bytes;
  try {
    // Encoding finishes in memory before the file is touched, so an exception here leaves the
    // stored config as it was.
    bytes = EncodeJSONIndented(EncodeFile(file)) + "\n";
  } catch (const std::exception& e) {
    return Wrapped("marshal config", Error(e.what()));
  }
  RemoveLeftoverTempFiles(*dir, kTempPattern);
  return WriteFileAtomic(JoinPath(*dir, "config.json"), bytes, kFileMode, kTempPattern, "config");
}

// Applies `change` to the freshly loaded file and saves it, unless `change`
// reports that nothing needs writing. The lock beside the file is held from
// the read to the rename, so no process changes the file from a stale read.
// `change` may run twice (see below) and must set all its outputs each time.
template <class Fn>
Status Mutate(Fn change) {
  auto dir = DirPath();
  if (!dir) return Unexpected(dir.error());
  const std::string lockPath = JoinPath(*dir, "config.json.lock");
  // Runs at most twice. Round 0 may find no directory, create it and loop; in round 1 any lock
  // failure is final.
  for (int attempt = 0;; ++attempt) {
    // Without the lock the change is still worked out, from a file that atomic
    // renames keep whole, so one that writes nothing succeeds as before; only
    // a write needs the lock.
    auto lock = FileLock::Acquire(lockPath, kLockTimeout);
    auto file = Load();
    // A file that cannot be read or parsed ends the change here, so it is not overwritten with a
    // near-empty one.
    if (!file) return Unexpected(file.error());
    auto write = change(*file);
    // An error from the callback discards its edits: they were made to a local copy that is saved
    // only further down.
    if (!write) return Unexpected(write.error());
    if (!*write) return {};
    if (lock) return SaveFile(*file);
    if (attempt > 0 || !lock.error().Is(ErrorCode::kNotExist)) return Wrapped("lock config", lock.error());
    // No state directory yet, so nothing stored and nowhere to lock: create
    // it and start over under the lock.
    if (auto s = PrepareDir(*dir); !s) return s;
  }
}

// The revocation that would retire a profile's credential, when it has the
// identity a revocation needs.
std::optional<PendingRevocation> RevocationOf(const Profile& p) {
  // The runtime key plays no part. With any of the four missing the caller gets nullopt and queues
  // nothing for that profile.
  if (p.controlKey.empty() || p.controlKeyId.empty() || p.apiUrl.empty() || !p.user) return std::nullopt;
  return PendingRevocation{p.apiUrl, p.user->id, p.controlKeyId, p.controlKey};
}

// Duplicates are judged by key id alone. The result says whether the list grew, so callbacks can
// return it directly as Mutate's "needs writing" answer.
bool QueueOnce(File& file, const PendingRevocation& revocation) {
  for (const auto& r : file.pendingRevocations)
    if (r.controlKeyId == revocation.controlKeyId) return false;
  file.pendingRevocations.push_back(revocation);
  return true;
}

std::string EffectiveEndpoint(const std::string& builtin, const std::string& stored, const char* envName) {
  std::string value = builtin;
  if (!IsBlank(stored)) value = stored;
  if (std::string env = Trim(Getenv(envName)); !env.empty()) value = env;
  return value;
}

// Declared ahead because profiles and pending logins contain each other, both when encoding and
// when decoding.
Json EncodeProfile(const Profile& p);
Result<Profile> DecodeProfile(const Json& value, int depth);

Json EncodePendingLogin(const PendingLogin& p) {
  Json j = Json::object();
  j["deviceId"] = p.deviceId;
  j["deviceSecret"] = p.deviceSecret;
  // Written even when no expiry is set; EncodeTimestamp then gives its zero text, which
  // DecodeTimestamp turns back into a zero value.
  j["expiresAt"] = EncodeTimestamp(p.expiresAt);
  if (p.previous) j["previous"] = EncodeProfile(*p.previous);
  return j;
}

// Empty members are left out. After QueueProfileLogout has cleared a profile, only its endpoints
// and registration invite can still appear.
Json EncodeProfile(const Profile& p) {
  Json j = Json::object();
  if (p.registrationInvite) j["registrationInvite"] = EncodeRegistrationInvite(*p.registrationInvite);
  if (p.pendingLogin) j["pendingLogin"] = EncodePendingLogin(*p.pendingLogin);
  if (!p.controlKeyId.empty()) j["controlKeyId"] = p.controlKeyId;
  if (!p.controlKey.empty()) j["controlKey"] = p.controlKey;
  if (!p.runtimeKey.empty()) j["runtimeKey"] = p.runtimeKey;
  if (!p.apiUrl.empty()) j["apiUrl"] = p.apiUrl;
  if (!p.riduUrl.empty()) j["riduUrl"] = p.riduUrl;
  if (p.user) j["user"] = EncodeUser(*p.user);
  return j;
}

Result<PendingLogin> DecodePendingLogin(const Json& value, int depth) {
  auto r = JsonObjectReader::Open(value, "PendingLogin");
  if (!r) return Unexpected(r.error());
  PendingLogin p;
  if (auto s = r->String("deviceId", p.deviceId); !s) return Unexpected(s.error());
  if (auto s = r->String("deviceSecret", p.deviceSecret); !s) return Unexpected(s.error());
  if (const Json* v = r->Member("expiresAt")) {
    auto t = DecodeTimestamp(*v, "PendingLogin.expiresAt");
    if (!t) return Unexpected(t.error());
    p.expiresAt = *t;
  }
  if (const Json* v = r->Member("previous")) {
    // A top-level profile has depth 0 and its previous one depth 1. Sixteen nested earlier
    // profiles are therefore accepted, and a seventeenth, found while decoding at depth 16, is
    // refused.
    if (depth >= kMaxProfileDepth)
      return Failf("pendingLogin.previous is nested more than {} levels deep", kMaxProfileDepth);
    auto prev = DecodeProfile(*v, depth + 1);
    if (!prev) return Unexpected(prev.error());
    // Held as shared and const, so copies of a profile can point to the same earlier one without
    // any of them changing it.
    p.previous = std::make_shared<const Profile>(std::move(*prev));
  }
  return p;
}

Result<Profile> DecodeProfile(const Json& value, int depth) {
  auto r = JsonObjectReader::Open(value, "Profile");
  if (!r) return Unexpected(r.error());
  Profile p;
  if (const Json* v = r->Member("registrationInvite")) {
    auto inv = DecodeRegistrationInvite(*v);
    if (!inv) return Unexpected(inv.error());
    p.registrationInvite = *inv;
  }
  if (const Json* v = r->Member("pendingLogin")) {
    // The depth is passed on unchanged; only the step into "previous" adds one.
    auto pl = DecodePendingLogin(*v, depth);
    if (!pl) return Unexpected(pl.error());
    p.pendingLogin = std::move(*pl);
  }
  // Each pair ties a JSON key to the address of a member of p, so the loop fills the profile in
  // place. A new string member needs a line here and one in EncodeProfile.
  for (auto [key, field] : {std::pair{"controlKeyId", &p.controlKeyId}, std::pair{"controlKey", &p.controlKey},
                            std::pair{"runtimeKey", &p.runtimeKey}, std::pair{"apiUrl", &p.apiUrl},
                            std::pair{"riduUrl", &p.riduUrl}}) {
    if (auto s = r->String(key, *field); !s) return Unexpected(s.error());
  }
  if (const Json* v = r->Member("user")) {
    auto u = DecodeUser(*v);
    if (!u) return Unexpected(u.error());
    p.user = std::move(*u);
  }
  return p;
}

}  // namespace

const std::vector<BuiltinProfile>& BuiltinProfiles() {
  // Sorted by name; the remote host names are deployment values. Never
  // destroyed: background deliveries may read it while the process exits.
  static const auto* profiles = new std::vector<BuiltinProfile>{
      {"feature-test", "https://api.feature-test.zuv.design", "https://ridu.feature-test.zuv.design",
       "https://app.feature-test.zuv.design"},
      {"local", "http://localhost:18080", "http://localhost:18081", ""},
      {"prod", "https://api.zuv.design", "https://ridu.zuv.design", ""},
      {"test", "https://api.test.zuv.design", "https://ridu.test.zuv.design", ""},
  };
  return *profiles;
}

// The match is exact and case-sensitive. The returned pointer stays valid for the life of the
// process, since the table is never destroyed; null means the name is unknown.
const BuiltinProfile* FindBuiltin(std::string_view name) {
  for (const auto& p : BuiltinProfiles())
    if (p.Name == name) return &p;
  return nullptr;
}

Result<std::string> DirPath() {
  std::string zuvHome = Trim(Getenv("ZUV_HOME"));
  if (!zuvHome.empty()) return ExpandHome(zuvHome);
  auto home = HomeDir();
  if (!home) return Wrapped("resolve home directory", home.error());
  return JoinPath(*home, ".zuv");
}

Result<std::string> Path() {
  auto dir = DirPath();
  if (!dir) return dir;
  return JoinPath(*dir, "config.json");
}

Result<std::string> ActiveProfileName() {
  std::string name = Trim(Getenv("RAVO_PROFILE"));
  // Unset and blank both mean prod. A misspelt name is an error instead, so that a command does
  // not quietly run against production.
  if (name.empty()) return std::string("prod");
  // The message below spells out the names by hand; it has to change together with
  // BuiltinProfiles.
  if (!FindBuiltin(name))
    return Failf("{}={} is invalid; expected one of: feature-test, local, prod, test", "RAVO_PROFILE", Quote(name));
  return name;
}

namespace {

Status CheckFileMode(const std::string& path, const struct stat& st) {
  // Any permission bit for group or others fails: 0640 & 0077 leaves 0040 and is refused, while
  // 0600 and 0400 leave zero and pass.
  if (st.st_mode & 0077) return Failf("config file {} permissions must be 0600 or stricter", path);
  return {};
}

}  // namespace

Status EnsureFilePermissions(const std::string& path) {
  struct stat st;
  // A missing file is an error here, whereas Load treats it as an empty config.
  if (::stat(path.c_str(), &st) != 0) return Wrapped("stat config", SysError("stat", path, errno));
  return CheckFileMode(path, st);
}

Result<File> Load() {
  auto path = Path();
  if (!path) return Unexpected(path.error());
  // The file is checked on the descriptor that will be read, before reading:
  // a device, a FIFO or a loosened mode never gets that far.
  auto fd = OpenForInspection(*path);
  if (!fd) {
    // No file yet is the normal state before the first sign-in. The empty File lets lookups fall
    // back to built-in values and lets Mutate build the first config.
    if (fd.error().Is(ErrorCode::kNotExist)) return File{};
    return Wrapped("read config", fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Wrapped("stat config", SysError("stat", *path, errno));
  // Comes before the size check because st_size describes the contents only for a regular file.
  if (!S_ISREG(st.st_mode)) return Wrapped("read config", NotRegularFileError(*path, st.st_mode));
  if (auto s = CheckFileMode(*path, st); !s) return Unexpected(s.error());
  // The limit is 16 << 20 = 16777216 bytes, and a file of exactly that size passes.
  if (st.st_size > off_t(kMaxConfigBytes))
    return Wrapped("read config", Error(fmt::format("{} is larger than {} bytes", *path, kMaxConfigBytes)));
  // The read has its own bound because the file may grow after fstat reported its size.
  auto bytes = ReadAtMost(fd->get(), *path, kMaxConfigBytes);
  if (!bytes) return Wrapped("read config", bytes.error());
  auto json = ParseJSON(*bytes);
  if (!json) return Wrapped("parse config JSON", json.error());
  auto file = DecodeFile(*json);
  if (!file) return Wrapped("parse config JSON", file.error());
  return file;
}

// The messages are fragments that callers complete with a prefix, as in: profile "prod" api URL:
// is not configured. The flag only picks the wording for a blank value.
Status ValidateEndpoint(const std::string& raw, bool blankIsUnconfigured) {
  if (IsBlank(raw)) return Fail(blankIsUnconfigured ? "is not configured" : "is required");
  auto url = Url::Parse(raw);
  if (!url) return Wrapped("is invalid", url.error());
  if (url->scheme.empty() || url->host.empty()) return Fail("is invalid");
  return {};
}

Result<BuiltinProfile> ResolveProfile(const std::string& name, const File& file) {
  const BuiltinProfile* builtin = FindBuiltin(name);
  if (!builtin) return Failf("unknown profile {}", Quote(name));
  auto stored = file.profiles.find(name);
  const Profile* p = stored == file.profiles.end() ? nullptr : &stored->second;
  // Starts from the built-in entry, so fields without an override keep their built-in values, and
  // a profile with nothing stored still resolves.
  BuiltinProfile out = *builtin;
  out.APIURL = EffectiveEndpoint(builtin->APIURL, p ? p->apiUrl : "", "RAVO_API_URL");
  out.RiduURL = EffectiveEndpoint(builtin->RiduURL, p ? p->riduUrl : "", "RAVO_RIDU_URL");
  // Checked after the overrides are applied, so a malformed environment variable is caught as well
  // as a bad stored URL.
  if (auto s = ValidateEndpoint(out.APIURL, true); !s)
    return Wrapped(fmt::format("profile {} api URL", Quote(name)), s.error());
  if (auto s = ValidateEndpoint(out.RiduURL, true); !s)
    return Wrapped(fmt::format("profile {} link URL", Quote(name)), s.error());
  return out;
}

// Resolves the link URL alone, so a bad API URL, which would fail ResolveProfile, does not get in
// the way.
Result<std::string> ResolveRiduURL(const std::string& name, const File& file) {
  const BuiltinProfile* builtin = FindBuiltin(name);
  if (!builtin) return Failf("unknown profile {}", Quote(name));
  auto stored = file.profiles.find(name);
  std::string ridu =
      EffectiveEndpoint(builtin->RiduURL, stored == file.profiles.end() ? "" : stored->second.riduUrl, "RAVO_RIDU_URL");
  if (auto s = ValidateEndpoint(ridu, true); !s)
    return Wrapped(fmt::format("profile {} link URL", Quote(name)), s.error());
  return ridu;
}

Status ValidateUser(const User& user) {
  if (IsBlank(user.id)) return Fail("user.id is required");
  if (IsBlank(user.email)) return Fail("user.email is required");
  return {};
}

namespace {

// Endpoints are optional: an empty one means the built-in value applies. One made only of spaces
// is not empty and fails with "is required".
Status ValidateSignedIn(const Profile& profile) {
  if (IsBlank(profile.controlKey)) return Fail("control key is required");
  if (IsBlank(profile.runtimeKey)) return Fail("runtime key is required");
  if (!profile.user) return Fail("user is required");
  if (auto s = ValidateUser(*profile.user); !s) return s;
  if (!profile.apiUrl.empty())
    if (auto s = ValidateEndpoint(profile.apiUrl, false); !s) return Wrapped("api URL", s.error());
  if (!profile.riduUrl.empty())
    if (auto s = ValidateEndpoint(profile.riduUrl, false); !s) return Wrapped("ridu URL", s.error());
  return {};
}

}  // namespace

// Replaces the whole entry whatever is stored under the name. Use SaveSignInProfile where another
// login may have saved in between.
Status SaveProfile(const std::string& name, const Profile& profile) {
  if (auto s = ValidateSignedIn(profile); !s) return s;
  return Mutate([&](File& file) -> Result<bool> {
    file.profiles[name] = profile;
    return true;
  });
}

// Saves only if the stored control key still fits the one the caller read. A refusal is not a
// failed Result: it comes back in `refused`, so callers must look there even on success.
Result<SignInSave> SaveSignInProfile(const std::string& name, const Profile& profile,
                                     const std::string& readControlKey) {
  if (auto s = ValidateSignedIn(profile); !s) return Unexpected(s.error());
  // Saving the same key that was read means an existing sign-in is being continued; a different
  // key means a new one.
  const bool resuming = profile.controlKey == readControlKey;
  SignInSave out{std::nullopt, nullptr};
  auto s = Mutate([&](File& file) -> Result<bool> {
    // Clears what a first round may have set, since Mutate can call this again with a newly loaded
    // file.
    out = SignInSave{std::nullopt, nullptr};
    auto it = file.profiles.find(name);
    const Profile* stored = it == file.profiles.end() ? nullptr : &it->second;
    const std::string storedKey = stored ? stored->controlKey : "";
    // Say "A" was read and "C" is being saved. If "B" is stored now, another login won and this
    // one is refused; if nothing is stored, the save goes ahead. When "C" itself was read and has
    // gone or changed, the attempt counts as replaced.
    if (storedKey != readControlKey) {
      if (resuming)
        out.refused = Error("login attempt replaced");  // signed out or replaced since it was read
      else if (!storedKey.empty())
        out.refused = Error("another login saved its credentials first");
      // Otherwise it was signed out meanwhile, which leaves nothing to keep.
    }
    if (out.refused) {
      // Nothing else may drop this credential: it is queued in this write.
      if (auto revocation = RevocationOf(profile)) return QueueOnce(file, *revocation);
      // The profile lacks what a revocation needs, so there is nothing to write.
      return false;
    }
    // What this sign-in replaces, as stored now; a pending one (being resumed)
    // already holds what it would restore.
    if (stored)
      out.previous = stored->pendingLogin ? stored->pendingLogin->previous : std::make_shared<const Profile>(*stored);
    // The caller's profile is const, and its earlier profile may be out of date, so a copy takes
    // the one found under the lock. That is what RestoreProfile can later put back.
    Profile next = profile;
    if (next.pendingLogin) next.pendingLogin->previous = out.previous;
    // Overwrites the entry `stored` points to, so out.previous had to be copied before this line.
    file.profiles[name] = std::move(next);
    return true;
  });
  if (!s) return Unexpected(s.error());
  return out;
}

namespace {

// A sign-in that saved `controlKey` pending and now finds it stored without
// the mark was completed by another `ravo login` that resumed it: the
// credential is the live sign-in and a roll-back must leave it.
bool CompletedElsewhere(const File& file, const std::string& name, const std::string& controlKey) {
  auto it = file.profiles.find(name);
  // The empty-key test keeps a signed-out entry from matching an empty argument and passing for a
  // live sign-in.
  return it != file.profiles.end() && !controlKey.empty() && it->second.controlKey == controlKey &&
         !it->second.pendingLogin;
}

}  // namespace

Result<bool> QueueAbandonedSignInRevocation(const std::string& name, const PendingRevocation& revocation) {
  bool queued = false;
  auto s = Mutate([&](File& file) -> Result<bool> {
    // True means the credential really was abandoned, and it stays true when the revocation was
    // already queued and no write is needed.
    queued = !CompletedElsewhere(file, name, revocation.controlKey);
    return queued && QueueOnce(file, revocation);
  });
  if (!s) return Unexpected(s.error());
  return queued;
}

Status RestoreProfile(const std::string& name, const std::string& expectedControlKey,
                      std::shared_ptr<const Profile> previous) {
  return Mutate([&](File& file) -> Result<bool> {
    auto it = file.profiles.find(name);
    std::string stored = it == file.profiles.end() ? "" : it->second.controlKey;
    // Succeeds without writing, so a roll-back that comes too late is harmless to the newer
    // sign-in.
    if (stored != expectedControlKey) return false;  // a newer sign-in replaced it
    if (previous)
      file.profiles[name] = *previous;
    else
      file.profiles.erase(name);
    return true;
  });
}

Status CompleteProfileLogin(const std::string& name, const std::string& expectedControlKey) {
  return Mutate([&](File& file) -> Result<bool> {
    auto it = file.profiles.find(name);
    // Unlike RestoreProfile this fails on a mismatch, because the caller must not report a sign-in
    // whose credentials are no longer stored.
    if (it == file.profiles.end() || it->second.controlKey != expectedControlKey) return Fail("login attempt replaced");
    // Removing the mark makes the sign-in final: the device secret and the earlier profile go with
    // it, and CompletedElsewhere now recognises the entry as live.
    it->second.pendingLogin.reset();
    return true;
  });
}

Status QueuePendingRevocation(const PendingRevocation& revocation) {
  return Mutate([&](File& file) -> Result<bool> { return QueueOnce(file, revocation); });
}

Status RemovePendingRevocation(const std::string& controlKeyID) {
  return Mutate([&](File& file) -> Result<bool> {
    // An id that is not queued removes nothing and is no error, so the call can be repeated.
    std::erase_if(file.pendingRevocations, [&](const auto& r) { return r.controlKeyId == controlKeyID; });
    return true;
  });
}

// Queues the revocation and clears the credentials in a single write, so a crash cannot leave the
// key wiped but unqueued. The result covers only the profile's own key, not those of earlier
// profiles.
Result<bool> QueueProfileLogout(const std::string& name, const std::string& expectedAppUserID,
                                const std::string& expectedControlKeyID) {
  bool queued = false;
  auto s = Mutate([&](File& file) -> Result<bool> {
    queued = false;
    auto it = file.profiles.find(name);
    // Already signed out: succeeds with false and writes nothing.
    if (it == file.profiles.end() || it->second.controlKey.empty()) return false;
    Profile& p = it->second;
    // The caller chose this target from an earlier read. If another account or key has been stored
    // since, logout stops instead of ending the wrong session.
    if (!p.user || p.user->id != expectedAppUserID || p.controlKeyId != expectedControlKeyID)
      return Fail("logout target changed");
    if (!p.controlKeyId.empty() && !p.apiUrl.empty()) {
      file.pendingRevocations.push_back({p.apiUrl, p.user->id, p.controlKeyId, p.controlKey});
      queued = true;
    }
    // A pending sign-in still holds the profile it would restore; clearing it
    // drops those credentials too, so they are revoked as well.
    if (p.pendingLogin)
      for (const Profile* before = p.pendingLogin->previous.get(); before;
           before = before->pendingLogin ? before->pendingLogin->previous.get() : nullptr)
        if (auto revocation = RevocationOf(*before)) QueueOnce(file, *revocation);
    // Has to follow the loop above, which walks the chain this releases. Endpoints and the
    // registration invite are kept for the next sign-in.
    p.pendingLogin.reset();
    p.controlKeyId.clear();
    p.controlKey.clear();
    p.runtimeKey.clear();
    p.user.reset();
    return true;
  });
  if (!s) return Unexpected(s.error());
  return queued;
}

// The id and email are written even when empty. An image that is set but empty is written too,
// which keeps it distinct from no image.
Json EncodeUser(const User& u) {
  Json j = Json::object();
  j["id"] = u.id;
  if (!u.authUserId.empty()) j["authUserId"] = u.authUserId;
  j["email"] = u.email;
  if (!u.name.empty()) j["name"] = u.name;
  if (u.image) j["image"] = *u.image;
  return j;
}

// Checks JSON types only; ValidateUser, called when a signed-in profile is saved, insists on an id
// and email.
Result<User> DecodeUser(const Json& value) {
  auto r = JsonObjectReader::Open(value, "User");
  if (!r) return Unexpected(r.error());
  User u;
  for (auto [key, field] : {std::pair{"id", &u.id}, std::pair{"authUserId", &u.authUserId},
                            std::pair{"email", &u.email}, std::pair{"name", &u.name}}) {
    if (auto s = r->String(key, *field); !s) return Unexpected(s.error());
  }
  if (auto s = r->OptionalString("image", u.image); !s) return Unexpected(s.error());
  return u;
}

Json EncodeRegistrationInvite(const RegistrationInvite& invite) {
  Json j = Json::object();
  j["accountId"] = invite.accountId;
  j["deviceAuthorizationId"] = invite.deviceAuthorizationId;
  return j;
}

Result<RegistrationInvite> DecodeRegistrationInvite(const Json& value) {
  auto r = JsonObjectReader::Open(value, "RegistrationInvite");
  if (!r) return Unexpected(r.error());
  RegistrationInvite inv;
  if (auto s = r->String("accountId", inv.accountId); !s) return Unexpected(s.error());
  if (auto s = r->String("deviceAuthorizationId", inv.deviceAuthorizationId); !s) return Unexpected(s.error());
  return inv;
}

Json EncodeTimestamp(const Timestamp& t) {
  // The year-1 text is how Go's time.Time writes its zero value. DecodeTimestamp compares against
  // this exact string, so the two must match.
  return t.zero ? std::string("0001-01-01T00:00:00Z") : FormatRFC3339(t);
}

Result<Timestamp> DecodeTimestamp(const Json& value, const char* field) {
  // A null and the year-1 text both give the zero Timestamp, without going through the parser.
  if (value.is_null()) return Timestamp{};
  if (!value.is_string())
    return Failf("json: cannot unmarshal {} into field {} of type time.Time", JsonTypeName(value), field);
  const auto& s = value.get_ref<const std::string&>();
  if (s == "0001-01-01T00:00:00Z") return Timestamp{};
  return ParseRFC3339(s);
}

// An empty File encodes as {"profiles":{}}: the queue is left out when empty, but profiles is
// always present.
Json EncodeFile(const File& file) {
  Json j = Json::object();
  if (!file.pendingRevocations.empty()) {
    Json list = Json::array();
    for (const auto& r : file.pendingRevocations) {
      Json e = Json::object();
      e["apiUrl"] = r.apiUrl;
      e["appUserId"] = r.appUserId;
      e["controlKeyId"] = r.controlKeyId;
      // The entry carries the key itself, because logout wipes the profile's copy and the
      // revocation may be sent much later.
      e["controlKey"] = r.controlKey;
      list.push_back(std::move(e));
    }
    j["pendingRevocations"] = std::move(list);
  }
  Json profiles = Json::object();
  for (const auto& [name, p] : file.profiles) profiles[name] = EncodeProfile(p);
  j["profiles"] = std::move(profiles);
  return j;
}

// One malformed entry fails the whole decode. Skipping it would make the next save drop it for
// good.
Result<File> DecodeFile(const Json& value) {
  auto r = JsonObjectReader::Open(value, "File");
  if (!r) return Unexpected(r.error());
  File file;
  if (const Json* list = r->Member("pendingRevocations")) {
    if (!list->is_array())
      return Failf("json: cannot unmarshal {} into field File.pendingRevocations of type array", JsonTypeName(*list));
    for (const auto& item : *list) {
      auto e = JsonObjectReader::Open(item, "PendingRevocation");
      if (!e) return Unexpected(e.error());
      PendingRevocation rev;
      for (auto [key, field] : {std::pair{"apiUrl", &rev.apiUrl}, std::pair{"appUserId", &rev.appUserId},
                                std::pair{"controlKeyId", &rev.controlKeyId},
                                std::pair{"controlKey", &rev.controlKey}}) {
        if (auto s = e->String(key, *field); !s) return Unexpected(s.error());
      }
      file.pendingRevocations.push_back(std::move(rev));
    }
  }
  if (const Json* profiles = r->Member("profiles")) {
    if (!profiles->is_object())
      return Failf("json: cannot unmarshal {} into field File.profiles of type map", JsonTypeName(*profiles));
    for (const auto& [name, value] : profiles->items()) {
      // Names are not checked against the built-in list, so an entry under an unknown name
      // survives a load and save. Each profile starts its own nesting count at 0.
      auto p = DecodeProfile(value, 0);
      if (!p) return Unexpected(p.error());
      file.profiles[name] = std::move(*p);
    }
  }
  return file;
}

}  // namespace ravo::config
