#pragma once
// Invocations as a page sends them: built with the page's window and address, routed on the fake app's main
// thread, and every answer they get kept in order (a command must answer exactly once).
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/invoke.h"
#include "fakes/app.h"

namespace quillmar::fakes {

struct Answers {
  std::mutex mu;
  std::vector<std::pair<bool, Json>> answers;

  void add(bool ok, const Json& value) {
    std::lock_guard lock(mu);
    answers.emplace_back(ok, value);
  }
  size_t count() {
    std::lock_guard lock(mu);
    return answers.size();
  }
  // Whether an answer came within the limit.
  bool wait(std::chrono::milliseconds limit) {
    return FakeApp::wait_until([&] { return count() > 0; }, limit);
  }
  // The first answer, or (false, "no answer") when none came.
  std::pair<bool, Json> first() {
    std::lock_guard lock(mu);
    return answers.empty() ? std::make_pair(false, Json("no answer")) : answers.front();
  }
};

struct PageInvocation {
  std::string command;
  Json args = Json::object();
  bool bytes = false;
  std::string window = "main";
  std::string url = "quillmar://localhost/index.html";
};

// Routes the invocation on the main thread; answers of asynchronous commands arrive later.
inline std::shared_ptr<Answers> send_invocation(const std::shared_ptr<FakeApp>& app, const app::Router& router,
                                                PageInvocation call) {
  auto answers = std::make_shared<Answers>();
  app::Invocation inv;
  inv.command = std::move(call.command);
  inv.args = std::move(call.args);
  inv.bytes_payload = call.bytes;
  inv.window_label = std::move(call.window);
  inv.page_url = std::move(call.url);
  inv.reply = std::make_shared<app::Reply>([answers](bool ok, const Json& v) { answers->add(ok, v); });
  app->on_main([&] { app::route_invocation(app, router, std::move(inv)); });
  return answers;
}

}  // namespace quillmar::fakes
