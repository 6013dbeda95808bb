#pragma once
// Which application had the keyboard focus when dictation started, and bringing its window back before a paste.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/result.h"
#include "platform/focus.h"
#include "platform/platform.h"
#include "platform/process_table.h"

namespace quillmar::dictation {

struct FocusSnapshot {
  std::int32_t pid = 0;
  std::optional<std::string> bundle_id;  // executable file name, ASCII letters lower-cased
  std::optional<std::string> role;       // class of the focused window
  bool operator==(const FocusSnapshot&) const = default;
};

// Key-ordered object: bundle_id, pid, role.
nlohmann::json focus_snapshot_to_value(const FocusSnapshot& snapshot);
// Declaration order, no blanks: {"pid":..,"bundle_id":..,"role":..}.
std::string focus_snapshot_to_json_text(const FocusSnapshot& snapshot);
// Object or 3-element array, with the decoder's texts.
Result<FocusSnapshot> focus_snapshot_from_json(const nlohmann::json& value);

// The executable's file name of a process, ASCII letters lower-cased; nullopt when it cannot be read.
std::optional<std::string> process_image_name(platform::ProcessTable& processes, std::uint32_t pid);
std::string ascii_lower(std::string text);

Result<FocusSnapshot> capture_foreground_focus(platform::FocusSystem& focus, platform::ProcessTable& processes);
Result<void> activate_process_window(platform::FocusSystem& focus, std::int32_t pid);
Result<void> restore_foreground_window(platform::FocusSystem& focus, platform::WindowId window);

// The same, through the platform's window system and process table.
Result<FocusSnapshot> capture_foreground_focus(const platform::Platform& system);

}  // namespace quillmar::dictation

namespace quillmar::app {
template <>
struct ArgDecoder<dictation::FocusSnapshot> {
  static constexpr bool optional = false;
  static Result<dictation::FocusSnapshot> decode(const nlohmann::json& v) {
    return dictation::focus_snapshot_from_json(v);
  }
};
}  // namespace quillmar::app
