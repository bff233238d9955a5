/*
 * Compiles the client's regular expressions on first use and shares that one set from then on;
 * WarmUp merely triggers this early.
 */
#include "client/patterns.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace ravo::client {

const Patterns& Patterns::Get() {
  // A function-local static is initialised once even with concurrent callers. The object is never
  // deleted, so it stays usable during exit.
  static const Patterns* patterns = [] {
    // The initialisers are positional and must follow the field order in the struct.
    auto* p = new Patterns{
        RE2(R"(^((\d\d[2468][048]|\d\d[13579][26]|\d\d0[48]|[02468][048]00|[13579][26]00)-02-29|\d{4}-((0[13578]|1[02])-(0[1-9]|[12]\d|3[01])|(0[469]|11)-(0[1-9]|[12]\d|30)|(02)-(0[1-9]|1\d|2[0-8])))T([01]\d|2[0-3]):[0-5]\d(:[0-5]\d(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})$)"),
        RE2(R"(^(0|[1-9]\d*)$)"),
        RE2(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)"),
        RE2(R"((?i)^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$)"),
    };
    for (const RE2* re : {&p->billingTimestamp, &p->creditAmount, &p->mediaJobID, &p->shareSlug})
      if (!re->ok()) {
        fmt::print(stderr, "invalid built-in pattern {}: {}\n", re->pattern(), re->error());
        std::abort();
      }
    return p;
  }();
  return *patterns;
}

void WarmUp() { Patterns::Get(); }

}  // namespace ravo::client
