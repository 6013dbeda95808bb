#pragma once
// The compiled-in application context: identity, window definitions, plug-in settings, the command-permission
// capability and the compressed web assets. Generated at build time (tools/gen_context) into the
// quillmar_context library, which defines generate_context(); tests build their own contexts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/window.h"

namespace quillmar::app {

// One file of the web build, stored Brotli-compressed.
struct Asset {
  std::string key;  // the request path with its leading "/"
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;           // stored (compressed) bytes
  std::size_t original_size = 0;  // served bytes
  std::string content_type;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;          // window labels the grant applies to
  std::vector<std::string> remote_urls;      // URL patterns of remote pages ("http://localhost:*")
  std::set<std::string> permissions;         // granted commands, "plugin:<name>|<command>"
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string authors;
  std::vector<WindowConfig> windows;         // created when the application starts
  // Development builds load the pages from this server instead of the asset table.
  std::optional<std::string> dev_url;
  nlohmann::json plugins = nlohmann::json::object();  // plug-in name -> its configuration
  std::vector<Capability> capabilities;
  std::vector<Asset> assets;
  std::vector<std::string> script_hashes;    // "'sha256-...'" of each script asset
};

// Defined by the generated code of the quillmar_context library.
AppContext generate_context();

}  // namespace quillmar::app
