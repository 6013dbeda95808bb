#include "app/commands.h"

#include <exception>
#include <utility>

#include "app/invoke.h"

namespace quillmar::app {

CommandTable& CommandTable::add(CommandSpec spec) {
  auto name = spec.name;
  specs_.insert_or_assign(std::move(name), std::move(spec));
  return *this;
}

const CommandSpec* CommandTable::find(const std::string& name) const {
  auto it = specs_.find(name);
  return it == specs_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  for (const auto& [name, spec] : specs_) names.push_back(name);
  return names;
}

namespace {

// The arguments move into the body's context: a recording sent as arguments runs to tens of MB.
void run_body(const AppHandle& app, const CommandBody& body, Invocation& inv) {
  auto reply = inv.reply;
  CommandContext ctx(app, inv.command, std::move(inv.args), inv.bytes_payload, inv.window_label, reply);
  try {
    auto result = body(ctx);
    if (!ctx.deferred()) reply->answer(result);
  } catch (const std::exception& e) {
    reply->reject(command_failed(inv.command, e.what()));
  }
}

}  // namespace

void dispatch_command(const AppHandle& app, const CommandSpec& spec, Invocation inv) {
  if (spec.kind == CommandKind::Sync) {
    run_body(app, spec.body, inv);
    return;
  }
  // Asynchronous bodies may block for long (server start, playback): each gets a thread of its own, so short
  // tasks on the worker pool never wait behind them. The body is copied: the table need not outlive the task.
  app->spawn_blocking([app, body = spec.body, inv = std::move(inv)]() mutable { run_body(app, body, inv); });
}

}  // namespace quillmar::app
