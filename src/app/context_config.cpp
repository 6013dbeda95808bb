/*
 * Turns the application configuration JSON and the capability JSON texts into an AppContext.
 * context_from_config reads the required identity fields, keeps each window whose "create" is not
 * false through window_from_json, and copies the plug-in settings as they are. It folds each
 * capability's permission map into flat "plugin:<name>|<command>" strings. Missing required keys
 * or wrongly typed values throw nlohmann exceptions, and a configuration that leaves no window
 * throws std::runtime_error.
 */
#include "app/context_config.h"

#include <stdexcept>

namespace quillmar::app {

// Only "label" is required (at() throws when it is absent). Each other key falls back to its
// default, and the min sizes and position are assigned only when their key is present.
WindowConfig window_from_json(const nlohmann::json& w) {
  WindowConfig c;
  c.label = w.at("label").get<std::string>();
  c.url = w.value("url", std::string("index.html"));
  c.title = w.value("title", std::string());
  c.width = w.value("width", 800);
  c.height = w.value("height", 600);
  if (w.contains("minWidth")) c.min_width = w["minWidth"].get<int>();
  if (w.contains("minHeight")) c.min_height = w["minHeight"].get<int>();
  if (w.contains("x")) c.x = w["x"].get<int>();
  if (w.contains("y")) c.y = w["y"].get<int>();
  c.center = w.value("center", false);
  c.resizable = w.value("resizable", true);
  c.decorations = w.value("decorations", true);
  c.visible = w.value("visible", true);
  c.focus = w.value("focus", true);
  c.focusable = w.value("focusable", true);
  c.always_on_top = w.value("alwaysOnTop", false);
  c.skip_taskbar = w.value("skipTaskbar", false);
  c.transparent = w.value("transparent", false);
  c.shadow = w.value("shadow", true);
  return c;
}

AppContext context_from_config(const std::string& app_json, const std::vector<std::string>& capabilities_json,
                               std::vector<Asset> assets, std::vector<std::string> script_hashes, bool dev) {
  auto app = nlohmann::json::parse(app_json);
  AppContext c;
  c.product_name = app.at("productName").get<std::string>();
  c.version = app.at("version").get<std::string>();
  c.identifier = app.at("identifier").get<std::string>();
  auto package = app.value("package", nlohmann::json::object());
  c.description = package.value("description", std::string());
  c.authors = package.value("authors", std::string());
  for (const auto& w : app.at("app").value("windows", nlohmann::json::array()))
    if (w.value("create", true)) c.windows.push_back(window_from_json(w));
  // In a dev build "build.devUrl" becomes required. Outside dev it is never read and dev_url stays
  // empty.
  if (dev) c.dev_url = app.at("build").at("devUrl").get<std::string>();
  c.plugins = app.value("plugins", nlohmann::json::object());
  for (const auto& text : capabilities_json) {
    auto j = nlohmann::json::parse(text);
    Capability cap;
    cap.identifier = j.at("identifier").get<std::string>();
    cap.windows = j.value("windows", std::vector<std::string>{});
    if (j.contains("remote")) cap.remote_urls = j["remote"].value("urls", std::vector<std::string>{});
    // "permissions" maps a plug-in name to an array of command names: {"fs":["read","write"]}
    // becomes "plugin:fs|read" and "plugin:fs|write". The set drops duplicates.
    for (const auto& [plugin, commands] : j.at("permissions").items())
      for (const auto& cmd : commands) cap.permissions.insert("plugin:" + plugin + "|" + cmd.get<std::string>());
    c.capabilities.push_back(std::move(cap));
  }
  c.assets = std::move(assets);
  c.script_hashes = std::move(script_hashes);
  // Checked only after everything else has parsed, so a parse error in any text is reported first.
  if (c.windows.empty()) throw std::runtime_error("the configuration defines no window");
  return c;
}

}  // namespace quillmar::app
