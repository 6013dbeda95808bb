#include "app/invoke.h"

#include "app/byte_arrays.h"
#include "app/capability.h"

namespace quillmar::app {

std::string command_not_found(const std::string& command) { return "Command " + command + " not found"; }
std::string command_not_allowed(const std::string& command) { return "Command " + command + " not allowed by ACL"; }
std::string command_failed(const std::string& command, const std::string& reason) {
  return "command " + command + " failed: " + reason;
}

void route_invocation(const AppHandle& app, const Router& router, Invocation inv) {
  auto reply = inv.reply;
  if (inv.command.rfind("plugin:", 0) == 0) {
    if (!plugin_command_allowed(router.capabilities, inv.command, inv.window_label, inv.page_url)) {
      reply->reject(command_not_allowed(inv.command));
      return;
    }
    auto bar = inv.command.find('|');
    if (bar != std::string::npos) {
      auto plugin = router.plugins.find(inv.command.substr(7, bar - 7));
      if (plugin != router.plugins.end()) {
        auto cmd = plugin->second.commands.find(inv.command.substr(bar + 1));
        if (cmd != plugin->second.commands.end()) {
          // A plug-in that reads the compact form reads it inside its argument object only: arguments that are
          // themselves a list must fail in it exactly as the page's list of numbers would.
          if (!plugin->second.reads_byte_arrays || inv.args.is_binary()) expand_byte_arrays(inv.args);
          // A page can send anything as arguments (a list, a number); a plug-in reading them as an object would
          // throw here, inside the web view's signal handler, and end the app. The caller gets the failure.
          try {
            cmd->second(app, inv);
          } catch (const std::exception& e) {
            reply->reject(command_failed(inv.command, e.what()));
          }
          return;
        }
      }
    }
    reply->reject(command_not_found(inv.command));
    return;
  }
  if (router.handler && router.handler(app, inv)) return;
  reply->reject(command_not_found(inv.command));
}

}  // namespace quillmar::app
