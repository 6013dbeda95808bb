/*
 * Holds the process-wide DictationPlatform behind one mutex. The Linux pieces are built on the
 * first read, unless set_dictation_platform stored another platform first.
 */
#include "dictation/platform_seams.h"

#include <mutex>
#include <optional>

namespace quillmar::dictation {
namespace {
std::mutex g_mu;
std::optional<DictationPlatform> g_platform;
}  // namespace

DictationPlatform dictation_platform() {
  std::lock_guard lock(g_mu);
  if (!g_platform) {
    DictationPlatform p;
    p.key_listener = platform::linux_impl::start_key_listener;
    p.focus = platform::linux_impl::make_focus_system();
    p.clipboard = platform::linux_impl::make_clipboard_system();
    p.primary = platform::linux_impl::make_primary_selection();
    p.input = platform::linux_impl::make_input_synth();
    g_platform = std::move(p);
  }
  return *g_platform;
}

void set_dictation_platform(DictationPlatform platform) {
  std::lock_guard lock(g_mu);
  g_platform = std::move(platform);
}

void keep_clipboard_after_exit() {
  std::shared_ptr<platform::ClipboardSystem> clipboard;
  {
    std::lock_guard lock(g_mu);
    if (!g_platform) return;
    // The pointer is copied under the lock, and keep_after_exit runs after the lock is released.
    // When nothing ever read or set the platform, nothing is built here.
    clipboard = g_platform->clipboard;
  }
  if (clipboard) clipboard->keep_after_exit();
}

}  // namespace quillmar::dictation
