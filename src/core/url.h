// A small URL parser with the leniency of a browser-grade client: it accepts
// relative forms and only rejects malformed syntax (control characters, a
// missing scheme before ":", a bad port, a bad percent escape).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ravo {

struct Url {
  std::string scheme;    // lower-cased
  std::string opaque;    // for "scheme:opaque" forms
  std::string userinfo;  // raw, without "@"
  std::string host;      // host[:port], raw
  std::string path;      // raw (still escaped)
  std::string rawQuery;
  bool hasQuery = false;
  std::string fragment;  // raw
  bool hasFragment = false;

  static Result<Url> Parse(std::string_view raw);
  std::string String() const;
  // Host without port or brackets.
  std::string Hostname() const;
};

// Decoded query parameters: each key with its values, in key order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
Result<QueryValues> ParseQuery(std::string_view rawQuery);
// The pairs of `rawQuery` that decode; a pair with a malformed escape is
// dropped and the others kept (what Go's URL.Query() gives).
QueryValues ParseQueryKeepingValid(std::string_view rawQuery);
// Encodes in key order, values in their order, with query escaping.
std::string EncodeQuery(const QueryValues& values);

}  // namespace ravo
