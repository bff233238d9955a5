// The media state store: `media/state.json` under the state directory,
// shared by every ravo process of the user under a lock file. It remembers
// which normalised input image became which media asset, and the
// idempotency key and exact payload of each submission not yet answered, so
// re-running a command after a crash or an ambiguous answer re-sends the
// identical request under the same key.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace ravo::media {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct AssetRecord {
  std::string AssetID;
  std::chrono::system_clock::time_point SavedAt;
};

struct RecoveryRecord {
  std::string Fingerprint;     // "sha256:" and 64 hex digits; also the map key
  std::string Endpoint;        // the submission path, e.g. "/api/v1/media/images/edits"
  std::string IdempotencyKey;  // sent as Idempotency-Key
  std::string Payload;         // the exact request body (compact JSON text)
  std::vector<std::string> AssetIDs;
  // The epoch means "not set": saving sets now + 24 h.
  std::chrono::system_clock::time_point ExpiresAt{};
};

// How a transaction waits while another process holds the lock: the
// monotonic clock its 5 s are measured on and the 25 ms pause (false when
// the context ended). Empty members are the real clock and a context wait.
struct stateLockWait {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<bool(const Context&, std::chrono::milliseconds)> sleep;
};

// The decoded file (state_store.cc).
struct stateFile;

class StateStore {
 public:
  // `stateDir` is the configuration directory; the store lives in its
  // "media" directory. An empty `now` is the system clock.
  StateStore(std::string stateDir, Clock now);
  StateStore(std::string stateDir, Clock now, stateLockWait lockWait);

  const std::string& Path() const { return path_; }

  Result<std::optional<AssetRecord>> Asset(const Context& ctx, const std::string& digest) const;
  Status SaveAsset(const Context& ctx, const std::string& digest, const std::string& assetID) const;
  // Drops every asset record of that asset and every recovery referencing it.
  Status InvalidateAsset(const Context& ctx, const std::string& assetID) const;
  // Prunes expired recoveries (always rewriting the file), then looks up.
  Result<std::optional<RecoveryRecord>> Recovery(const Context& ctx, const std::string& fingerprint) const;
  Status SaveRecovery(const Context& ctx, RecoveryRecord record) const;
  // In one transaction: prunes expired recoveries and returns the live one
  // under `candidate`'s fingerprint, or saves `candidate` (as SaveRecovery)
  // and returns it. Identical commands run at once so share one key.
  Result<RecoveryRecord> RecoveryOrSave(const Context& ctx, RecoveryRecord candidate) const;
  Status DeleteRecovery(const Context& ctx, const std::string& fingerprint) const;

 private:
  Status withState(const Context& ctx, bool write, const std::function<Status(stateFile&)>& update) const;

  std::string dir_;
  std::string path_;
  Clock now_;
  stateLockWait lockWait_;
};

// "ravo_" and 32 lower-case hex digits of 16 random bytes with the
// version-4 UUID bits set.
Result<std::string> newIdempotencyKey();

// The recovery record a submission of `payload` to `endpoint` uses: the live
// one of an identical earlier attempt, or a new one (saved). `baseURL`
// decides Kinora attribution: its job id becomes the key and part of the
// fingerprint.
Result<RecoveryRecord> prepareRecovery(const Context& ctx, const StateStore& store, const std::string& baseURL,
                                       const std::string& endpoint, const Json& payload,
                                       const std::vector<std::string>& assetIDs);

// True when a failed submission's outcome is unknown or still pending on
// the server: the record must stay so a re-run reuses its key.
bool shouldRetainRecovery(const Error& requestErr);
// After a failed submission: deletes the recovery unless it must stay.
// Returns whether it was retained.
Result<bool> handleRecoveryResult(const Context& ctx, const StateStore& store, const std::string& fingerprint,
                                  const Error& requestErr);
// After a successful one; a failure only warns on `stderr`.
void deleteRecoveryWithWarning(const Context& ctx, const StateStore& store, const std::string& fingerprint,
                               std::ostream& errOut);

}  // namespace ravo::media
