#include "shell/fixed_commands.h"

#include "app/commands.h"

namespace quillmar::shell {

using app::CommandContext;
using app::CommandKind;
using app::Json;

void register_fixed_commands(app::CommandTable& table) {
  auto answer_true = [](CommandContext&) -> Result<Json> { return Json(true); };
  // Loopback capture through the sound server works on every desktop this shell runs on, and no permission
  // gates the keyboard hook or synthetic input under X11.
  table.add({"is_system_audio_supported", CommandKind::Sync, answer_true});
  table.add({"check_accessibility_permission", CommandKind::Sync, answer_true});
  table.add({"check_input_monitoring_permission", CommandKind::Sync, answer_true});
  table.add({"open_accessibility_settings", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
               (void)c.app();
               return Error{kAccessibilityPaneError};
             }});
  table.add({"open_input_monitoring_settings", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
               (void)c.app();
               return Error{kInputMonitoringPaneError};
             }});
}

}  // namespace quillmar::shell
