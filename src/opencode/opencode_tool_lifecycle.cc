/*
 * Builds a reduced copy of a tool's metadata by allow-list: output keys are fixed here, strings
 * must match a known name, and integers must lie in a range. parseOpenCodeToolLifecycle hands the
 * two halves to execution and toolTerminal, which check their required fields first and then copy
 * the optional ones through fieldCopier. A bad required field discards its whole object, while a
 * bad optional field is just left out. Free text from the input therefore does not reach the
 * result.
 */
#include "opencode/opencode_tool_lifecycle.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace ravo::opencode {
namespace {

// The largest integer a JavaScript number holds exactly.
constexpr int64_t kMaxSafeInteger = 9007199254740991;
// Held as int64_t so that they compare directly with the widened values in fieldCopier::integer.
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

using nameSet = std::unordered_set<std::string_view>;

// An event whose phase is not listed here is dropped whole, so a new phase must be added before it
// shows up in the result. The set holds views of string literals, which live as long as the
// program.
const nameSet& executionPhases() {
  static const nameSet set{"spawn_requested", "spawn", "spawn_error", "exit", "close", "stdout_close",
                           "stderr_close", "kill_requested", "kill_sent", "kill_failed", "release_started",
                           "release_finished", "deadline", "abort_observed", "kill_settled",
                           "output_consumer_finished", "output_sink_close_requested", "output_sink_settled",
                           "executor_settled"};
  return set;
}

// Names outside this set are replaced by "UnknownError" in errorChain, so the entry itself
// survives.
const nameSet& errorTypes() {
  static const nameSet set{"Error",       "TypeError",    "RangeError",      "AbortError",      "SystemError",
                           "PlatformError", "BadArgument", "SqlError",       "SqliteError",     "SQLiteError",
                           "UnknownError", "ConstraintError", "ConnectionError", "ToolFailure",
                           "ToolInvalidArgumentsError"};
  return set;
}

// Matching is exact and case-sensitive. A code outside this set is omitted, and the rest of its
// error entry is kept.
const nameSet& errorCodes() {
  static const nameSet set{
      "E2BIG", "EACCES", "EADDRINUSE", "EADDRNOTAVAIL", "EAFNOSUPPORT", "EAGAIN", "EALREADY", "EBADE", "EBADF",
      "EBADFD", "EBADMSG", "EBADR", "EBADRQC", "EBADSLT", "EBFONT", "EBUSY", "ECANCELED", "ECHILD", "ECHRNG",
      "ECOMM", "ECONNABORTED", "ECONNREFUSED", "ECONNRESET", "EDEADLK", "EDESTADDRREQ", "EDOM", "EDOTDOT",
      "EDQUOT", "EEXIST", "EFAULT", "EFBIG", "EHOSTUNREACH", "EHWPOISON", "EIDRM", "EILSEQ", "EINPROGRESS",
      "EINTR", "EINVAL", "EIO", "EISCONN", "EISDIR", "EISNAM", "EKEYEXPIRED", "EKEYREJECTED", "EKEYREVOKED",
      "EL2HLT", "EL2NSYNC", "EL3HLT", "EL3RST", "ELIBACC", "ELIBBAD", "ELIBEXEC", "ELIBMAX", "ELIBSCN", "ELOOP",
      "EMEDIUMTYPE", "EMFILE", "EMLINK", "EMSGSIZE", "EMULTIHOP", "ENAMETOOLONG", "ENETDOWN", "ENETRESET",
      "ENETUNREACH", "ENFILE", "ENOBUFS", "ENOANO", "ENOCSI", "ENODATA", "ENODEV", "ENOENT", "ENOEXEC", "ENOKEY",
      "ENOLCK", "ENOLINK", "ENOMEDIUM", "ENOMEM", "ENOMSG", "ENONET", "ENOPKG", "ENOPROTOOPT", "ENOSPC", "ENOSR",
      "ENOSTR", "ENOSYS", "ENOTCONN", "ENOTDIR", "ENOTEMPTY", "ENOTBLK", "ENOTNAM", "ENOTSOCK", "ENOTSUP",
      "ENOTTY", "ENOTUNIQ", "ENXIO", "EOPNOTSUPP", "EOVERFLOW", "EPERM", "EPFNOSUPPORT", "EPIPE", "EPROTO",
      "EPROTONOSUPPORT", "EPROTOTYPE", "ERANGE", "EREMCHG", "EREMOTE", "EREMOTEIO", "ERESTART", "ERFKILL", "EROFS",
      "ESHUTDOWN", "ESOCKTNOSUPPORT", "ESPIPE", "ESRCH", "ESTALE", "ESTRPIPE", "ETIME", "ETIMEDOUT", "ETXTBSY",
      "EUCLEAN", "EUNATCH", "EUSERS", "EWOULDBLOCK", "EXDEV", "EXFULL",
      "ABORT_ERR", "ERR_STREAM_PREMATURE_CLOSE",
      "SQLITE_ERROR", "SQLITE_INTERNAL", "SQLITE_PERM", "SQLITE_ABORT", "SQLITE_BUSY", "SQLITE_LOCKED",
      "SQLITE_NOMEM", "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR", "SQLITE_CORRUPT", "SQLITE_NOTFOUND",
      "SQLITE_FULL", "SQLITE_CANTOPEN", "SQLITE_PROTOCOL", "SQLITE_EMPTY", "SQLITE_SCHEMA", "SQLITE_TOOBIG",
      "SQLITE_CONSTRAINT", "SQLITE_MISMATCH", "SQLITE_MISUSE", "SQLITE_NOLFS", "SQLITE_AUTH", "SQLITE_FORMAT",
      "SQLITE_RANGE", "SQLITE_NOTADB", "SQLITE_NOTICE", "SQLITE_WARNING", "SQLITE_BUSY_RECOVERY",
      "SQLITE_BUSY_SNAPSHOT", "SQLITE_BUSY_TIMEOUT", "SQLITE_LOCKED_SHAREDCACHE", "SQLITE_LOCKED_VTAB",
      "SQLITE_CONSTRAINT_CHECK", "SQLITE_CONSTRAINT_FOREIGNKEY", "SQLITE_CONSTRAINT_NOTNULL",
      "SQLITE_CONSTRAINT_PRIMARYKEY", "SQLITE_CONSTRAINT_TRIGGER", "SQLITE_CONSTRAINT_UNIQUE",
      "SQLITE_CONSTRAINT_ROWID", "SQLITE_CONSTRAINT_DATATYPE", "SQLITE_IOERR_READ", "SQLITE_IOERR_SHORT_READ",
      "SQLITE_IOERR_WRITE", "SQLITE_IOERR_FSYNC", "SQLITE_IOERR_LOCK", "SQLITE_IOERR_NOMEM"};
  return set;
}

const nameSet& signalNames() {
  static const nameSet set{"SIGHUP",  "SIGINT",  "SIGQUIT", "SIGILL",    "SIGTRAP",  "SIGABRT", "SIGBUS",
                           "SIGFPE",  "SIGKILL", "SIGUSR1", "SIGSEGV",   "SIGUSR2",  "SIGPIPE", "SIGALRM",
                           "SIGTERM", "SIGCHLD", "SIGCONT", "SIGSTOP",   "SIGTSTP",  "SIGTTIN", "SIGTTOU",
                           "SIGURG",  "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF",  "SIGWINCH", "SIGIO",
                           "SIGSYS",  "SIGBREAK", "SIGINFO", "SIGLOST", "SIGPOLL",  "SIGPWR",  "SIGSTKFLT"};
  return set;
}

// Sanitised fields are copied into `out` only when they pass; `in` is the
// source object.
class fieldCopier {
 public:
  // Keeps references to both objects, so they must outlive the copier.
  fieldCopier(const Json& in, Json& out) : in_(in), out_(out) {}

  // A JSON integer (no fraction, no exponent) within [lo, hi]. The parser
  // keeps integers apart from numbers written with a fraction or exponent.
  static std::optional<int64_t> integer(const Json& v, int64_t lo, int64_t hi) {
    int64_t n;
    // The unsigned test comes first because is_number_integer is true for unsigned values as well.
    // Read directly as int64_t, 9223372036854775808 would turn negative; here it is refused.
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
      n = int64_t(u);
    } else if (v.is_number_integer()) {
      n = v.get<int64_t>();
    } else {
      return std::nullopt;
    }
    if (n < lo || n > hi) return std::nullopt;
    return n;
  }

  // Out-of-range values are omitted, not clamped: a pid of 0 against the range from 1 leaves no
  // pid at all. A null is copied only when nullable is set, which keeps "known to be null" apart
  // from "absent".
  void integer(const char* key, int64_t lo, int64_t hi, bool nullable = false) {
    const Json* v = member(key);
    if (!v) return;
    if (v->is_null()) {
      if (nullable) out_[key] = nullptr;
      return;
    }
    if (auto n = integer(*v, lo, hi)) out_[key] = *n;
  }
  // Follows the same null rule as the integer copy; a string outside the allowed set leaves the
  // key unset.
  void oneOf(const char* key, const nameSet& allowed, bool nullable = false) {
    const Json* v = member(key);
    if (!v) return;
    if (v->is_null()) {
      if (nullable) out_[key] = nullptr;
      return;
    }
    if (v->is_string() && allowed.contains(v->get_ref<const std::string&>())) out_[key] = *v;
  }
  void boolean(const char* key) {
    const Json* v = member(key);
    if (v && v->is_boolean()) out_[key] = *v;
  }
  // Returns nullptr only for a missing key; a key holding null gives a pointer to that null, so
  // callers must still check the type. The pointer refers into the source object.
  const Json* member(const char* key) const {
    auto it = in_.find(key);
    return it == in_.end() ? nullptr : &*it;
  }

 private:
  const Json& in_;
  Json& out_;
};

// Anything but an array gives no chain, while an empty array gives an empty one. The cap counts
// input entries, so skipped non-objects use it up too, and entries past it are cut without being
// counted anywhere.
std::optional<Json> errorChain(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  Json chain = Json::array();
  size_t used = std::min(v.size(), kOpenCodeLifecycleMaxErrorChain);
  for (size_t i = 0; i < used; ++i) {
    const Json& entry = v[i];
    if (!entry.is_object()) continue;
    Json out = Json::object();
    auto type = entry.find("type");
    bool known = type != entry.end() && type->is_string() && errorTypes().contains(type->get_ref<const std::string&>());
    out["type"] = known ? type->get<std::string>() : "UnknownError";
    fieldCopier copy(entry, out);
    copy.oneOf("code", errorCodes());
    copy.integer("errno", kInt32Min, kInt32Max);
    chain.push_back(std::move(out));
  }
  return chain;
}

void copyErrorChain(const Json& in, Json& out) {
  auto it = in.find("error");
  if (it == in.end()) return;
  if (auto chain = errorChain(*it)) out["error"] = std::move(*chain);
}

// The phase is the one required field, since the other fields say little without it.
std::optional<Json> executionEvent(const Json& in) {
  if (!in.is_object()) return std::nullopt;
  auto phase = in.find("phase");
  if (phase == in.end() || !phase->is_string() || !executionPhases().contains(phase->get_ref<const std::string&>()))
    return std::nullopt;
  static const nameSet outcomes{"success", "failure", "interrupted"};
  static const nameSet targets{"group", "process"};
  static const nameSet mechanisms{"taskkill", "process_group", "process_signal"};
  Json out = Json::object();
  out["phase"] = *phase;
  fieldCopier copy(in, out);
  copy.integer("at_ms", 0, kMaxSafeInteger);
  copy.integer("elapsed_ms", 0, kMaxSafeInteger);
  // Starts at 1 because 0 is not the id of an ordinary child process.
  copy.integer("pid", 1, kInt32Max);
  copy.oneOf("outcome", outcomes);
  copy.boolean("stdout_closed");
  copy.boolean("stderr_closed");
  // Code and signal may be null because Node reports an exit that way: a normal exit has a null
  // signal, and a process ended by a signal has a null code.
  copy.integer("code", kInt32Min, kInt32Max, /*nullable=*/true);
  copy.oneOf("signal", signalNames(), /*nullable=*/true);
  copy.oneOf("target", targets);
  copy.oneOf("mechanism", mechanisms);
  copyErrorChain(in, out);
  return out;
}

std::optional<Json> execution(const Json& in) {
  if (!in.is_object()) return std::nullopt;
  auto version = in.find("version");
  // A refused value is an empty optional, which also compares unequal to 1. So 2, 1.0 and "1" all
  // reject the whole object, as does a missing version.
  if (version == in.end() || fieldCopier::integer(*version, 1, 1) != 1) return std::nullopt;
  static const nameSet terminals{"running", "returned", "failed", "interrupted"};
  static const nameSet triggers{"exit", "abort", "deadline"};
  Json out = Json::object();
  out["version"] = 1;
  fieldCopier copy(in, out);
  copy.integer("requested_timeout_ms", 0, kMaxSafeInteger, /*nullable=*/true);
  copy.integer("effective_timeout_ms", 0, kMaxSafeInteger);
  copy.integer("force_kill_after_ms", 0, kMaxSafeInteger);
  copy.oneOf("terminal", terminals);
  copy.oneOf("trigger", triggers);
  copy.integer("dropped_events", 0, kMaxSafeInteger);
  // A null list is written as an empty array; a missing key or any other type leaves "events" out.
  // This block must follow the copy of dropped_events, which it reads back and raises.
  if (const Json* events = copy.member("events"); events && (events->is_array() || events->is_null())) {
    Json kept = Json::array();
    size_t cut = 0;
    if (events->is_array()) {
      // The end of the list is kept and the front is cut: with 5 events over the cap, the loop
      // starts at index 5. Events in the kept range that executionEvent refuses disappear without
      // being counted as dropped.
      cut = events->size() > kOpenCodeLifecycleMaxEvents ? events->size() - kOpenCodeLifecycleMaxEvents : 0;
      for (size_t i = cut; i < events->size(); ++i)
        if (auto event = executionEvent((*events)[i])) kept.push_back(std::move(*event));
    }
    if (cut > 0) {
      // Adds to the count the input already carried: 3 reported and 5 cut here gives 8. A missing
      // or refused count starts from 0. The copied count is at most kMaxSafeInteger, which leaves
      // ample room in int64_t for the sum before it is capped.
      int64_t dropped = out.contains("dropped_events") ? out["dropped_events"].get<int64_t>() : 0;
      out["dropped_events"] = std::min<int64_t>(kMaxSafeInteger, dropped + int64_t(cut));
    }
    out["events"] = std::move(kept);
  }
  return out;
}

// Both source and confirmed are required, and confirmed must be a real boolean; a 1 or "true"
// discards the object.
std::optional<Json> toolTerminal(const Json& in) {
  if (!in.is_object()) return std::nullopt;
  static const nameSet sources{"tool_result", "tool_error", "processor_cleanup"};
  auto source = in.find("source");
  auto confirmed = in.find("confirmed");
  if (source == in.end() || !source->is_string() || !sources.contains(source->get_ref<const std::string&>()))
    return std::nullopt;
  if (confirmed == in.end() || !confirmed->is_boolean()) return std::nullopt;
  Json out = Json::object();
  out["source"] = *source;
  out["confirmed"] = *confirmed;
  fieldCopier copy(in, out);
  copy.integer("at_ms", 0, kMaxSafeInteger);
  copyErrorChain(in, out);
  return out;
}

}  // namespace

// Returns an object in every case, empty when metadata is null or not an object. The two halves
// are judged separately, so a rejected execution does not cost the caller a valid toolTerminal.
Json parseOpenCodeToolLifecycle(const Json* metadata) {
  Json lifecycle = Json::object();
  if (!metadata || !metadata->is_object()) return lifecycle;
  if (auto it = metadata->find("execution"); it != metadata->end())
    if (auto exec = execution(*it)) lifecycle["execution"] = std::move(*exec);
  if (auto it = metadata->find("toolTerminal"); it != metadata->end())
    if (auto terminal = toolTerminal(*it)) lifecycle["toolTerminal"] = std::move(*terminal);
  return lifecycle;
}

}  // namespace ravo::opencode
