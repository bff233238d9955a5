// A keep-alive HTTP/1.1 server on 127.0.0.1 that can lose answers: for each
// request a handler either gives a response or has the connection closed
// after the request was read, as when a server acted and its answer was
// lost on the way back. Connections stay open between requests, so a
// client reuses them the way it would with a real platform.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ravo::testing {

struct LossyRequest {
  std::string method;
  std::string path;
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, and so on
};

class LossyServer {
 public:
  // A JSON answer with keep-alive.
  static std::string JSONResponse(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Nothing from the handler closes the connection without an answer.
  using Handler = std::function<std::optional<std::string>(const LossyRequest&)>;

  explicit LossyServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~LossyServer() {
    stopping_ = true;
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }
  LossyServer(const LossyServer&) = delete;
  LossyServer& operator=(const LossyServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<LossyRequest> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Waits for `fd` to become readable, giving up when the server stops.
  bool WaitReadable(int fd) {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 10);
      if (n > 0) return true;
      if (n < 0) return false;
    }
    return false;
  }

  void Accept() {
    int number = 0;
    while (WaitReadable(listener_)) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd, n = ++number] { Serve(fd, n); });
    }
  }

  void Serve(int fd, int connection) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!WaitReadable(fd)) return Close(fd);
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return Close(fd);
        buffer.append(chunk, size_t(got));
      }
      std::string head = buffer.substr(0, end);
      size_t length = 0;
      for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"})
        if (auto at = head.find(name); at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      while (buffer.size() < end + 4 + length) {
        if (!WaitReadable(fd)) return Close(fd);
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return Close(fd);
        buffer.append(chunk, size_t(got));
      }
      LossyRequest request;
      auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      request.method = head.substr(0, sp1);
      request.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      request.body = buffer.substr(end + 4, length);
      request.connection = connection;
      buffer.erase(0, end + 4 + length);
      {
        std::lock_guard lock(mu_);
        received_.push_back(request);
      }
      auto answer = handler_(request);
      if (!answer) return Close(fd);
      ::send(fd, answer->data(), answer->size(), MSG_NOSIGNAL);
    }
  }

  static void Close(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, joined after it
  std::mutex mu_;
  std::vector<LossyRequest> received_;
};

}  // namespace ravo::testing
