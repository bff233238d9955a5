// ACP framing: JSON-RPC 2.0 messages, one compact JSON object per line, read
// from the host on standard input and written back on standard output.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "core/json.h"

namespace ravo::agent {

inline constexpr size_t kACPInputBufferBytes = 65536;
// Longer input lines are refused; the newline counts.
inline constexpr size_t kACPMaxInputLineBytes = 4194304;

// JSON-RPC error codes and their standard messages.
inline constexpr int kACPParseErrorCode = -32700;
inline constexpr int kACPInvalidRequestCode = -32600;
inline constexpr int kACPMethodNotFoundCode = -32601;
inline constexpr int kACPInvalidParamsCode = -32602;
inline constexpr const char* kACPParseErrorMessage = "Parse error";
inline constexpr const char* kACPInvalidRequestMessage = "Invalid request";
inline constexpr const char* kACPMethodNotFoundMessage = "Method not found";
inline constexpr const char* kACPInvalidParamsMessage = "Invalid params";

// One incoming message. The id and params are kept as raw JSON: the id is
// echoed byte for byte, params are decoded by the method's handler.
struct acpMessage {
  std::string jsonrpc;
  std::optional<std::string> id;  // absent or JSON null: a notification
  std::string method;
  std::optional<std::string> params;

  bool IsNotification() const { return !id.has_value(); }
};

// The classified outcomes of reading a message, carried as the payload of
// the returned error. An invalid request carries what was decoded of it, so
// the caller can answer its id.
enum class acpReadErrorKind { kEndOfInput, kParse, kInvalidRequest, kLineTooLarge, kUnterminatedLine };
struct acpReadError {
  acpReadErrorKind kind;
  std::optional<acpMessage> message;  // set for kInvalidRequest
};

Error errACPEndOfInput();
Error errACPParse();
Error errACPInvalidRequest(acpMessage partial);
Error errACPLineTooLarge();
Error errACPUnterminatedLine();

// The kind of a read failure, or none for a failure of the input itself
// (a read error, a cancelled read).
std::optional<acpReadErrorKind> acpReadErrorKindOf(const Error& err);

// Decodes one line (without its newline) into a message.
Result<acpMessage> decodeACPMessage(std::string_view line);

// A bounded line reader over the host's input.
class acpLineReader {
 public:
  // `bufferBytes` below kACPInputBufferBytes is raised to it.
  explicit acpLineReader(std::shared_ptr<Reader> input, size_t bufferBytes = kACPInputBufferBytes);

  // One line without its terminating "\n" (a carriage return before it is
  // kept), errACPEndOfInput at a line boundary, or a read error. When `ctx`
  // ends, a wait for input ends with the context's error.
  Result<std::string> readLine(const Context& ctx);
  Result<acpMessage> readMessage(const Context& ctx);
  Result<std::string> readLine() { return readLine(Context::Background()); }
  Result<acpMessage> readMessage() { return readMessage(Context::Background()); }

 private:
  std::shared_ptr<Reader> input_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Where ACP lines go. Each Write hands over one whole line.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual Status Write(std::string_view line) = 0;
  // Returns once nobody can read the lines any more (with why), or when
  // `ctx` ends (with its error). A sink that cannot tell waits for `ctx`.
  virtual Status waitClosed(const Context& ctx);
};

// A stream that is flushed after every line.
class OstreamLineSink : public LineSink {
 public:
  explicit OstreamLineSink(std::ostream& out) : out_(out) {}
  Status Write(std::string_view line) override;

 private:
  std::ostream& out_;
};

// A descriptor; short writes are continued, EINTR retried. `name` appears
// in errors ("write /dev/stdout: broken pipe").
class FdLineSink : public LineSink {
 public:
  explicit FdLineSink(int fd, std::string name = "/dev/stdout") : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view line) override;
  // The reading end of a pipe or socket has gone (the descriptor reports
  // an error or a hang-up).
  Status waitClosed(const Context& ctx) override;

 private:
  int fd_;
  std::string name_;
};

// The one writer of the protocol channel: every response and notification
// is encoded and written in turn, as one line, by one Write. The Write runs
// on a thread of the writer's own, so that a host that stops reading blocks
// that thread alone: the run can give up on its output (abandon) and still
// end in order.
class acpWriter {
 public:
  // `out` must outlive the writer and any line it is still taking.
  explicit acpWriter(LineSink& out);
  explicit acpWriter(std::shared_ptr<LineSink> out);
  ~acpWriter();
  acpWriter(const acpWriter&) = delete;
  acpWriter& operator=(const acpWriter&) = delete;

  // `id` is the request's raw JSON id; none writes null.
  Status writeResult(const std::optional<std::string>& id, const Json& result);
  Status writeErrorData(const std::optional<std::string>& id, int code, std::string_view message,
                        const Json* data = nullptr);
  Status writeNotification(std::string_view method, const Json* params);

  // Gives up on the output: a write waiting for its turn or for the sink
  // returns at once, and every later one fails. A line the sink is still
  // taking is left to it.
  void abandon();
  // The host closed the output: every write from now on fails with `why`.
  void closed(Error why);
  // The first failure of the output (a failed write, or abandon), once
  // there was one. The output is not tried again after it.
  std::optional<Error> failure() const;
  // Whether any line was refused because the output had failed.
  bool lostLines() const;
  // Called once, with that failure, on the thread that saw it.
  void onFailure(std::function<void(const Error&)> listener);

 private:
  Status writeLine(std::string line, const char* kind);

  struct channel;
  std::shared_ptr<channel> channel_;
};

// Bytes the notification occupies on the wire, newline included.
Result<size_t> acpNotificationLineBytes(std::string_view method, const Json* params);

}  // namespace ravo::agent
