// The server's rare chores, run on one thread that sleeps until there is one: stopping the listener once a stop
// is asked for (a signal or a shutdown request), and handing memory freed after large exchanges back to the
// system, at most once per `trim_gap`.
#pragma once

#include <chrono>
#include <functional>

#include "wakeup.h"

namespace qm {

struct ServerChores {
  std::function<bool()> finished;     // the listener has returned: the thread ends
  std::function<bool()> stop_wanted;
  // Asked again every `stop_retry` until `finished`: a stop asked for while the listener was still starting is
  // lost on it.
  std::function<void()> stop;
  std::function<bool()> trim_wanted;
  std::function<void()> trim;          // does the trim and clears what `trim_wanted` reads
  std::chrono::milliseconds trim_gap{1000};
  std::chrono::milliseconds stop_retry{50};
};

// Runs the chores until `finished`; whoever changes what the chores read calls `wake.notify()`.
void run_server_chores(Wakeup& wake, const ServerChores& chores);

}  // namespace qm
