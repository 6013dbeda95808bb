#include "platform/linux/process_clock.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace quillmar::platform::linux_impl {
namespace {

double clock_ms(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double tick_ms() { return 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)); }

}  // namespace

// The kernel keeps a process's start as clock ticks since boot (field 22 of /proc/self/stat). The boot's own moment
// is taken as the wall clock less the time since boot, read side by side: exact to the µs. (The btime line of
// /proc/stat is whole seconds, which put the start up to a second early.)
double kernel_process_start_epoch_ms() {
  std::ifstream stat("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  const double boot = clock_ms(CLOCK_REALTIME) - clock_ms(CLOCK_BOOTTIME);
  return boot + static_cast<double>(start_ticks) * tick_ms();
}

// The kernel's record is only as fine as its tick, too coarse for start-up figures. A launcher that times this
// program reads the clock in this very process just before it executes the program (a shell's exec reading
// $EPOCHREALTIME, to the µs) and hands the reading over: everything from there on (loading the executable and its
// libraries, static set-up, main) counts, the launcher's own fork does not. That reading lies between the kernel's
// record (the fork, rounded down to its tick) and now; a value inherited from another process lies elsewhere as a
// rule and is left.
ProcessStart process_start() {
  const double kernel = kernel_process_start_epoch_ms();
  if (const char* text = std::getenv(kLauncherStartVariable)) {
    char* end = nullptr;
    const double launcher = std::strtod(text, &end);
    if (end != text && *end == '\0' && kernel > 0 && launcher >= kernel && launcher <= clock_ms(CLOCK_REALTIME))
      return {launcher, "launcher"};
  }
  return {kernel, kernel > 0 ? "kernel" : ""};
}

}  // namespace quillmar::platform::linux_impl
