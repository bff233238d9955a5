// An in-process stand-in for the OpenCode server (`opencode serve`, release
// 1.18.33) as the runtime uses it: session routes answering as the real
// program does (prompt_async 204 with no body, abort and permission replies
// 200 `true`, a missing session 404 with a NotFoundError body, a status map
// that leaves idle sessions out, a route it does not have answered 200 with
// its web application's page) and a scripted "/event" stream that opens
// with the program's "server.connected" event.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.h"

namespace ravo::testing {

// One step of a scripted "/event" connection.
struct SSEStep {
  enum Kind {
    kWrite,    // send `text`
    kPause,    // send nothing for `pause`
    kEnd,      // end the response cleanly
    kBreak,    // drop the connection without ending the chunked body
    kSilence,  // send nothing until the client goes away
  };
  Kind kind;
  std::string text;
  std::chrono::milliseconds pause{0};

  static SSEStep Write(std::string text) { return {kWrite, std::move(text)}; }
  static SSEStep Event(const std::string& json) { return {kWrite, "data: " + json + "\n\n"}; }
  static SSEStep Pause(std::chrono::milliseconds d) { return {kPause, "", d}; }
  static SSEStep End() { return {kEnd}; }
  static SSEStep Break() { return {kBreak}; }
  static SSEStep Silence() { return {kSilence}; }
};

inline const char* kOpenCodeWebPage =
    "<!doctype html>\n<html lang=\"en\">\n  <head>\n    <meta charset=\"utf-8\" />\n    <title>OpenCode</title>\n"
    "  </head>\n  <body><div id=\"root\"></div></body>\n</html>\n";

inline const char* kServerConnectedEvent = R"({"type":"server.connected","properties":{}})";

class FakeOpenCode {
 public:
  FakeOpenCode() {
    auto& s = server_.server();
    s.Get("/event", [this](const httplib::Request&, httplib::Response& res) {
      std::vector<SSEStep> script;
      {
        std::lock_guard lock(mu_);
        ++eventConnections_;
      }
      {
        std::lock_guard lock(mu_);
        if (refusals_ > 0) {
          --refusals_;
          res.status = 503;
          res.set_content(R"({"name":"UnknownError","data":{"message":"unavailable"}})", "application/json");
          return;
        }
        if (!scripts_.empty()) {
          script = std::move(scripts_.front());
          scripts_.pop_front();
        } else {
          script = {SSEStep::Silence()};
        }
      }
      script.insert(script.begin(), SSEStep::Event(kServerConnectedEvent));
      auto steps = std::make_shared<std::vector<SSEStep>>(std::move(script));
      auto next = std::make_shared<size_t>(0);
      res.set_chunked_content_provider("text/event-stream", [this, steps, next](size_t, httplib::DataSink& sink) {
        if (*next >= steps->size()) {
          sink.done();
          return true;
        }
        const SSEStep& step = (*steps)[*next];
        switch (step.kind) {
          case SSEStep::kWrite:
            ++*next;
            return sink.write(step.text.data(), step.text.size());
          case SSEStep::kPause:
            ++*next;
            for (auto until = std::chrono::steady_clock::now() + step.pause;
                 std::chrono::steady_clock::now() < until && !stopping_;)
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return !stopping_.load();
          case SSEStep::kEnd:
            sink.done();
            return true;
          case SSEStep::kBreak:
            return false;
          case SSEStep::kSilence:
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return !stopping_ && sink.is_writable();
        }
        return false;
      });
    });
    // A suspended server takes requests and answers none of them.
    s.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      while (suspended_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // OpenCode hands every path it has no route for to its web
    // application, which answers with its page.
    s.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
          if (res.status != 404 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
          res.status = 200;
          res.set_content(kOpenCodeWebPage, "text/html");
          return httplib::Server::HandlerResponse::Handled;
        }));
    s.Get("/session/status", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(status_, "application/json");
    });
    s.Get(R"(/session/(.+)/message)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (req.matches[1] != sessionID_ || snapshots_.empty()) return NotFound(req.matches[1], res);
      res.set_content(snapshots_.front(), "application/json");
      if (snapshots_.size() > 1) snapshots_.pop_front();
    });
  }
  ~FakeOpenCode() { stopping_ = true; }
  FakeOpenCode(const FakeOpenCode&) = delete;
  FakeOpenCode& operator=(const FakeOpenCode&) = delete;

  FakeServer& server() { return server_; }
  httplib::Server& routes() { return server_.server(); }
  std::string url() const { return server_.url(); }

  // Each connection to "/event" plays the next script after the opening
  // event; without one left it stays silent.
  void AddEventScript(std::vector<SSEStep> script) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
  }
  // The answers of "/session/<id>/message", one per request; the last one
  // stays. Other sessions are not found.
  void SetMessages(std::string sessionID, std::vector<std::string> snapshots) {
    std::lock_guard lock(mu_);
    sessionID_ = std::move(sessionID);
    snapshots_.assign(snapshots.begin(), snapshots.end());
  }
  // The answer of "/session/status": busy sessions only.
  void SetStatus(std::string json) {
    std::lock_guard lock(mu_);
    status_ = std::move(json);
  }
  // The next `n` connections to "/event" are answered 503.
  void RefuseEventConnections(int n) {
    std::lock_guard lock(mu_);
    refusals_ = n;
  }
  // As a stopped process (SIGSTOP): while suspended, every new request is
  // taken and gets no answer, not even headers; streams already open go on
  // with their scripts.
  void Suspend(bool suspended) { suspended_ = suspended; }
  int eventConnections() {
    std::lock_guard lock(mu_);
    return eventConnections_;
  }

  static void NotFound(const std::string& sessionID, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"name":"NotFoundError","data":{"message":"Session not found: )" + sessionID + R"("}})",
                    "application/json");
  }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<bool> suspended_{false};
  std::mutex mu_;
  std::deque<std::vector<SSEStep>> scripts_;
  std::string sessionID_;
  std::deque<std::string> snapshots_;
  std::string status_ = "{}";
  int eventConnections_ = 0;
  int refusals_ = 0;
  FakeServer server_;  // last: stopped first, while the fields above still live
};

}  // namespace ravo::testing
