#pragma once
// The platform pieces dictation works through. The process uses the Linux implementations; tests put fakes in.
#include <filesystem>
#include <memory>

#include "platform/clipboard.h"
#include "platform/focus.h"
#include "platform/input_synth.h"
#include "platform/key_listener.h"

namespace quillmar::dictation {

struct DictationPlatform {
  platform::KeyListenerFactory key_listener;
  std::shared_ptr<platform::FocusSystem> focus;
  std::shared_ptr<platform::ClipboardSystem> clipboard;
  std::shared_ptr<platform::ClipboardSystem> primary;  // the PRIMARY selection; may be null
  std::shared_ptr<platform::InputSynth> input;
  std::filesystem::path proc_root = "/proc";
};

// The current platform (the Linux one unless replaced). A copy: its pieces are shared.
DictationPlatform dictation_platform();
void set_dictation_platform(DictationPlatform platform);

// At exit: the clipboard this process still owns (after a restore) outlives it. Nothing when dictation never
// touched the clipboard.
void keep_clipboard_after_exit();

}  // namespace quillmar::dictation
