#pragma once
// Commands: a table of (name, kind, body) handed to the builder as a value, and the framework's dispatch, which
// matches names exactly, runs synchronous bodies on the main thread and asynchronous ones on a thread of their
// own, and answers every invocation exactly once. The shell's commands and the plug-ins' commands are written
// the same way; a plug-in's table is reached as "plugin:<name>|<command>" after the capability check.
//
// A body obtains what it declares through CommandContext, in the command's declared order: the supplied values
// (app, then the state object) first, then the JSON arguments. The first failure is the answer:
//
//   table.add({"set_keep_server_running", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
//     auto state = c.state<ServerState>();       if (!state) return state.error();
//     auto keep = c.arg<bool>("keepRunning");    if (!keep) return keep.error();
//     ...; return Json(nullptr);
//   }});
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/args.h"

namespace quillmar::app {

class Reply;
struct Invocation;

enum class CommandKind {
  Sync,   // on the main thread, where the page's call arrives; must not block
  Async,  // on a thread of its own; may block (server start, playback, downloads)
};

class CommandContext {
 public:
  CommandContext(AppHandle app, std::string command, Json args, bool bytes_payload, std::string window_label = {},
                 std::shared_ptr<Reply> reply = nullptr)
      : app_(std::move(app)),
        command_(std::move(command)),
        args_(std::move(args)),
        bytes_payload_(bytes_payload),
        window_label_(std::move(window_label)),
        reply_(std::move(reply)) {}

  const AppHandle& app() const { return app_; }
  const std::string& command() const { return command_; }
  // The label of the window whose page sent the call.
  const std::string& window_label() const { return window_label_; }

  // The managed state of T, or "state not managed for field `state` on command `{}`. You must call `.manage()`
  // before using this command".
  template <class T>
  Result<std::shared_ptr<T>> state() const {
    if (auto s = app_->state<T>()) return s;
    return Error{"state not managed for field `state` on command `" + command_ +
                 "`. You must call `.manage()` before using this command"};
  }

  // Decodes the argument `key` as T with the framework's texts ("invalid args `{}` for command `{}`: {}").
  template <class T>
  Result<T> arg(const std::string& key) const {
    auto decoded = field<T>(key);
    if (!decoded) return wrap(key, decoded.message());
    return decoded;
  }

  // Decodes the argument `key` as T and answers the decoder's own text on failure, for commands that word
  // their refusals themselves (the plug-ins). An absent key is T's absent value when T is optional.
  template <class T>
  Result<T> field(const std::string& key) const {
    if (bytes_payload_)
      return Error{"command " + command_ + " expected a value for key " + key +
                   " but the IPC call used a bytes payload"};
    const Json* value = nullptr;
    if (args_.is_object()) {
      auto it = args_.find(key);
      if (it != args_.end()) value = &*it;
    }
    if (!value) {
      if constexpr (ArgDecoder<T>::optional) return T{};
      return Error{"command " + command_ + " missing required key " + key};
    }
    if constexpr (!reads_byte_arrays_v<T>) {
      if (holds_byte_arrays(*value)) {
        Json numbers = *value;
        expand_byte_arrays(numbers);
        return ArgDecoder<T>::decode(numbers);
      }
    }
    return ArgDecoder<T>::decode(*value);
  }

  // For a body that answers later (a dialog that waits for the user, a write handed to a thread): the reply
  // it answers through, once. What the body returns after deferring is not sent.
  std::shared_ptr<Reply> defer() {
    deferred_ = true;
    return reply_;
  }
  bool deferred() const { return deferred_; }

 private:
  Error wrap(const std::string& key, const std::string& reason) const {
    return Error{"invalid args `" + key + "` for command `" + command_ + "`: " + reason};
  }

  AppHandle app_;
  std::string command_;
  Json args_;
  bool bytes_payload_;
  std::string window_label_;
  std::shared_ptr<Reply> reply_;
  bool deferred_ = false;
};

using CommandBody = std::function<Result<Json>(CommandContext&)>;

struct CommandSpec {
  std::string name;
  CommandKind kind;
  CommandBody body;
};

// A set of commands by exact name. Built before the application and handed to it (or to a plug-in) as a
// value; the application only reads it.
class CommandTable {
 public:
  // Adds a command; adding a name twice replaces the earlier body.
  CommandTable& add(CommandSpec spec);
  const CommandSpec* find(const std::string& name) const;
  std::vector<std::string> names() const;
  bool empty() const { return specs_.empty(); }

 private:
  std::map<std::string, CommandSpec> specs_;
};

// Runs one invocation of `spec` (called on the main thread): a synchronous body at once, an asynchronous one on
// a thread of its own. The invocation is answered once with what the body returns, or with "command {} failed:
// {}" when it throws.
void dispatch_command(const AppHandle& app, const CommandSpec& spec, Invocation inv);

}  // namespace quillmar::app
