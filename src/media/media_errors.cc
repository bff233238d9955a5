/*
 * Turns a failed media API call into one line for the user. The error code picks a sentence from a
 * fixed table, except that a 409 whose body names an earlier task gets advice to retrieve that
 * task instead. Both paths end in the same suffix of code and status, so the raw code stays
 * visible whatever the sentence says.
 */
#include "media/media_errors.h"

#include <string_view>
#include <utility>

#include "client/api_error.h"
#include "core/json.h"
#include "core/text.h"

namespace ravo::media {
namespace {

// Codes match exactly and the first match wins. Some codes share a sentence; the code in the
// suffix tells them apart.
constexpr std::pair<std::string_view, std::string_view> kMediaErrorMessages[] = {
    {"invalid_request", "the media request is invalid"},
    {"insufficient_balance", "insufficient credits; recharge before retrying"},
    {"asset_not_found", "the media asset does not exist or is not accessible"},
    {"image_task_not_found", "the image task does not exist or has expired"},
    {"video_task_not_found", "the video task does not exist or has expired"},
    {"upload_incomplete", "the object upload did not complete"},
    {"request_in_progress", "the same media request is still in progress"},
    {"video_content_expired", "the provider no longer retains this video"},
    {"asset_too_large", "the media asset is larger than the 2 MiB limit"},
    {"unsupported_media_type", "the media type is not supported"},
    {"idempotency_key_reused", "the idempotency key was reused with a different request"},
    {"tier_limit_exceeded", "the workspace media rate or concurrency limit was reached"},
    {"media_persistence_failed", "generation succeeded but the output could not be persisted"},
    {"media_execution_unknown", "the provider execution result is unknown; this request will not be run again"},
    {"request_state_unknown", "the provider execution result is unknown; this request will not be run again"},
    {"provider_error", "the media provider could not complete the request"},
    {"media_persistence_pending", "generation succeeded and output persistence is still pending"},
    {"output_recovery_pending", "generation succeeded and output persistence is still pending"},
};

// The task a Kinora job already submitted with other inputs, named by a
// 409 idempotency_key_reused answer; empty when the answer names none.
std::string originalTaskID(const client::APIError& apiError) {
  if (apiError.StatusCode != 409 || apiError.Code != "idempotency_key_reused") return "";
  auto body = ParseJSON(apiError.Body);
  // A body that is not a JSON object counts as naming no task, so the caller falls back to the
  // table sentence.
  if (!body || !body->is_object()) return "";
  auto id = body->find("original_task_id");
  if (id == body->end() || !id->is_string()) return "";
  return id->get<std::string>();
}

// The view points at a string literal, so it outlives `code`.
std::string_view mediaErrorMessage(const std::string& code) {
  for (const auto& [known, message] : kMediaErrorMessages)
    if (code == known) return message;
  // An unlisted code such as "teapot" with status 418 ends up as "media API request failed
  // (teapot, HTTP 418)".
  return "media API request failed";
}

}  // namespace

// Convert only after the recovery decision: shouldRetainRecovery looks for the APIError, and given
// the result of this conversion it would find none and keep the record every time.
Error friendlyMediaError(const Error& err) {
  const client::APIError* apiError = err.As<client::APIError>();
  if (!apiError) return err;
  std::string message;
  if (std::string taskID = originalTaskID(*apiError); !taskID.empty()) {
    message = fmt::format(
        "this Kinora job already submitted task {} with different inputs. Retrieve that task by ID to recover its "
        "result. Use a new job only for an intentional new generation",
        Quote(taskID));
  } else {
    message = std::string(mediaErrorMessage(apiError->Code));
  }
  // The sentence goes in as an argument, not as the format string, so braces in a task ID are
  // printed as they are.
  return Error(fmt::format("{} ({}, HTTP {})", message, apiError->Code, apiError->StatusCode));
}

}  // namespace ravo::media
