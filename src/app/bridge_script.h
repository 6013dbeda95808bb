#pragma once
// The script put at document start into every page of the app's own origin: window.__QUILLMAR_IPC__.
namespace quillmar::app {

inline constexpr const char* kBridgeHandlerName = "quillmar";
extern const char* const kBridgeScript;

}  // namespace quillmar::app
