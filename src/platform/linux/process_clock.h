#pragma once

namespace quillmar::platform::linux_impl {

// When this process started, in ms since the epoch (the clock the page's own times are given in), and where that
// was read: "launcher" or "kernel". 0 when unreadable.
struct ProcessStart {
  double epoch_ms = 0;
  const char* source = "";
};

// The variable a launcher that times this program sets, in this process, to the moment just before it executes the
// program (ms since the epoch, a decimal with a fraction).
inline constexpr const char* kLauncherStartVariable = "QUILLMAR_START_EPOCH_MS";

// The launcher's record when it names this process's start, else the kernel's (the time spent loading libraries
// before main counts in both).
ProcessStart process_start();

// The kernel's record alone: the start to one clock tick (10 ms at the usual 100 Hz), rounded down.
double kernel_process_start_epoch_ms();

}  // namespace quillmar::platform::linux_impl
