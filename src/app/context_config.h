#pragma once
// Turns the configuration texts (config/app.json and the capability files) into an AppContext. The generated
// context code calls it; tests call it with the real config files.
#include <string>
#include <vector>

#include "app/context.h"

namespace quillmar::app {

// Throws on configuration that cannot be read (the context then fails to build).
AppContext context_from_config(const std::string& app_json, const std::vector<std::string>& capabilities_json,
                               std::vector<Asset> assets, std::vector<std::string> script_hashes, bool dev);

// One window definition of app.json ("label", "url", "width", ...).
WindowConfig window_from_json(const nlohmann::json& window);

}  // namespace quillmar::app
