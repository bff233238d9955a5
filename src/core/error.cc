/*
 * Builds error values as trees of causes. Copies of an Error share one Impl, so the factories here
 * fill it in before handing the error out.
 */
#include "core/error.h"

namespace ravo {

Error::Error(std::string message, ErrorCode code) : impl_(std::make_shared<Impl>()) {
  impl_->text = std::move(message);
  impl_->code = code;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  return WrapText(fmt::format("{}: {}", prefix, cause.Message()), cause);
}

Error Error::WrapText(std::string text, const Error& cause) {
  Error e(std::move(text));
  // The wrapper's own code stays kUnknown; the cause's code is found through Is.
  e.impl_->causes.push_back(cause);
  return e;
}

Error Error::Join(const std::vector<Error>& errors) {
  std::string text;
  for (const auto& e : errors) {
    // Texts "a" and "b" give two lines; an empty list gives an empty text.
    if (!text.empty()) text += '\n';
    text += e.Message();
  }
  Error joined(std::move(text));
  joined.impl_->causes = errors;
  return joined;
}

Error Error::Canceled() { return Error("context canceled", ErrorCode::kCanceled); }

Error Error::DeadlineExceeded(std::string detail) {
  std::string text = "context deadline exceeded";
  if (!detail.empty()) text += " (" + detail + ")";
  return Error(std::move(text), ErrorCode::kDeadlineExceeded);
}

// Searches depth first, so it also finds a code inside joined errors.
bool Error::Is(ErrorCode code) const {
  if (impl_->code == code) return true;
  for (const auto& c : impl_->causes)
    if (c.Is(code)) return true;
  return false;
}

}  // namespace ravo
