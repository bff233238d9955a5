#include "core/http_transport.h"

#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "core/curl_handles.h"
#include "core/env.h"
#include "core/http_proxy.h"
#include "core/text.h"
#include "core/url.h"

namespace ravo {
namespace {

// What a body streamed to a sink is read in: the 100 KiB of curl's tool.
constexpr long kStreamedBodyBufferBytes = 102400;

NetworkFailureKind ClassifyNetworkFailure(CURLcode code, long osErrno) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
#if LIBCURL_VERSION_NUM >= 0x074900
    case CURLE_PROXY:
#endif
      return NetworkFailureKind::kProxy;
    case CURLE_COULDNT_RESOLVE_HOST:
      return NetworkFailureKind::kDNS;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return NetworkFailureKind::kTLS;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return NetworkFailureKind::kConnectionClosed;
    default:
      break;
  }
  if (osErrno == ECONNREFUSED) return NetworkFailureKind::kConnectionRefused;
  if (osErrno == ECONNRESET) return NetworkFailureKind::kConnectionReset;
  return NetworkFailureKind::kOther;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string FormatByteCount(size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= (1u << 10) && n % (1u << 10) == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

// Sockets are opened close-on-exec, so a child started while a request is in
// flight (or a connection waits in the pool) inherits none of them.
curl_socket_t OpenCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
#ifdef SOCK_CLOEXEC
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  int fd = socket(address->family, address->socktype, address->protocol);
  if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return fd;
#endif
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// curl opens socket pairs of its own (the multi handle's wake-up pair, the
// resolver thread's notification pair) without close-on-exec and offers no
// hook for them, so open sockets beyond the standard streams are marked
// after the fact. Every descriptor this process opens is meant to be
// close-on-exec; children receive theirs through dup2, which clears the flag.
void MarkSocketsCloseOnExec() {
#ifdef __linux__
  const char* dirPath = "/proc/self/fd";
#else
  const char* dirPath = "/dev/fd";
#endif
  std::unique_ptr<DIR, DirCloser> dir(opendir(dirPath));
  if (!dir) return;
  int own = dirfd(dir.get());
  while (dirent* entry = readdir(dir.get())) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    int flags = fcntl(int(fd), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    struct stat st;
    if (fstat(int(fd), &st) == 0 && S_ISSOCK(st.st_mode)) fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

struct Transfer {
  const HttpRequest* request = nullptr;
  const Context* ctx = nullptr;
  size_t maxBodyBytes = 0;
  HttpResponse response;
  Clock::time_point lastByte;
  bool headersDone = false;
  bool sinkRejected = false;
  bool bodyTooLarge = false;
  bool canceled = false;
  bool stopped = false;
  int64_t bodySent = 0;              // of a streamed request body
  // When the last byte of a streamed request body went to curl: the wait
  // for the answer's headers starts there, not while a large upload is
  // still being sent.
  std::optional<Clock::time_point> bodyDoneAt;
  std::optional<Error> bodyReadError;
  bool resolverStarted = false;      // a name lookup ran (not a DNS cache hit)
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Trailers after the body are not headers of the response.
  if (t->headersDone) return size * n;
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    auto sp = line.find(' ');
    t->response.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->response.status >= 200) {  // 1xx answers are followed by the real one
      t->headersDone = true;
      t->lastByte = Clock::now();
      if (t->request->onHeaders) t->request->onHeaders(t->response.status, t->response.headers);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  t->lastByte = Clock::now();
  // curl may decode a great deal of a compressed body within one step of the
  // poll loop, so cancellation, deadlines and stops are checked here as well.
  if (t->ctx->Done()) {
    t->canceled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->request->stop && t->request->stop->Stopped()) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->request->onBody) {
    if (chunk.size() > t->maxBodyBytes - t->response.body.size()) {
      t->bodyTooLarge = true;
      std::string().swap(t->response.body);  // a cut body is of no use to anyone
      return CURL_WRITEFUNC_ERROR;
    }
    t->response.body.append(chunk);
  } else if (!t->request->onBody(t->response.status, chunk)) {
    t->sinkRejected = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * n;
}

// Feeds a streamed request body to curl, never more than its announced
// length, and refuses one that ends early: curl would otherwise wait for an
// answer the server never sends while it waits for the missing bytes.
size_t OnReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) {
    t->canceled = true;
    return CURL_READFUNC_ABORT;
  }
  if (t->request->stop && t->request->stop->Stopped()) {
    t->stopped = true;
    return CURL_READFUNC_ABORT;
  }
  int64_t left = t->request->bodyLength - t->bodySent;
  if (left <= 0) {
    if (!t->bodyDoneAt) t->bodyDoneAt = Clock::now();
    return 0;
  }
  size_t want = std::min(size * n, size_t(left));
  auto got = t->request->bodyReader(buf, want);
  if (!got) {
    t->bodyReadError = Error::Wrap("read request body", got.error());
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 || *got > want) {
    t->bodyReadError =
        Error(fmt::format("request body ended after {} of {} bytes", t->bodySent, t->request->bodyLength));
    return CURL_READFUNC_ABORT;
  }
  t->bodySent += int64_t(*got);
  if (t->bodySent >= t->request->bodyLength) t->bodyDoneAt = Clock::now();
  return *got;
}

int OnSeekBody(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET || !t->request->bodyRewind || !t->request->bodyRewind())
    return CURL_SEEKFUNC_CANTSEEK;
  t->bodySent = 0;
  if (t->request->bodyLength > 0) t->bodyDoneAt.reset();
  return CURL_SEEKFUNC_OK;
}

int OnResolverStart(void*, void*, void* user) {
  static_cast<Transfer*>(user)->resolverStarted = true;
  return 0;
}

// Lets a cancel callback wake the poll loop without racing its teardown.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// Holds a multi handle for the waker; detaches it on the way out, so a late
// cancel never wakes a handle being freed.
class WakerLease {
 public:
  explicit WakerLease(CURLM* multi) : waker_(std::make_shared<Waker>()) { waker_->multi = multi; }
  ~WakerLease() { waker_->Detach(); }
  WakerLease(const WakerLease&) = delete;
  WakerLease& operator=(const WakerLease&) = delete;
  std::function<void()> WakeFn() const {
    return [waker = waker_] { waker->Wake(); };
  }

 private:
  std::shared_ptr<Waker> waker_;
};

// Removes a callback registered on a context or a stop when the scope ends.
class ScopedCallback {
 public:
  ScopedCallback(std::function<void(int)> remove, int id) : remove_(std::move(remove)), id_(id) {}
  ~ScopedCallback() { remove_(id_); }
  ScopedCallback(const ScopedCallback&) = delete;
  ScopedCallback& operator=(const ScopedCallback&) = delete;

 private:
  std::function<void(int)> remove_;
  int id_;
};

// An easy handle and the multi handle that drives it, reused from one
// exchange to the next.
struct Lane {
  curl::Multi multi;
  curl::Easy easy;
};

// More lanes than this are not kept idle: as many as exchanges ran at once.
constexpr size_t kMaxIdleLanes = 32;

}  // namespace

// Created on the first request, so building clients costs nothing at start-up
// (commands that never reach the network never initialise curl or TLS).
struct CurlTransport::Pool {
  std::once_flag created;
  curl::Share share;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // Handles of finished exchanges, kept for the next ones: a multi handle
  // opens a wake-up socket pair of its own, and building one per request
  // cost more than many a loopback exchange. Declared after `share`, so
  // they are freed before it.
  std::mutex lanesMu;
  std::vector<std::unique_ptr<Lane>> idleLanes;

  CURLSH* Get() {
    std::call_once(created, [this] { Create(); });
    return share.get();
  }

  void Create() {
    GlobalInit();
    share.reset(curl_share_init());
    CURLSH* s = share.get();
    // Connections are not shared: libcurl does not support one connection
    // cache used by concurrent threads. Each lane keeps its own (below).
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(s, CURLSHOPT_USERDATA, this);
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
      static_cast<Pool*>(p)->locks[d].lock();
    });
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
      static_cast<Pool*>(p)->locks[d].unlock();
    });
  }

  // An idle lane, or a new one; nullptr when curl cannot allocate.
  std::unique_ptr<Lane> TakeLane() {
    CURLSH* s = Get();
    {
      std::lock_guard lock(lanesMu);
      if (!idleLanes.empty()) {
        auto lane = std::move(idleLanes.back());
        idleLanes.pop_back();
        return lane;
      }
    }
    auto lane = std::make_unique<Lane>();
    lane->easy.reset(curl_easy_init());
    lane->multi.reset(curl_multi_init());
    if (!lane->easy || !lane->multi) return nullptr;
    MarkSocketsCloseOnExec();  // the multi handle's wake-up pair
    curl_easy_setopt(lane->easy.get(), CURLOPT_SHARE, s);
    return lane;
  }

  // Back to the pool with every option of the exchange cleared (its
  // connection stays in the lane's multi handle), so nothing of one request
  // reaches the next.
  void ReturnLane(std::unique_ptr<Lane> lane) {
    curl_easy_reset(lane->easy.get());
    std::lock_guard lock(lanesMu);
    if (idleLanes.size() < kMaxIdleLanes) idleLanes.push_back(std::move(lane));
  }
};

CurlTransport::CurlTransport(TransportOptions options)
    : options_(std::move(options)), pool_(std::make_shared<Pool>()) {}

CurlTransport::CurlTransport(TransportOptions options, std::shared_ptr<Pool> pool)
    : options_(std::move(options)), pool_(std::move(pool)) {}

CurlTransport::~CurlTransport() = default;

std::shared_ptr<CurlTransport> CurlTransport::OnDefaultPool(TransportOptions options) {
  // Never destroyed: background deliveries may still use it while the
  // process exits.
  static const std::shared_ptr<Pool>* pool = new std::shared_ptr<Pool>(std::make_shared<Pool>());
  return std::shared_ptr<CurlTransport>(new CurlTransport(std::move(options), *pool));
}

namespace {

// A method is an RFC 7230 token. Methods can come from a server's answer
// (presigned transfers): anything else could rewrite the request line.
bool IsHTTPToken(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(char(c)) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

Result<HttpResponse> CurlTransport::Do(const Context& ctx, const HttpRequest& request) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  if (!IsHTTPToken(request.method)) return Failf("invalid HTTP method {}", Quote(request.method));
  // Header values come from flags, settings and servers too: a line break
  // in one would add headers of its choosing. The value is never shown, it
  // may be a credential.
  for (const auto& [name, value] : request.headers) {
    if (!IsHTTPToken(name)) return Failf("invalid header field name {}", Quote(name));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Failf("invalid header field value for {}", Quote(name));
  }
  if (request.stop && request.stop->Stopped()) return Unexpected(TransferStoppedError());
  RAVO_ASSIGN_OR_RETURN(Url target, Url::Parse(request.url));
  // The proxy is chosen here from the environment snapshot and set on the
  // handle, together with an empty exemption list, so curl itself reads no
  // environment variable.
  auto proxy = ProxyForURL(ProxyConfig::FromEnvironment(*Environment::Current()), target);
  if (!proxy) return Unexpected(Error(proxy.error().Message(), ErrorCode::kTransport));

  struct LaneLease {
    Pool& pool;
    std::unique_ptr<Lane> lane;
    ~LaneLease() {
      if (lane) pool.ReturnLane(std::move(lane));
    }
  } lease{*pool_, pool_->TakeLane()};
  if (!lease.lane) return Fail("curl_easy_init failed");
  CURL* h = lease.lane->easy.get();
  CURLM* multi = lease.lane->multi.get();
  Transfer t;
  t.request = &request;
  t.ctx = &ctx;
  t.maxBodyBytes = options_.maxBodyBytes > 0 ? options_.maxBodyBytes : SIZE_MAX;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // A stop or cancel during a name lookup returns at once instead of waiting
  // for the resolver thread to finish its getaddrinfo.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());  // "" = direct
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy tunnel's answer is not the response
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(options_.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, long(options_.expectContinueTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, long(options_.keepAlive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, long(options_.keepAlive.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, long(options_.idleConnTimeout.count()));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, options_.maxIdleConns);
  if (request.rawContent) {
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  }
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenCloseOnExecSocket);
  curl_easy_setopt(h, CURLOPT_RESOLVER_START_FUNCTION, OnResolverStart);
  curl_easy_setopt(h, CURLOPT_RESOLVER_START_DATA, &t);
  // A body that must not be sent twice gets a connection of its own, so curl
  // never replays it after finding a pooled connection dead.
  if (request.bodyNotResendable) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // A body streamed to a sink (a download) is read in large pieces, as
  // curl's own tool does: a tenth of the system calls of the default.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, request.onBody ? kStreamedBodyBufferBytes : long(CURL_MAX_WRITE_SIZE));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.bodyReader) {
    // UPLOAD sends the body from the read callback; CUSTOMREQUEST above
    // keeps the method the caller chose.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(request.bodyLength));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
  } else if (request.method != "GET" && request.method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }

  curl::HeaderList headerList;
  // curl adds these on its own; callers set them explicitly when they want them.
  bool hasAccept = false, hasContentType = false;
  for (const auto& [k, v] : request.headers) {
    hasAccept |= EqualFold(k, "Accept");
    hasContentType |= EqualFold(k, "Content-Type");
    headerList.Append((v.empty() ? k + ";" : k + ": " + v).c_str());
  }
  if (!hasAccept) headerList.Append("Accept:");
  if (!hasContentType) headerList.Append("Content-Type:");
  headerList.Append("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

  // Each lane's multi handle keeps the connections its exchanges used; the
  // idle limit is split among the lanes the pool may keep, with room for
  // the API and the object store on every lane.
  if (options_.maxIdleConns > 0)
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, std::max(2L, long(options_.maxIdleConns) / long(kMaxIdleLanes)));
  WakerLease waker(multi);
  curl::Attachment attached(multi, h);
  ScopedCallback onCancel([&ctx](int id) { ctx.RemoveCallback(id); }, ctx.OnCancel(waker.WakeFn()));
  std::optional<ScopedCallback> onStop;
  if (const HttpStop* stop = request.stop.get())
    onStop.emplace([stop](int id) { stop->RemoveCallback(id); }, stop->OnStop(waker.WakeFn()));

  auto start = Clock::now();
  const bool streamsBody = !request.body && request.bodyReader;
  if (streamsBody && request.bodyLength <= 0) t.bodyDoneAt = start;  // curl may never ask for it
  bool resolved = false;
  std::optional<Error> failure;
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    // A name still resolving holds the resolver's notification pair open;
    // a name found in the shared DNS cache starts no resolver at all.
    if (t.resolverStarted && !t.headersDone && !resolved) {
      curl_off_t lookupTime = 0;
      curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookupTime);
      resolved = lookupTime > 0;
      MarkSocketsCloseOnExec();
    }
    if (mc != CURLM_OK) {
      failure = Error(curl_multi_strerror(mc), ErrorCode::kTransport);
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
      break;
    }
    if (auto err = ctx.Err()) {
      failure = *err;
      break;
    }
    if (request.stop && request.stop->Stopped()) {
      failure = TransferStoppedError();
      break;
    }
    auto now = Clock::now();
    auto headerDeadline = Clock::time_point::max();
    // The answer is awaited from the time the request was written: an upload
    // that takes longer than the header time-out is not cut off by it.
    std::optional<Clock::time_point> written = streamsBody ? t.bodyDoneAt : std::optional(start);
    if (options_.responseHeaderTimeout.count() > 0 && !t.headersDone && written) {
      headerDeadline = *written + options_.responseHeaderTimeout;
      if (now >= headerDeadline) {
        failure = Error("timeout awaiting response headers", ErrorCode::kDeadlineExceeded);
        break;
      }
    }
    auto idleDeadline = Clock::time_point::max();
    if (request.idleTimeout.count() > 0 && t.headersDone) {
      idleDeadline = t.lastByte + request.idleTimeout;
      if (now >= idleDeadline) {
        failure = IdleTimeoutError(request.idleTimeout);
        break;
      }
    }
    auto wake = std::min({headerDeadline, idleDeadline, ctx.Deadline().value_or(Clock::time_point::max()),
                          now + std::chrono::seconds(1)});
    int waitMs = int(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
    curl_multi_poll(multi, nullptr, 0, std::max(waitMs, 1), nullptr);
  }

  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  t.response.url = effective ? effective : request.url;

  if (!failure && t.canceled) {
    failure = ctx.Err().value_or(Error::Canceled());
  } else if (!failure && t.stopped) {
    failure = TransferStoppedError();
  } else if (!failure && t.bodyReadError) {
    failure = *t.bodyReadError;
  } else if (!failure && t.bodyTooLarge) {
    failure = Error(fmt::format("response body exceeds {}", FormatByteCount(options_.maxBodyBytes)));
  } else if (!failure && code != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    if (t.sinkRejected) text = "response body consumer stopped";
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    failure = Error::WithPayload(text, NetworkFailure{ClassifyNetworkFailure(code, osErrno)},
                                 code == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kDeadlineExceeded : ErrorCode::kTransport);
  }
  if (failure) {
    // Headers arrived, so the exchange produced a response whose body broke.
    if (t.headersDone && !failure->Is(ErrorCode::kCanceled)) {
      t.response.bodyError = *failure;
      return std::move(t.response);
    }
    return Unexpected(*failure);
  }
  return std::move(t.response);
}

}  // namespace ravo
