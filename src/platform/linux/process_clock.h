#pragma once

namespace quillmar::platform::linux_impl {

// When this process started, in ms since the epoch, from /proc (the kernel's start time of the process, so the time
// spent loading libraries before main counts): the clock the page's own times are given in. 0 when unreadable.
double process_start_epoch_ms();

}  // namespace quillmar::platform::linux_impl
