/*
 * Loops until finished. While a stop is wanted, it asks again every stop_retry. Otherwise it trims
 * when asked, at most once per trim_gap.
 */
#include "server_chores.h"

#include <optional>

namespace qm {

void run_server_chores(Wakeup& wake, const ServerChores& chores) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last_trim;
  while (!chores.finished()) {
    if (chores.stop_wanted()) {
      chores.stop();
      wake.wait(chores.stop_retry);
      continue;
    }
    std::optional<std::chrono::milliseconds> sleep;  // none: until woken
    if (chores.trim_wanted()) {
      auto now = Clock::now();
      if (!last_trim || now - *last_trim >= chores.trim_gap) {
        chores.trim();
        last_trim = now;
        continue;
      }
      // Sleeps only until the gap ends. With no trim wanted, sleep stays empty and only a wake-up
      // ends it.
      sleep = std::chrono::ceil<std::chrono::milliseconds>(*last_trim + chores.trim_gap - now);
    }
    wake.wait(sleep);
  }
}

}  // namespace qm
