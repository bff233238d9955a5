#include "agent/acp_stdio.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>
#include <cstring>

#include "core/files.h"
#include "core/wait.h"
#include "core/json_raw.h"
#include "runtime/diagnostic_redaction.h"

namespace ravo::agent {
namespace {

Error readError(const char* text, acpReadErrorKind kind) {
  return Error::WithPayload(text, acpReadError{kind, std::nullopt});
}

// The envelope members that decode into strings; anything but a string or
// null there does not decode.
Status decodeStringMember(std::string_view raw, std::string& out) {
  // A null leaves `out` untouched. decodeACPMessage clears the field first, so null reads as an
  // empty string and also overrides an earlier value of the same key.
  if (raw == "null") return {};
  if (raw.empty() || raw.front() != '"') return Fail("not a string");
  out = DecodeRawJSONString(raw);
  return {};
}

}  // namespace

Error errACPEndOfInput() { return readError("EOF", acpReadErrorKind::kEndOfInput); }
Error errACPParse() { return readError("parse error", acpReadErrorKind::kParse); }
Error errACPInvalidRequest(acpMessage partial) {
  return Error::WithPayload("invalid request", acpReadError{acpReadErrorKind::kInvalidRequest, std::move(partial)});
}
Error errACPLineTooLarge() { return readError("ACP input line exceeds maximum size", acpReadErrorKind::kLineTooLarge); }
Error errACPUnterminatedLine() {
  return readError("ACP input line is not newline terminated", acpReadErrorKind::kUnterminatedLine);
}

std::optional<acpReadErrorKind> acpReadErrorKindOf(const Error& err) {
  if (const auto* e = err.As<acpReadError>()) return e->kind;
  return std::nullopt;
}

Result<acpMessage> decodeACPMessage(std::string_view line) {
  auto members = SplitRawJSONObject(line);
  if (!members) return Unexpected(errACPParse());
  acpMessage msg;
  // A repeated key takes its last value, as the host's JSON libraries do.
  for (const RawJSONMember& m : *members) {
    if (m.key == "jsonrpc") {
      msg.jsonrpc.clear();
      if (!decodeStringMember(m.value, msg.jsonrpc)) return Unexpected(errACPParse());
    } else if (m.key == "method") {
      msg.method.clear();
      if (!decodeStringMember(m.value, msg.method)) return Unexpected(errACPParse());
    } else if (m.key == "id") {
      if (m.value == "null") {
        // Resetting, rather than skipping, matters for a repeated key: an id of 7 followed by a
        // null id ends as no id.
        msg.id.reset();
      } else {
        msg.id = std::string(m.value);
      }
    } else if (m.key == "params") {
      // Unlike the id, a null here is kept, as the text "null".
      msg.params = std::string(m.value);
    }
  }
  // Checked after the loop because members may come in any order. The type of the id is not
  // checked.
  if (msg.jsonrpc != "2.0" || msg.method.empty()) return Unexpected(errACPInvalidRequest(std::move(msg)));
  return msg;
}

acpLineReader::acpLineReader(std::shared_ptr<Reader> input, size_t bufferBytes)
    : input_(std::move(input)), capacity_(std::max(bufferBytes, kACPInputBufferBytes)) {
  // Allocated in the body because buf_ is declared before capacity_: an initializer for it would
  // run while capacity_ is still unset.
  buf_ = std::make_unique<char[]>(capacity_);
}

Result<std::string> acpLineReader::readLine(const Context& ctx) {
  std::string line;
  for (;;) {
    // Refills only once the buffer is used up. Bytes after a newline stay between start_ and end_
    // for the next call.
    if (start_ == end_) {
      RAVO_ASSIGN_OR_RETURN(size_t got, input_->Read(ctx, buf_.get(), capacity_));
      if (got == 0) {
        if (line.empty()) return Unexpected(errACPEndOfInput());
        return Unexpected(errACPUnterminatedLine());
      }
      start_ = 0;
      end_ = got;
    }
    const char* piece = buf_.get() + start_;
    size_t avail = end_ - start_;
    const char* nl = static_cast<const char*>(std::memchr(piece, '\n', avail));
    // With "ab\ncd" buffered, take is 3: "ab" is appended and start_ moves to 'c'. Counting the
    // newline lets a line of 4194303 bytes plus its newline just fit the limit.
    size_t take = nl ? size_t(nl - piece) + 1 : avail;
    // The rest of a refused line stays unread: nothing more is accumulated.
    if (line.size() + take > kACPMaxInputLineBytes) return Unexpected(errACPLineTooLarge());
    line.append(piece, nl ? take - 1 : take);
    start_ += take;
    if (nl) return line;
  }
}

Result<acpMessage> acpLineReader::readMessage(const Context& ctx) {
  RAVO_ASSIGN_OR_RETURN(std::string line, readLine(ctx));
  return decodeACPMessage(line);
}

Status OstreamLineSink::Write(std::string_view line) {
  out_.write(line.data(), std::streamsize(line.size()));
  // Flushed before the check, so a failure that shows only on flushing is reported for this line.
  out_.flush();
  if (!out_) return Fail("output stream failed");
  return {};
}

Status FdLineSink::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(SysError("write", name_, errno));
    }
    line.remove_prefix(size_t(n));
  }
  return {};
}

Status LineSink::waitClosed(const Context& ctx) {
  while (!ctx.Done()) ctx.WaitFor(std::chrono::hours(1));
  return Unexpected(ctx.Err().value_or(Error::Canceled()));
}

Status FdLineSink::waitClosed(const Context& ctx) {
  for (;;) {
    // No events asked for: only an error or a hang-up ends the wait.
    RAVO_ASSIGN_OR_RETURN(short revents, WaitForFd(ctx, fd_, 0));
    if (revents & (POLLERR | POLLHUP | POLLNVAL))
      return Failf("write ACP output: the host closed {}", name_);
  }
}

namespace {

Status appendRawID(std::string& line, const std::optional<std::string>& id) {
  if (!id) {
    line += "null";
    return {};
  }
  // Ids come from our decoder, but a hand-built one must still be one value.
  if (auto valid = ValidateJSON(*id); !valid) return Unexpected(Error::Wrap("json: invalid raw id", valid.error()));
  line += *id;
  return {};
}

}  // namespace

// The lines in flight between the callers and the writing thread.
struct acpWriter::channel {
  std::shared_ptr<LineSink> sink;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::pair<std::string, const char*>> queue;  // a line and its kind
  uint64_t queued = 0;   // lines handed over so far
  uint64_t written = 0;  // lines the sink took (or refused) so far
  uint64_t failedAt = 0; // the first line that did not go out; 0 while none failed
  std::optional<Error> failure;
  uint64_t lost = 0;     // lines refused once the output had failed
  bool writing = false;
  bool stopping = false;
  // Guards the listener and is held while it is called: replacing it waits
  // for a call in flight, so a listener is never called once removed.
  std::mutex listenerMu;
  std::function<void(const Error&)> listener;
  std::thread thread;

  // Records the first failure; the caller then tells the listener, outside
  // the lock, when the returned function is set.
  std::function<void(const Error&)> failLocked(Error err, uint64_t at) {
    if (failure) return nullptr;
    failure = std::move(err);
    failedAt = at;
    changed.notify_all();
    return [this](const Error& failed) {
      std::lock_guard hold(listenerMu);
      if (listener) listener(failed);
    };
  }

  static void run(const std::shared_ptr<channel>& self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      self->changed.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
      if (self->queue.empty()) return;
      auto [line, kind] = std::move(self->queue.front());
      self->queue.pop_front();
      const uint64_t number = self->written + 1;
      Status written;
      if (!self->failure) {
        self->writing = true;
        lock.unlock();
        written = self->sink->Write(line);
        lock.lock();
        self->writing = false;
      }
      self->written = number;
      std::function<void(const Error&)> notify;
      if (!written) notify = self->failLocked(Error::Wrap(fmt::format("write ACP {}", kind), written.error()), number);
      self->changed.notify_all();
      if (notify) {
        Error failed = *self->failure;
        lock.unlock();
        notify(failed);
        lock.lock();
      }
    }
  }
};

acpWriter::acpWriter(LineSink& out) : acpWriter(std::shared_ptr<LineSink>(&out, [](LineSink*) {})) {}

acpWriter::acpWriter(std::shared_ptr<LineSink> out) : channel_(std::make_shared<channel>()) {
  channel_->sink = std::move(out);
  channel_->thread = std::thread([self = channel_] { channel::run(self); });
}

acpWriter::~acpWriter() {
  std::unique_lock lock(channel_->mu);
  channel_->stopping = true;
  channel_->changed.notify_all();
  // A line the sink never finished taking keeps its thread: the host
  // stopped reading, and waiting for it would keep the run from ending.
  if (channel_->writing && channel_->failure) {
    lock.unlock();
    channel_->thread.detach();
    return;
  }
  lock.unlock();
  channel_->thread.join();
}

void acpWriter::abandon() {
  std::function<void(const Error&)> notify;
  {
    std::lock_guard lock(channel_->mu);
    // A cancellation: the run gave up on the output, it did not fail.
    notify = channel_->failLocked(
        Error("write ACP output: abandoned while the host was not reading", ErrorCode::kCanceled),
        channel_->written + 1);
  }
  if (notify) notify(*failure());
}

void acpWriter::closed(Error why) {
  std::function<void(const Error&)> notify;
  {
    std::lock_guard lock(channel_->mu);
    notify = channel_->failLocked(std::move(why), channel_->written + 1);
  }
  if (notify) notify(*failure());
}

bool acpWriter::lostLines() const {
  std::lock_guard lock(channel_->mu);
  return channel_->lost > 0;
}

std::optional<Error> acpWriter::failure() const {
  std::lock_guard lock(channel_->mu);
  return channel_->failure;
}

void acpWriter::onFailure(std::function<void(const Error&)> listener) {
  std::lock_guard lock(channel_->listenerMu);
  channel_->listener = std::move(listener);
}

Status acpWriter::writeLine(std::string line, const char* kind) {
  // The host may show or store what it gets: no credential goes out.
  line = maskDiagnosticSecretsInJSON(std::move(line));
  if (line.find('\n') != std::string::npos) return Failf("marshal ACP {0}: {0} contains newline", kind);
  line += '\n';
  std::unique_lock lock(channel_->mu);
  auto failed = [&]() -> Status {
    ++channel_->lost;
    return Unexpected(*channel_->failure);
  };
  if (channel_->failure) return failed();
  const uint64_t number = ++channel_->queued;
  channel_->queue.emplace_back(std::move(line), kind);
  channel_->changed.notify_all();
  channel_->changed.wait(lock, [&] { return channel_->written >= number || channel_->failure; });
  if (channel_->failure && channel_->failedAt <= number) return failed();
  return {};
}

Status acpWriter::writeResult(const std::optional<std::string>& id, const Json& result) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  if (auto ok = appendRawID(line, id); !ok) return Wrapped("marshal ACP response", ok.error());
  line += R"(,"result":)";
  line += EncodeJSON(result);
  line += '}';
  return writeLine(std::move(line), "response");
}

Status acpWriter::writeErrorData(const std::optional<std::string>& id, int code, std::string_view message,
                                 const Json* data) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  if (auto ok = appendRawID(line, id); !ok) return Wrapped("marshal ACP response", ok.error());
  line += fmt::format(R"(,"error":{{"code":{},"message":)", code);
  line += EncodeJSON(Json(std::string(message)));
  if (data) {
    line += R"(,"data":)";
    line += EncodeJSON(*data);
  }
  line += "}}";
  return writeLine(std::move(line), "response");
}

namespace {

// Shared by writeNotification and acpNotificationLineBytes, so the size measured is that of the
// line written.
std::string encodeNotification(std::string_view method, const Json* params) {
  std::string line = R"({"jsonrpc":"2.0","method":)";
  line += EncodeJSON(Json(std::string(method)));
  if (params) {
    line += R"(,"params":)";
    line += EncodeJSON(*params);
  }
  line += '}';
  return line;
}

}  // namespace

Status acpWriter::writeNotification(std::string_view method, const Json* params) {
  return writeLine(encodeNotification(method, params), "notification");
}

Result<size_t> acpNotificationLineBytes(std::string_view method, const Json* params) {
  return encodeNotification(method, params).size() + 1;
}

}  // namespace ravo::agent
