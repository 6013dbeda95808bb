/*
 * Keeps the process-wide restart launcher behind a mutex; restart_launcher returns a copy, so it
 * runs without the lock.
 */
#include "app/restart_launcher.h"

#include <mutex>

namespace quillmar::app {
namespace {
std::mutex mu;
RestartLauncher current;
}  // namespace

void set_restart_launcher(RestartLauncher launcher) {
  std::lock_guard lock(mu);
  current = std::move(launcher);
}

RestartLauncher restart_launcher() {
  std::lock_guard lock(mu);
  return current;
}

}  // namespace quillmar::app
