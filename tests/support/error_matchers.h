// Matchers for Result and Status: a failure is asserted by its exact text
// (and, where it matters, its code), never as a bare "not ok".
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "core/error.h"

namespace ravo::testing {

// EXPECT_THAT(SaveProfile(...), IsOk());
MATCHER(IsOk, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().Message() << "\"";
  return false;
}

// EXPECT_THAT(Load(), FailsWith("read config: …"));
MATCHER_P(FailsWith, text, "fails with \"" + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().Message() << "\"";
  return arg.error().Message() == std::string(text);
}

// A failure whose text matches `textMatcher` (HasSubstr, StartsWith, ...).
MATCHER_P(FailsWithText, textMatcher, "fails with a matching text") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().Message() << "\"";
  return ::testing::ExplainMatchResult(textMatcher, arg.error().Message(), result_listener);
}

// A failure of a canonical class, with its text matching `textMatcher`.
MATCHER_P2(FailsWithCode, code, textMatcher, "fails with the given code and text") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().Message() << "\"";
  return arg.error().Is(code) &&
         ::testing::ExplainMatchResult(textMatcher, arg.error().Message(), result_listener);
}

// A failure whose chain carries a payload of type T satisfying `payloadMatcher`.
template <class T, class M>
auto FailsWithPayload(M payloadMatcher) {
  return ::testing::ResultOf(
      "the error's payload",
      [](const auto& r) -> const T* { return r.has_value() ? nullptr : r.error().template As<T>(); },
      ::testing::Pointee(payloadMatcher));
}

}  // namespace ravo::testing
