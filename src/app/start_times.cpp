/*
 * Prints start-up marks on standard output when QUILLMAR_START_TIMES is exactly "1", each measured
 * from one origin. The probe scripts resolve with epoch milliseconds as text, ready for
 * start_time_mark_at.
 */
#include "app/start_times.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillmar::app {

namespace {
// Zero means no origin yet; start_time_mark_at then takes the first mark's moment as the origin.
double& origin() {
  static double ms = 0;
  return ms;
}
double now_epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

void start_times_begin(double process_start_epoch_ms, const char* source) {
  // The origin is stored even when marks are off.
  origin() = process_start_epoch_ms;
  if (!start_times_enabled()) return;
  std::printf("start-time-origin %.3f %s\n", process_start_epoch_ms, source);
  std::fflush(stdout);
}

bool start_times_enabled() {
  // The environment is read once; later changes have no effect.
  static const bool on = [] {
    const char* v = std::getenv("QUILLMAR_START_TIMES");
    return v && std::string_view(v) == "1";
  }();
  return on;
}

void start_time_mark_at(const char* name, double epoch_ms) {
  if (!start_times_enabled()) return;
  // Without start_times_begin, a first mark at 1000.0 sets the origin and prints 0.0, and a later
  // mark at 1250.5 prints 250.5.
  if (origin() == 0) origin() = epoch_ms;
  std::printf("start-time %s %.1f\n", name, epoch_ms - origin());
  std::fflush(stdout);
}

void start_time_mark(const char* name) {
  if (!start_times_enabled()) return;
  start_time_mark_at(name, now_epoch_ms());
}

// Polls every 20 ms until a paint entry exists, preferring first-contentful-paint over
// first-paint.
const char* first_paint_probe_script() {
  return R"JS(
return new Promise((resolve) => {
  const answer = () => {
    const paints = performance.getEntriesByType('paint');
    const first = paints.find((p) => p.name === 'first-contentful-paint') || paints.find((p) => p.name === 'first-paint');
    if (first) resolve(String(performance.timeOrigin + first.startTime));
    else setTimeout(answer, 20);
  };
  answer();
});)JS";
}

// Answers at once when the mark already exists; otherwise it watches new marks and disconnects
// once the usable mark appears.
const char* usable_probe_script() {
  // The mark's name is the page's (USABLE_MARK, web/src/app/MainPage.tsx).
  return R"JS(
return new Promise((resolve) => {
  const answer = () => {
    const mark = performance.getEntriesByName('quillmar-usable')[0];
    if (mark) resolve(String(performance.timeOrigin + mark.startTime));
    return !!mark;
  };
  if (!answer()) new PerformanceObserver((_, observer) => answer() && observer.disconnect()).observe({ type: 'mark' });
});)JS";
}

const char* page_steps_probe_script() {
  return R"JS(
const n = performance.getEntriesByType('navigation')[0];
return n ? `${performance.timeOrigin + n.domInteractive} ${performance.timeOrigin + n.domContentLoadedEventStart}` : '';)JS";
}

}  // namespace quillmar::app
