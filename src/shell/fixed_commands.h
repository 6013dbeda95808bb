#pragma once
// The commands whose answers do not depend on this platform's state: the system-audio support query and the
// permission checks and settings panes, which exist only on other desktops.
#include "app/commands.h"

namespace quillmar::shell {

inline constexpr const char* kAccessibilityPaneError = "Accessibility settings pane is only implemented on macOS";
inline constexpr const char* kInputMonitoringPaneError = "Input Monitoring settings pane is only implemented on macOS";

void register_fixed_commands(app::CommandTable& table);

}  // namespace quillmar::shell
