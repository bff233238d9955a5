// The public viewer link of a share. The platform sends a URL with every
// share answer, but a link is shown only when it is exactly the canonical
// viewer URL for that project and slug on an HTTPS origin; anything else is
// reported as unavailable with a code, never printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace ravo::client {

inline constexpr const char* kShareIdentityInvalid = "PUBLIC_SHARE_IDENTITY_INVALID";
inline constexpr const char* kShareWebURLUnavailable = "PUBLIC_SHARE_WEB_URL_UNAVAILABLE";

// Why a share has no link to show: "status" and "code".
struct ShareRiduUnavailable {
  std::string Status;
  std::string Code;
};

// What a share answer's link comes to: a URL to show, or none and a record.
struct ShareRidu {
  std::string URL;
  std::optional<ShareRiduUnavailable> Unavailable;
};

// Share identities are trimmed of Unicode white space (but not U+0085) and
// of byte order marks.
std::string TrimShareText(std::string_view s);
// A version-4 UUID in either letter case.
bool IsStableShareSlug(std::string_view slug);
// Fails with PUBLIC_SHARE_IDENTITY_INVALID.
Status checkShareIdentity(std::string_view projectID, std::string_view slug);
// "https://host[:port]" with a lowercase host and no default port, or an error.
Result<std::string> normalizeShareViewerOrigin(std::string_view origin);
// The escaping of JavaScript's encodeURIComponent, byte by byte.
std::string encodeURIComponent(std::string_view s);
// origin + "/artifact/" + project + "/" + slug, each part encoded.
Result<std::string> ShareViewerURL(std::string_view origin, std::string_view projectID, std::string_view slug);
ShareRidu verifyShareRidu(std::string_view projectID, std::string_view slug, std::string_view serverURL,
                          const std::optional<ShareRiduUnavailable>& serverRidu);

Json EncodeShareRiduUnavailable(const ShareRiduUnavailable& ridu);
// A "ridu" member, absent when `value` is null or missing.
Result<std::optional<ShareRiduUnavailable>> DecodeShareRiduUnavailable(const Json* value, std::string_view typeName);
// Writes "url" and "ridu" of `ridu` into `out` (each only when present).
void PutShareRidu(Json& out, const ShareRidu& ridu);

}  // namespace ravo::client
