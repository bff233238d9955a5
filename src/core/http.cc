#include "core/http.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "core/text.h"
#include "core/url.h"

namespace ravo {

std::optional<std::string> HeaderGet(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (EqualFold(k, name)) return v;
  return std::nullopt;
}

void HeaderDel(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

bool IsTransportError(const Error& err) {
  return err.Is(ErrorCode::kTransport) || err.Is(ErrorCode::kDeadlineExceeded) || err.Is(ErrorCode::kCanceled);
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go-like loopback exemption: a proxy is never used for the local machine.
std::string NoProxyList() {
  std::string list = Getenv("NO_PROXY");
  if (list.empty()) list = Getenv("no_proxy");
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sensitive headers survive a redirect only to the same host or a subdomain.
bool ShouldKeepSensitiveHeaders(const Url& initial, const Url& next) {
  std::string a = ToLower(initial.Hostname()), b = ToLower(next.Hostname());
  if (a == b) return true;
  return b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.';
}

// The port a URL reaches, its scheme's default when none is written.
std::string EffectivePort(const Url& url) {
  std::string_view host = url.host;
  size_t colon = std::string_view::npos;
  if (host.starts_with("[")) {
    if (auto close = host.find("]:"); close != std::string_view::npos) colon = close + 1;
  } else {
    colon = host.rfind(':');
  }
  if (colon != std::string_view::npos && colon + 1 < host.size()) return std::string(host.substr(colon + 1));
  return url.scheme == "https" ? "443" : "80";
}

bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && EqualFold(a.Hostname(), b.Hostname()) && EffectivePort(a) == EffectivePort(b);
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
  DIR* dir = opendir(dirPath);
  if (!dir) return;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    int flags = fcntl(int(fd), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    struct stat st;
    if (fstat(int(fd), &st) == 0 && S_ISSOCK(st.st_mode)) fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

Result<std::string> ResolveReference(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::string out;
  bool ok = curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  if (ok) {
    char* full = nullptr;
    ok = curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK;
    if (ok) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  if (!ok) return Failf("failed to parse Location header {}", Quote(location));
  return out;
}

struct Transfer {
  const HttpRequest* request = nullptr;
  const Context* ctx = nullptr;
  Clock::time_point overallDeadline;
  size_t maxBodyBytes = 0;
  HttpResponse response;
  bool headersDone = false;
  bool bufferBody = true;
  bool sinkRejected = false;
  bool bodyTooLarge = false;
  bool timedOut = false;
  bool canceled = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    auto sp = line.find(' ');
    t->response.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->response.status >= 200) {
      t->headersDone = true;
      bool redirect = IsRedirect(t->response.status) && HeaderGet(t->response.headers, "Location");
      t->bufferBody = !t->request->onBody || redirect;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  // curl may decode a great deal of a compressed body within one step of the
  // poll loop, so the deadline and cancellation are checked here as well.
  if (Clock::now() >= t->overallDeadline) {
    t->timedOut = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->ctx->Done()) {
    t->canceled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->bufferBody) {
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

}  // namespace

// Created on the first request, so building clients costs nothing at start-up
// (commands that never reach the network never initialise curl or TLS).
struct CurlHTTPClient::Pool {
  std::once_flag created;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  CURLSH* Get() {
    std::call_once(created, [this] { Create(); });
    return share;
  }

  void Create() {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
      static_cast<Pool*>(p)->locks[d].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
      static_cast<Pool*>(p)->locks[d].unlock();
    });
  }
  ~Pool() {
    if (share) curl_share_cleanup(share);
  }
};

CurlHTTPClient::CurlHTTPClient(TransportOptions options)
    : options_(std::move(options)), pool_(std::make_shared<Pool>()) {}

CurlHTTPClient::CurlHTTPClient(TransportOptions options, std::shared_ptr<Pool> pool)
    : options_(std::move(options)), pool_(std::move(pool)) {}

CurlHTTPClient::~CurlHTTPClient() = default;

std::shared_ptr<CurlHTTPClient> CurlHTTPClient::OnDefaultPool(TransportOptions options) {
  // Never destroyed: background deliveries may still use it while the
  // process exits.
  static const std::shared_ptr<Pool>* pool = new std::shared_ptr<Pool>(std::make_shared<Pool>());
  return std::shared_ptr<CurlHTTPClient>(new CurlHTTPClient(std::move(options), *pool));
}

std::shared_ptr<CurlHTTPClient> CurlHTTPClient::WithRedirectPolicy(RedirectPolicy policy) const {
  TransportOptions opts = options_;
  opts.checkRedirect = std::move(policy);
  return std::shared_ptr<CurlHTTPClient>(new CurlHTTPClient(std::move(opts), pool_));
}

Result<HttpResponse> CurlHTTPClient::Do(const Context& ctx, const HttpRequest& request) {
  auto overallDeadline = options_.overallTimeout.count() > 0 ? Clock::now() + options_.overallTimeout
                                                             : Clock::time_point::max();
  std::vector<HttpRequest> via;
  HttpRequest current = request;
  auto initial = Url::Parse(request.url);
  if (!initial) return Unexpected(initial.error());
  for (;;) {
    auto response = DoOnce(ctx, current, overallDeadline);
    if (!response) return response;
    auto location = HeaderGet(response->headers, "Location");
    if (!IsRedirect(response->status) || !location) return response;
    bool keepsBody = response->status == 307 || response->status == 308;
    if (keepsBody && current.body && current.bodyNotResendable) return response;

    via.push_back(current);
    HttpRequest next = current;
    auto target = ResolveReference(current.url, *location);
    if (!target) return Unexpected(target.error());
    next.url = *target;
    if (keepsBody && current.body && current.bodyStaysOnOrigin) {
      auto targetUrl = Url::Parse(next.url);
      if (!targetUrl || !SameOrigin(*initial, *targetUrl)) return response;
    }
    if (!keepsBody) {
      if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
      next.body.reset();
      HeaderDel(next.headers, "Content-Type");
      HeaderDel(next.headers, "Content-Length");
    }
    auto nextUrl = Url::Parse(next.url);
    if (!nextUrl) return Unexpected(nextUrl.error());
    if (nextUrl->scheme != "http" && nextUrl->scheme != "https")
      return Failf("redirect to unsupported protocol scheme {}", Quote(nextUrl->scheme));
    if (!ShouldKeepSensitiveHeaders(*initial, *nextUrl)) {
      for (const char* h : {"Authorization", "WWW-Authenticate", "Cookie", "Cookie2"}) HeaderDel(next.headers, h);
    }
    if (options_.checkRedirect) {
      auto decision = options_.checkRedirect(next, via);
      if (!decision) return Unexpected(decision.error());
      if (*decision == RedirectDecision::kUseLastResponse) return response;
    } else if (via.size() >= 10) {
      return Fail("stopped after 10 redirects");
    }
    current = std::move(next);
  }
}

Result<HttpResponse> CurlHTTPClient::DoOnce(const Context& ctx, const HttpRequest& request,
                                            Clock::time_point overallDeadline) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  CURLSH* share = pool_->Get();
  CURL* easy = curl_easy_init();
  if (!easy) return Fail("curl_easy_init failed");
  Transfer t;
  t.request = &request;
  t.ctx = &ctx;
  t.overallDeadline = overallDeadline;
  t.maxBodyBytes = options_.maxBodyBytes > 0 ? options_.maxBodyBytes : SIZE_MAX;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string noProxy = NoProxyList();
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(options_.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, long(options_.expectContinueTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, long(options_.keepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, long(options_.keepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, long(options_.idleConnTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, options_.maxIdleConns);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OpenCloseOnExecSocket);
  // A body that must not be sent twice gets a connection of its own, so curl
  // never replays it after finding a pooled connection dead.
  if (request.bodyNotResendable) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method != "GET" && request.method != "HEAD") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }

  curl_slist* headerList = nullptr;
  // curl adds these on its own; callers set them explicitly when they want them.
  bool hasAccept = false, hasContentType = false;
  for (const auto& [k, v] : request.headers) {
    hasAccept |= EqualFold(k, "Accept");
    hasContentType |= EqualFold(k, "Content-Type");
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headerList = curl_slist_append(headerList, line.c_str());
  }
  if (!hasAccept) headerList = curl_slist_append(headerList, "Accept:");
  if (!hasContentType) headerList = curl_slist_append(headerList, "Content-Type:");
  headerList = curl_slist_append(headerList, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);

  CURLM* multi = curl_multi_init();
  MarkSocketsCloseOnExec();  // the multi handle's wake-up pair
  curl_multi_add_handle(multi, easy);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  int cancelId = ctx.OnCancel([waker] { waker->Wake(); });

  auto start = Clock::now();
  bool resolved = false;
  std::optional<Error> failure;
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    // A name still resolving holds the resolver's notification pair open.
    if (!t.headersDone && !resolved) {
      curl_off_t lookupTime = 0;
      curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookupTime);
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
    auto now = Clock::now();
    if (now >= overallDeadline) {
      failure = Error::DeadlineExceeded(t.headersDone ? "Client.Timeout or context cancellation while reading body"
                                                      : "Client.Timeout exceeded while awaiting headers");
      break;
    }
    auto headerDeadline = Clock::time_point::max();
    if (options_.responseHeaderTimeout.count() > 0 && !t.headersDone) {
      headerDeadline = start + options_.responseHeaderTimeout;
      if (now >= headerDeadline) {
        failure = Error("timeout awaiting response headers", ErrorCode::kDeadlineExceeded);
        break;
      }
    }
    auto wake = std::min({overallDeadline, headerDeadline, ctx.Deadline().value_or(Clock::time_point::max()),
                          now + std::chrono::seconds(1)});
    int waitMs = int(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
    curl_multi_poll(multi, nullptr, 0, std::max(waitMs, 1), nullptr);
  }

  ctx.RemoveCallback(cancelId);
  waker->Detach();
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  t.response.url = effective ? effective : request.url;
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headerList);

  if (!failure && t.timedOut) {
    failure = Error::DeadlineExceeded("Client.Timeout or context cancellation while reading body");
  } else if (!failure && t.canceled) {
    failure = ctx.Err();
  } else if (!failure && t.bodyTooLarge) {
    failure = Error(fmt::format("response body exceeds {}", FormatByteCount(options_.maxBodyBytes)));
  } else if (!failure && code != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    if (t.sinkRejected) text = "response body consumer stopped";
    failure = Error(text, code == CURLE_OPERATION_TIMEDOUT ? ErrorCode::kDeadlineExceeded : ErrorCode::kTransport);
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
