#pragma once

// Start-up marks for the start benchmark: with QUILLMAR_START_TIMES=1 in the environment each mark prints
// "start-time <name> <ms since the process started>" on standard output; otherwise a mark does nothing.

namespace quillmar::app {

bool start_times_enabled();
// Where the marks count from: when this process started, in ms since the epoch (the clock the page's own times are
// given in, so a figure measured by the page and one taken here can be subtracted). The program's entry point
// sets it from the system before its first mark, and names where it read it (printed as "start-time-origin
// <ms since the epoch> <source>", so a benchmark can tell what the figures count from); without it the marks count
// from the first one.
void start_times_begin(double process_start_epoch_ms, const char* source);
void start_time_mark(const char* name);
// A mark for a moment given in ms since the epoch (a time the page measured).
void start_time_mark_at(const char* name, double epoch_ms);
// The main page's first paint as the page itself reports it (the same probe the bare-window benchmark uses).
const char* first_paint_probe_script();
// The moment the main page first showed a usable screen, as the page marks it (ms since the epoch): the answer
// waits for the mark.
const char* usable_probe_script();
// The moments the main page's document was parsed and its deferred scripts had run ("<ms> <ms>", since the epoch;
// empty when the page keeps no navigation timing).
const char* page_steps_probe_script();

}  // namespace quillmar::app
