#include "shell/dispatcher.h"

#include <exception>
#include <utility>

#include "app/commands.h"

namespace quillmar::shell {
namespace {

// The arguments move into the body's context: a recording sent as arguments runs to tens of MB.
void run_body(const app::AppHandle& app, const app::CommandSpec& spec, app::Invocation& inv) {
  app::CommandContext ctx(app, inv.command, std::move(inv.args), inv.bytes_payload);
  try {
    inv.reply->answer(spec.body(ctx));
  } catch (const std::exception& e) {
    inv.reply->reject(app::command_failed(inv.command, e.what()));
  }
}

}  // namespace

bool dispatch_command(const app::AppHandle& app, app::Invocation& inv) {
  const app::CommandSpec* spec = app::find_command(inv.command);
  if (!spec) return false;
  if (spec->kind == app::CommandKind::Sync) {
    run_body(app, *spec, inv);
    return true;
  }
  // Asynchronous bodies may block for long (server start, playback): each gets a thread of its own, so short
  // tasks on the worker pool never wait behind them.
  app->spawn_blocking([app, spec, inv = std::move(inv)]() mutable { run_body(app, *spec, inv); });
  return true;
}

}  // namespace quillmar::shell
