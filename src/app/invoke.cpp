/*
 * Routes each page invocation to one command spec, or answers it at once with a rejection text
 * built by the helpers here. Names without the "plugin:" prefix go straight to the application's
 * table. Plug-in names pass the capability check first, then are split at the first bar into
 * plug-in and command.
 */
#include "app/invoke.h"

#include "app/args.h"
#include "app/capability.h"

namespace quillmar::app {

std::string command_not_found(const std::string& command) { return "Command " + command + " not found"; }
std::string command_not_allowed(const std::string& command) { return "Command " + command + " not allowed by ACL"; }
std::string command_failed(const std::string& command, const std::string& reason) {
  return "command " + command + " failed: " + reason;
}

void route_invocation(const AppHandle& app, const Router& router, Invocation inv) {
  // rfind with position 0 only tests whether the name starts with "plugin:".
  if (inv.command.rfind("plugin:", 0) != 0) {
    if (const CommandSpec* spec = router.commands.find(inv.command))
      return dispatch_command(app, *spec, std::move(inv));
    inv.reply->reject(command_not_found(inv.command));
    return;
  }
  // The capability check comes before the plug-in lookup, so a page without the grant is told "not
  // allowed", even for a plug-in that does not exist.
  if (!plugin_command_allowed(router.capabilities, inv.command, inv.window_label, inv.page_url)) {
    inv.reply->reject(command_not_allowed(inv.command));
    return;
  }
  const CommandSpec* spec = nullptr;
  if (auto bar = inv.command.find('|'); bar != std::string::npos) {
    // The 7 is the length of "plugin:". For example, "plugin:fs|read" gives plug-in "fs" and
    // command "read". A plug-in name without a bar leaves spec null, so it is rejected as not
    // found.
    auto plugin = router.plugins.find(inv.command.substr(7, bar - 7));
    if (plugin != router.plugins.end()) spec = plugin->second.commands.find(inv.command.substr(bar + 1));
  }
  if (!spec) {
    inv.reply->reject(command_not_found(inv.command));
    return;
  }
  // A plug-in command's arguments are a map of named values; anything else a page sends (a list, a number) is
  // refused before the body looks at it.
  if (!inv.bytes_payload && !inv.args.is_object() && !inv.args.is_null()) {
    inv.reply->reject(command_failed(inv.command, invalid_type(inv.args, "a map").message));
    return;
  }
  dispatch_command(app, *spec, std::move(inv));
}

}  // namespace quillmar::app
