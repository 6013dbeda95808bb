#pragma once
// One invocation from a page: the command, its arguments, where it came from, and the reply that answers it
// exactly once. Plug-in commands ("plugin:<name>|<command>") are routed to plug-ins after the capability check;
// every other name goes to the application's command table.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/commands.h"
#include "app/context.h"

namespace quillmar::app {

inline constexpr const char* kNoAnswerError = "the command ended without an answer";

// Answers an invocation once; later answers are dropped. A reply that is released unanswered rejects with
// kNoAnswerError, so a page never waits forever. The sink may be called on any thread.
class Reply {
 public:
  using Sink = std::function<void(bool ok, const Json& value)>;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  ~Reply() {
    if (!answered_.exchange(true) && sink_) sink_(false, Json(kNoAnswerError));
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void resolve(const Json& value) { answer(true, value); }
  void reject(const std::string& message) { answer(false, Json(message)); }
  void answer(const Result<Json>& result) {
    if (result) resolve(result.value());
    else reject(result.message());
  }
  bool answered() const { return answered_.load(); }

 private:
  void answer(bool ok, const Json& value) {
    if (answered_.exchange(true)) return;
    if (sink_) sink_(ok, value);
  }
  Sink sink_;
  std::atomic<bool> answered_{false};
};

struct Invocation {
  std::string command;
  // May hold compact byte arrays (app/byte_arrays.h): read it through CommandContext::arg, or expand them.
  Json args = Json::object();
  bool bytes_payload = false;  // the page sent raw bytes instead of a JSON object
  std::string window_label;
  std::string page_url;
  std::shared_ptr<Reply> reply;
};

// A set of "plugin:<name>|<command>" commands. Its commands are written like the shell's (commands.h).
struct Plugin {
  std::string name;
  CommandTable commands;
  Json config;  // the plug-in's settings from the application context (null when none)
};

// Where invocations go: plug-in commands after the capability check, every other name to the command table.
struct Router {
  std::vector<Capability> capabilities;
  std::map<std::string, Plugin> plugins;
  CommandTable commands;
};

std::string command_not_found(const std::string& command);
std::string command_not_allowed(const std::string& command);
// A command or plug-in body that threw: the page still gets its one answer.
std::string command_failed(const std::string& command, const std::string& reason);

// Routes one invocation (main thread): plug-in commands after the capability check, others to the table.
void route_invocation(const AppHandle& app, const Router& router, Invocation inv);

}  // namespace quillmar::app
