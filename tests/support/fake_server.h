// An in-process HTTP server on 127.0.0.1 for client tests, with a log of
// what it received.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ravo::testing {

struct ReceivedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  std::string target;  // the request target as sent, escapes and query included
  bool HasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class FakeServer {
 public:
  FakeServer() {
    // Recorded before the answer is written, so a client that has its
    // answer always finds its request in the log.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      received_.push_back({req.method, req.path, req.headers, req.body, req.target});
    });
    // One request per connection, so stopping never waits on idle keep-alives.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeServer() {
    server_.stop();
    thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers `method path` with a fixed status and body.
  void Reply(const std::string& method, const std::string& path, int status, std::string body,
             std::string contentType = "application/json") {
    auto handler = [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, contentType.c_str());
    };
    if (method == "GET") server_.Get(path, handler);
    if (method == "POST") server_.Post(path, handler);
    if (method == "PUT") server_.Put(path, handler);
    if (method == "DELETE") server_.Delete(path, handler);
  }

  std::vector<ReceivedRequest> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace ravo::testing
