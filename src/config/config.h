// The profile store: config.json in the state directory, one credential
// profile per platform environment, plus the queue of credentials that still
// have to be revoked remotely. Every mutation is load, change, atomic save.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

namespace ravo::config {

struct User {
  std::string id;
  std::string authUserId;
  std::string email;
  std::string name;
  std::optional<std::string> image;
};

struct RegistrationInvite {
  std::string accountId;
  std::string deviceAuthorizationId;
};

struct Profile;

struct PendingLogin {
  std::string deviceId;
  std::string deviceSecret;
  Timestamp expiresAt;
  std::shared_ptr<const Profile> previous;  // the profile before this sign-in, if any
};

struct Profile {
  std::optional<RegistrationInvite> registrationInvite;
  std::optional<PendingLogin> pendingLogin;
  std::string controlKeyId;
  std::string controlKey;
  std::string runtimeKey;
  std::string apiUrl;
  std::string riduUrl;
  std::optional<User> user;
};

struct PendingRevocation {
  std::string apiUrl;
  std::string appUserId;
  std::string controlKeyId;
  std::string controlKey;
};

struct File {
  std::vector<PendingRevocation> pendingRevocations;
  std::map<std::string, Profile> profiles;
};

struct BuiltinProfile {
  std::string Name;
  std::string APIURL;
  std::string RiduURL;
  std::string WebURL;
};

const std::vector<BuiltinProfile>& BuiltinProfiles();
const BuiltinProfile* FindBuiltin(std::string_view name);

Result<std::string> DirPath();
Result<std::string> Path();
Result<std::string> ActiveProfileName();
Result<File> Load();
Result<BuiltinProfile> ResolveProfile(const std::string& name, const File& file);
Result<std::string> ResolveRiduURL(const std::string& name, const File& file);

Status ValidateUser(const User& user);
// Checks an endpoint value; `blankIsUnconfigured` picks "is not configured"
// over "is required" for a blank value.
Status ValidateEndpoint(const std::string& raw, bool blankIsUnconfigured);
Status EnsureFilePermissions(const std::string& path);

Status SaveProfile(const std::string& name, const Profile& profile);

// The outcome of saving a sign-in's credentials with SaveSignInProfile.
struct SignInSave {
  // Why the stored profile was left alone; the credential was queued for
  // revocation in the same write instead, so it cannot end up nowhere.
  std::optional<Error> refused;
  // What pendingLogin.previous now holds: the profile a roll-back restores.
  std::shared_ptr<const Profile> previous;
};
// Saves the credentials a sign-in obtained, provided the stored profile still
// holds `readControlKey`, the control key it held when the sign-in read it
// (empty for none). A sign-in that resumes a pending one saves that very key,
// and is refused with "login attempt replaced" once it is gone; a new one is
// refused with "another login saved its credentials first" when another
// sign-in's key took its place, and goes ahead when the profile was only
// signed out. A pendingLogin gets as its previous the stored profile it
// replaces (for a resumed one, what that one would restore). Validation as in
// SaveProfile.
Result<SignInSave> SaveSignInProfile(const std::string& name, const Profile& profile,
                                     const std::string& readControlKey);
Status RestoreProfile(const std::string& name, const std::string& expectedControlKey,
                      std::shared_ptr<const Profile> previous);
// Queues the revocation of the credential an abandoned sign-in saved under
// `name`, as QueuePendingRevocation, unless the stored profile holds that
// credential without the pending mark: another `ravo login` resumed the
// sign-in and completed it, so it is the live sign-in. Returns false, having
// written nothing, in that case; the roll-back then leaves the profile too.
Result<bool> QueueAbandonedSignInRevocation(const std::string& name, const PendingRevocation& revocation);
Status CompleteProfileLogin(const std::string& name, const std::string& expectedControlKey);
Status QueuePendingRevocation(const PendingRevocation& revocation);
Status RemovePendingRevocation(const std::string& controlKeyID);
// Returns whether a remote revocation was queued. The credentials held in a
// pending sign-in's `previous` are queued as well (once each).
Result<bool> QueueProfileLogout(const std::string& name, const std::string& expectedAppUserID,
                                const std::string& expectedControlKeyID);

// JSON forms shared with the platform client.
Json EncodeUser(const User& user);
Result<User> DecodeUser(const Json& value);
Json EncodeRegistrationInvite(const RegistrationInvite& invite);
Result<RegistrationInvite> DecodeRegistrationInvite(const Json& value);
Json EncodeTimestamp(const Timestamp& t);
Result<Timestamp> DecodeTimestamp(const Json& value, const char* field);
Json EncodeFile(const File& file);
Result<File> DecodeFile(const Json& value);

}  // namespace ravo::config
