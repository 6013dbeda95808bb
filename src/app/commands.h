#pragma once
// The shell's command table. Each subsystem registers its commands (name, kind, body) before the application is
// built; the dispatcher matches names exactly, runs synchronous bodies on the main thread and asynchronous ones as
// tasks on the runtime, and answers every invocation exactly once.
//
// A body obtains what it declares through CommandContext, in the command's declared order: the supplied values
// (app, then the state object) first, then the JSON arguments. The first failure is the answer:
//
//   register_command({"set_keep_server_running", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
//     auto state = c.state<ServerState>();       if (!state) return state.error();
//     auto keep = c.arg<bool>("keepRunning");    if (!keep) return keep.error();
//     ...; return Json(nullptr);
//   }});
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/args.h"

namespace quillmar::app {

enum class CommandKind { Sync, Async };

class CommandContext {
 public:
  CommandContext(AppHandle app, std::string command, Json args, bool bytes_payload)
      : app_(std::move(app)), command_(std::move(command)), args_(std::move(args)), bytes_payload_(bytes_payload) {}

  const AppHandle& app() const { return app_; }
  const std::string& command() const { return command_; }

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
    if (bytes_payload_)
      return wrap(key, "command " + command_ + " expected a value for key " + key +
                           " but the IPC call used a bytes payload");
    const Json* value = nullptr;
    if (args_.is_object()) {
      auto it = args_.find(key);
      if (it != args_.end()) value = &*it;
    }
    if (!value) {
      if constexpr (ArgDecoder<T>::optional) return T{};
      return wrap(key, "command " + command_ + " missing required key " + key);
    }
    if constexpr (!reads_byte_arrays_v<T>) {
      if (holds_byte_arrays(*value)) {
        Json numbers = *value;
        expand_byte_arrays(numbers);
        return finish(key, ArgDecoder<T>::decode(numbers));
      }
    }
    return finish(key, ArgDecoder<T>::decode(*value));
  }

 private:
  template <class T>
  Result<T> finish(const std::string& key, Result<T> decoded) const {
    if (!decoded) return wrap(key, decoded.message());
    return std::move(decoded).value();
  }

  Error wrap(const std::string& key, const std::string& reason) const {
    return Error{"invalid args `" + key + "` for command `" + command_ + "`: " + reason};
  }

  AppHandle app_;
  std::string command_;
  Json args_;
  bool bytes_payload_;
};

using CommandBody = std::function<Result<Json>(CommandContext&)>;

struct CommandSpec {
  std::string name;
  CommandKind kind;
  CommandBody body;
};

// Adds a command to the table. Registering a name twice replaces the earlier body.
void register_command(CommandSpec spec);
// Looks a command up by its exact name.
const CommandSpec* find_command(const std::string& name);
std::vector<std::string> command_names();

}  // namespace quillmar::app
