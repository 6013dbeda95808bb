#pragma once
// Inserting the dictated text into the application that had the focus: activate its window, save the clipboard,
// put the text there, send Ctrl+V, then put the saved clipboard back unless someone else changed it meanwhile.
// Also the diagnostic runs of the same steps.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/result.h"
#include "dictation/focus_capture.h"
#include "platform/platform.h"

namespace quillmar::dictation {

struct PasteTimings {
  std::chrono::milliseconds after_activation{120};
  std::chrono::milliseconds after_paste{400};
  // When the target has not fetched the pasted text by the end of after_paste, the restore waits this long for it.
  std::chrono::milliseconds serve_limit{2000};
};

// When the clipboard changed while its snapshot was being read, the snapshot is taken again at most this often.
inline constexpr int kSnapshotRetries = 3;
inline constexpr const char* kRestoreSkippedLine =
    "[quillmar] clipboard mutated during paste window — skipping restore to preserve newer content";

// The paste chord for a window of this class (the class part of its WM_CLASS): terminal emulators get theirs.
platform::PasteChord paste_chord_for_window_class(const std::optional<std::string>& window_class);
// The file name a focus capture gives for this very process.
std::string own_executable_name(platform::ProcessTable& processes);

Result<bool> paste_final_text(const std::string& text, const FocusSnapshot& focus, const platform::Platform& system,
                              const PasteTimings& timings = {});

Result<nlohmann::json> debug_paste_text(const std::string& text, std::uint64_t pre_paste_delay_ms,
                                        std::uint64_t post_paste_delay_ms, const platform::Platform& system);
Result<nlohmann::json> debug_focus_roundtrip(const std::string& text, std::uint64_t drift_ms,
                                             std::uint64_t post_paste_delay_ms, const platform::Platform& system,
                                             const PasteTimings& timings = {});
Result<nlohmann::json> debug_clipboard_roundtrip(const std::string& text, std::uint64_t hold_ms,
                                                 const platform::Platform& system);

}  // namespace quillmar::dictation
