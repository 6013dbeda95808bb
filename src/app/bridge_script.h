#pragma once
// The script put at document start into every page of the app's own origin: window.__QUILLMAR_IPC__.
#include <string>

namespace quillmar::app {

inline constexpr const char* kBridgeHandlerName = "quillmar";

// The bridge script of one view. `key` (letters and digits only) goes with every message the script sends: the
// shell answers messages without it with kBridgeKeyRefusal.
std::string bridge_script(const std::string& key);

inline constexpr const char* kBridgeKeyRefusal = "Only the app's own pages may use the bridge";

}  // namespace quillmar::app
