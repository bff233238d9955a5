#include "media/state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "client/api_error.h"
#include "client/media.h"
#include "core/files.h"
#include "core/json_raw.h"
#include "core/random.h"
#include "core/sha256.h"
#include "core/text.h"

namespace ravo::media {

struct stateFile {
  std::map<std::string, AssetRecord> assets;
  std::map<std::string, RecoveryRecord> recoveries;
};

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr const char* kTempPattern = "state-*.tmp";
constexpr auto kLockPoll = std::chrono::milliseconds(25);
constexpr auto kLockGiveUp = std::chrono::seconds(5);
// Transactions hold the lock for milliseconds; a lock file this old was left
// by a process that died holding it.
constexpr auto kStaleLock = std::chrono::seconds(30);
constexpr auto kRecoveryLifetime = std::chrono::hours(24);
// Asset records and pending submissions take kilobytes; a file near this
// size is not ours.
constexpr size_t kMaxStateBytes = size_t(64) << 20;

using SystemTime = std::chrono::system_clock::time_point;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Moves `i` from the opening quote of a string token to just past its
// closing quote.
size_t skipString(std::string_view raw, size_t i) {
  for (++i; i < raw.size(); ++i) {
    if (raw[i] == '\\')
      ++i;
    else if (raw[i] == '"')
      return i + 1;
  }
  return i;
}

// A valid JSON value without the white space between its tokens. Strings are
// copied byte for byte (escapes included), so a payload read back from the
// indented file is exactly the compact text that was first sent.
std::string withoutWhiteSpace(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] == '"') {
      size_t end = skipString(raw, i);
      out.append(raw.substr(i, end - i));
      i = end;
    } else {
      if (!isJSONSpace(raw[i])) out += raw[i];
      ++i;
    }
  }
  return out;
}

// Indents compact JSON by two spaces per level, as the file is written:
// empty objects and arrays stay "{}" and "[]", strings are not touched.
std::string indented(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool opened = false;  // a bracket was just written; its first member is due
  auto newline = [&] {
    out += '\n';
    out.append(size_t(depth) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size();) {
    char c = compact[i];
    if (opened && c != '}' && c != ']') {
      opened = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        size_t end = skipString(compact, i);
        out.append(compact.substr(i, end - i));
        i = end;
        continue;
      }
      case '{':
      case '[':
        opened = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (opened) {
          opened = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
    ++i;
  }
  return out;
}

std::string formatTime(SystemTime t) { return FormatRFC3339(Timestamp::FromSystem(t, /*local=*/false)); }

std::string quoted(const std::string& s) { return EncodeJSON(Json(s)); }

Result<SystemTime> readTime(const JsonObjectReader& reader, const char* key) {
  std::string text;
  RAVO_TRY(reader.String(key, text));
  if (text.empty()) return SystemTime{};
  RAVO_ASSIGN_OR_RETURN(Timestamp t, ParseRFC3339(text));
  return t.ToSystem();
}

Result<std::map<std::string, AssetRecord>> decodeAssets(std::string_view raw) {
  std::map<std::string, AssetRecord> assets;
  RAVO_ASSIGN_OR_RETURN(Json value, ParseJSON(raw));
  if (value.is_null()) return assets;
  if (!value.is_object()) return Failf("assets: expected object, got {}", JsonTypeName(value));
  for (const auto& [digest, record] : value.items()) {
    RAVO_ASSIGN_OR_RETURN(auto reader, JsonObjectReader::Open(record, "AssetRecord"));
    AssetRecord asset;
    RAVO_TRY(reader.String("asset_id", asset.AssetID));
    RAVO_ASSIGN_OR_RETURN(asset.SavedAt, readTime(reader, "saved_at"));
    assets[digest] = std::move(asset);
  }
  return assets;
}

Result<RecoveryRecord> decodeRecovery(std::string_view raw) {
  RecoveryRecord record;
  RAVO_ASSIGN_OR_RETURN(Json value, ParseJSON(raw));
  RAVO_ASSIGN_OR_RETURN(auto reader, JsonObjectReader::Open(value, "RecoveryRecord"));
  RAVO_TRY(reader.String("fingerprint", record.Fingerprint));
  RAVO_TRY(reader.String("endpoint", record.Endpoint));
  RAVO_TRY(reader.String("idempotency_key", record.IdempotencyKey));
  if (const Json* ids = reader.Member("asset_ids")) {
    if (!ids->is_array()) return Failf("RecoveryRecord.asset_ids: expected array, got {}", JsonTypeName(*ids));
    for (const Json& id : *ids) {
      if (!id.is_string()) return Failf("RecoveryRecord.asset_ids: expected string, got {}", JsonTypeName(id));
      record.AssetIDs.push_back(id.get<std::string>());
    }
  }
  RAVO_ASSIGN_OR_RETURN(record.ExpiresAt, readTime(reader, "expires_at"));
  // The payload is taken from the file's own bytes, never from the decoded
  // tree, which would re-encode numbers and escapes.
  if (value.is_object()) {
    RAVO_ASSIGN_OR_RETURN(auto members, SplitRawJSONObject(raw));
    for (const auto& m : members)
      if (m.key == "payload") record.Payload = withoutWhiteSpace(m.value);
  }
  return record;
}

// The file's version (1 when the key is absent or null), read before the
// other members: a later format may shape them differently, and is to be
// refused as such rather than as a file that does not parse.
Result<int64_t> decodeVersion(const std::vector<RawJSONMember>& members) {
  int64_t version = 1;
  for (const auto& m : members) {
    if (m.key != "version") continue;
    RAVO_ASSIGN_OR_RETURN(Json v, ParseJSON(m.value));
    if (v.is_null()) continue;
    if (!v.is_number_integer()) return Failf("version: expected integer, got {}", std::string(m.value));
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
      return Failf("version: {} overflows an integer", std::string(m.value));
    version = v.get<int64_t>();
  }
  return version;
}

Result<stateFile> decodeState(std::string_view text, int64_t& version) {
  stateFile state;
  version = 1;
  if (Trim(text) == "null") return state;
  RAVO_ASSIGN_OR_RETURN(auto members, SplitRawJSONObject(text));
  RAVO_ASSIGN_OR_RETURN(version, decodeVersion(members));
  if (version != 1) return state;
  for (const auto& m : members) {
    if (m.key == "assets") {
      RAVO_ASSIGN_OR_RETURN(state.assets, decodeAssets(m.value));
    } else if (m.key == "recoveries") {
      state.recoveries.clear();
      if (m.value == "null") continue;
      RAVO_ASSIGN_OR_RETURN(auto records, SplitRawJSONObject(m.value));
      for (const auto& r : records) {
        RAVO_ASSIGN_OR_RETURN(RecoveryRecord record, decodeRecovery(r.value));
        state.recoveries[r.key] = std::move(record);
      }
    }
  }
  return state;
}

// The file's bytes: the compact document (payloads spliced in as they are)
// indented as a whole, with a final newline.
Result<std::string> encodeState(const stateFile& state) {
  std::string doc = R"({"version":1,"assets":{)";
  bool first = true;
  for (const auto& [digest, asset] : state.assets) {
    if (!std::exchange(first, false)) doc += ',';
    doc += quoted(digest) + R"(:{"asset_id":)" + quoted(asset.AssetID) + R"(,"saved_at":)" +
           quoted(formatTime(asset.SavedAt)) + '}';
  }
  doc += R"(},"recoveries":{)";
  first = true;
  for (const auto& [fingerprint, r] : state.recoveries) {
    std::string payload = r.Payload.empty() ? "null" : r.Payload;
    if (auto valid = ValidateJSON(payload); !valid)
      return Unexpected(Error::Wrap(fmt::format("payload of recovery {}", fingerprint), valid.error()));
    if (!std::exchange(first, false)) doc += ',';
    doc += quoted(fingerprint) + R"(:{"fingerprint":)" + quoted(r.Fingerprint) + R"(,"endpoint":)" +
           quoted(r.Endpoint) + R"(,"idempotency_key":)" + quoted(r.IdempotencyKey) + R"(,"payload":)" +
           withoutWhiteSpace(payload);
    if (!r.AssetIDs.empty()) doc += R"(,"asset_ids":)" + EncodeJSON(Json(r.AssetIDs));
    doc += R"(,"expires_at":)" + quoted(formatTime(r.ExpiresAt)) + '}';
  }
  doc += "}}";
  return indented(doc) + "\n";
}

// The lock is the existence of the lock file; `dev`/`ino` tell our file
// from one another process made after breaking ours as stale.
struct heldLock {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool isStale(const struct stat& st) {
  auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return std::chrono::system_clock::now() - modified > kStaleLock;
}

// Removes the stale lock file `seen`. It is first moved aside, so that when
// several waiters break the same stale lock at once, the one that moves a
// fresh lock (taken meanwhile by the first) sees it and puts it back instead
// of deleting it. False when the lock cannot be removed at all.
bool breakStaleLock(const std::string& lockPath, const struct stat& seen) {
  auto suffix = RandomHex(8);
  if (!suffix) return false;
  std::string aside = lockPath + ".stale-" + *suffix;
  if (::rename(lockPath.c_str(), aside.c_str()) != 0) return errno == ENOENT;
  struct stat moved;
  if (::lstat(aside.c_str(), &moved) == 0 && !sameFile(moved, seen)) (void)::link(aside.c_str(), lockPath.c_str());
  ::unlink(aside.c_str());
  return true;
}

Result<heldLock> acquireFileLock(const Context& ctx, const std::string& lockPath, const stateLockWait& wait) {
  const auto start = wait.now();
  for (;;) {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
      heldLock lock{lockPath};
      struct stat st;
      if (::fstat(fd, &st) == 0) {
        lock.dev = st.st_dev;
        lock.ino = st.st_ino;
      }
      if (::close(fd) != 0) {
        int err = errno;
        ::unlink(lockPath.c_str());
        return Wrapped("close media state lock", SysError("close", lockPath, err));
      }
      return lock;
    }
    if (errno != EEXIST) return Wrapped("create media state lock", SysError("open", lockPath, errno));
    struct stat st;
    if (::lstat(lockPath.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // released just now
      return Wrapped("create media state lock", SysError("stat", lockPath, errno));
    }
    if (isStale(st) && breakStaleLock(lockPath, st)) continue;
    if (wait.now() - start > kLockGiveUp) return Fail("media state is busy; retry the command");
    if (!wait.sleep(ctx, kLockPoll) || ctx.Done()) return Unexpected(ctx.Err().value_or(Error::Canceled()));
  }
}

void releaseFileLock(const heldLock& lock) {
  struct stat st;
  if (::lstat(lock.path.c_str(), &st) != 0) return;
  if (lock.ino != 0 && (st.st_dev != lock.dev || st.st_ino != lock.ino)) return;  // no longer ours
  ::unlink(lock.path.c_str());
}

void pruneExpired(stateFile& state, SystemTime now) {
  std::erase_if(state.recoveries, [&](const auto& entry) { return entry.second.ExpiresAt <= now; });
}

const AtomicWriteTexts kSaveTexts{
    "create temporary media state", "secure temporary media state", "write temporary media state",
    "sync temporary media state",   "close temporary media state",  "replace media state",
    "sync media state directory",   "secure media state",
};

Status saveState(const std::string& dir, const std::string& path, const stateFile& state) {
  auto bytes = encodeState(state);
  if (!bytes) return Wrapped("marshal media state", bytes.error());
  // Every writer holds the lock, so a temp file already here was left by
  // one that was killed mid-save.
  RemoveLeftoverTempFiles(dir, kTempPattern);
  return WriteFileAtomic(path, *bytes, kFileMode, kTempPattern, kSaveTexts);
}

Result<stateFile> loadState(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return stateFile{};
    return Wrapped("read media state", SysError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Wrapped("read media state", SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Wrapped("read media state", NotRegularFileError(path, st.st_mode));
  auto text = ReadAtMost(fd.get(), path, kMaxStateBytes);
  if (!text) return Wrapped("read media state", text.error());
  int64_t version = 1;
  auto state = decodeState(*text, version);
  if (!state) return Wrapped("parse media state", state.error());
  if (version != 1) return Failf("unsupported media state version {}", version);
  return state;
}

}  // namespace

StateStore::StateStore(std::string stateDir, Clock now) : StateStore(std::move(stateDir), std::move(now), {}) {}

StateStore::StateStore(std::string stateDir, Clock now, stateLockWait lockWait)
    : dir_(JoinPath(stateDir, "media")),
      path_(JoinPath(dir_, "state.json")),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      lockWait_(std::move(lockWait)) {
  if (!lockWait_.now) lockWait_.now = [] { return std::chrono::steady_clock::now(); };
  if (!lockWait_.sleep)
    lockWait_.sleep = [](const Context& ctx, std::chrono::milliseconds d) { return ctx.WaitFor(d); };
}

Status StateStore::withState(const Context& ctx, bool write, const std::function<Status(stateFile&)>& update) const {
  if (auto made = MkdirAll(dir_, kDirMode); !made) return Wrapped("create media state directory", made.error());
  if (::chmod(dir_.c_str(), kDirMode) != 0)
    return Wrapped("secure media state directory", SysError("chmod", dir_, errno));
  RAVO_ASSIGN_OR_RETURN(heldLock lock, acquireFileLock(ctx, path_ + ".lock", lockWait_));
  struct releaseOnExit {
    const heldLock& lock;
    ~releaseOnExit() { releaseFileLock(lock); }
  } release{lock};
  RAVO_ASSIGN_OR_RETURN(stateFile state, loadState(path_));
  RAVO_TRY(update(state));
  if (write) RAVO_TRY(saveState(dir_, path_, state));
  return {};
}

Result<std::optional<AssetRecord>> StateStore::Asset(const Context& ctx, const std::string& digest) const {
  std::optional<AssetRecord> found;
  RAVO_TRY(withState(ctx, false, [&](stateFile& state) -> Status {
    if (auto it = state.assets.find(digest); it != state.assets.end()) found = it->second;
    return {};
  }));
  return found;
}

Status StateStore::SaveAsset(const Context& ctx, const std::string& digest, const std::string& assetID) const {
  return withState(ctx, true, [&](stateFile& state) -> Status {
    state.assets[digest] = AssetRecord{assetID, now_()};
    return {};
  });
}

Status StateStore::InvalidateAsset(const Context& ctx, const std::string& assetID) const {
  return withState(ctx, true, [&](stateFile& state) -> Status {
    std::erase_if(state.assets, [&](const auto& entry) { return entry.second.AssetID == assetID; });
    std::erase_if(state.recoveries, [&](const auto& entry) {
      const auto& ids = entry.second.AssetIDs;
      return std::find(ids.begin(), ids.end(), assetID) != ids.end();
    });
    return {};
  });
}

Result<std::optional<RecoveryRecord>> StateStore::Recovery(const Context& ctx, const std::string& fingerprint) const {
  std::optional<RecoveryRecord> found;
  RAVO_TRY(withState(ctx, true, [&](stateFile& state) -> Status {
    pruneExpired(state, now_());
    if (auto it = state.recoveries.find(fingerprint); it != state.recoveries.end()) found = it->second;
    return {};
  }));
  return found;
}

Status StateStore::SaveRecovery(const Context& ctx, RecoveryRecord record) const {
  return withState(ctx, true, [&](stateFile& state) -> Status {
    if (record.ExpiresAt == SystemTime{}) record.ExpiresAt = now_() + kRecoveryLifetime;
    state.recoveries[record.Fingerprint] = record;
    return {};
  });
}

Result<RecoveryRecord> StateStore::RecoveryOrSave(const Context& ctx, RecoveryRecord candidate) const {
  RAVO_TRY(withState(ctx, true, [&](stateFile& state) -> Status {
    const auto now = now_();
    pruneExpired(state, now);
    if (auto it = state.recoveries.find(candidate.Fingerprint); it != state.recoveries.end()) {
      candidate = it->second;
      return {};
    }
    if (candidate.ExpiresAt == SystemTime{}) candidate.ExpiresAt = now + kRecoveryLifetime;
    state.recoveries[candidate.Fingerprint] = candidate;
    return {};
  }));
  return candidate;
}

Status StateStore::DeleteRecovery(const Context& ctx, const std::string& fingerprint) const {
  return withState(ctx, true, [&](stateFile& state) -> Status {
    state.recoveries.erase(fingerprint);
    return {};
  });
}

Result<std::string> newIdempotencyKey() {
  auto bytes = RandomBytes(16);
  if (!bytes) return Wrapped("generate idempotency key", bytes.error());
  std::string& b = *bytes;
  b[6] = char((uint8_t(b[6]) & 0x0f) | 0x40);
  b[8] = char((uint8_t(b[8]) & 0x3f) | 0x80);
  return "ravo_" + HexEncode(b);
}

Result<RecoveryRecord> prepareRecovery(const Context& ctx, const StateStore& store, const std::string& baseURL,
                                       const std::string& endpoint, const Json& payload,
                                       const std::vector<std::string>& assetIDs) {
  const std::string canonical = EncodeJSON(payload);
  RAVO_ASSIGN_OR_RETURN(std::string jobID, client::KinoraJobID(baseURL));
  std::string input = endpoint;
  if (!jobID.empty()) {
    input += '\0';
    input += "kinora";
    input += '\0';
    input += jobID;
  }
  input += '\n';
  input += canonical;
  const std::string fingerprint = "sha256:" + HexDigest(SHA256(input));

  // The lookup and the save are one transaction, so a live record is
  // returned unchanged (its key and stored payload are what is sent), and
  // the same command started twice at once does not submit under two keys.
  RecoveryRecord candidate;
  candidate.Fingerprint = fingerprint;
  candidate.Endpoint = endpoint;
  if (!jobID.empty()) {
    candidate.IdempotencyKey = jobID;
  } else {
    RAVO_ASSIGN_OR_RETURN(candidate.IdempotencyKey, newIdempotencyKey());
  }
  candidate.Payload = canonical;
  candidate.AssetIDs = assetIDs;
  return store.RecoveryOrSave(ctx, std::move(candidate));
}

bool shouldRetainRecovery(const Error& requestErr) {
  const auto* api = requestErr.As<client::APIError>();
  if (!api) return true;  // no answer, or one that could not be read: the outcome is unknown
  if (api->Code.empty()) return api->StatusCode >= 500 && api->StatusCode <= 599;
  return api->Code == "request_in_progress" || api->Code == "media_persistence_pending" ||
         api->Code == "output_recovery_pending";
}

Result<bool> handleRecoveryResult(const Context& ctx, const StateStore& store, const std::string& fingerprint,
                                  const Error& requestErr) {
  if (shouldRetainRecovery(requestErr)) return true;
  RAVO_TRY(store.DeleteRecovery(ctx, fingerprint));
  return false;
}

void deleteRecoveryWithWarning(const Context& ctx, const StateStore& store, const std::string& fingerprint,
                               std::ostream& errOut) {
  if (auto deleted = store.DeleteRecovery(ctx, fingerprint); !deleted)
    errOut << "warning: could not clear local media recovery state: " << deleted.error().Message() << "\n";
}

}  // namespace ravo::media
