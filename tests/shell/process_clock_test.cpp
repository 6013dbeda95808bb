// The process's start as the start-up figures count from it: the kernel's record, and a launcher's reading.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/linux/process_clock.h"
#include "support/helper_process.h"

namespace quillmar {
namespace {

using platform::linux_impl::kernel_process_start_epoch_ms;
using platform::linux_impl::kLauncherStartVariable;
using platform::linux_impl::process_start;

double wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The kernel keeps the fork's moment in ticks, rounded down: a child's record lies at most one tick before the
// parent read the clock ahead of the fork, and never after the fork returned. (Counted from the boot time of
// /proc/stat, in whole seconds, it lay up to a second early.)
TEST(ProcessClockTest, TheKernelsRecordOfAChildLiesAtItsForkToOneTick) {
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int round = 0; round < 5; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const double before = wall_ms();
    auto child = test_support::HelperProcess::fork_running([&] {
      double start = kernel_process_start_epoch_ms();
      return ::write(fds[1], &start, sizeof start) == static_cast<ssize_t>(sizeof start) ? 0 : 1;
    });
    const double after = wall_ms();
    ASSERT_TRUE(child.started()) << child.error();
    double start = 0;
    ASSERT_EQ(::read(fds[0], &start, sizeof start), static_cast<ssize_t>(sizeof start));
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(child.wait(), 0);
    // 0.1 ms for reading the two clocks that give the boot's moment one after the other.
    EXPECT_GE(start, before - tick - 0.1) << "round " << round;
    EXPECT_LE(start, after + 0.1) << "round " << round;
  }
}

// A launcher's reading is taken only where it can be this process's start: after the kernel's record of the fork
// and not in the future. Anything else is the kernel's record.
TEST(ProcessClockTest, ALaunchersReadingIsTakenOnlyWhereThisProcessStarted) {
  const double kernel = kernel_process_start_epoch_ms();
  ASSERT_GT(kernel, 0);
  char text[64];
  struct Case {
    const char* what;
    std::string value;
    bool taken;
  };
  auto at = [&](double ms) {
    std::snprintf(text, sizeof text, "%.3f", ms);
    return std::string(text);
  };
  const Case cases[] = {
      {"just after the fork", at(kernel + 0.5), true},
      {"before the fork (inherited from another process)", at(kernel - 1.0), false},
      {"in the future", at(wall_ms() + 60000.0), false},
      {"not a number", "soon", false},
      {"a number with more after it", at(kernel + 0.5) + "ms", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    setenv(kLauncherStartVariable, c.value.c_str(), 1);
    auto start = process_start();
    if (c.taken) {
      EXPECT_STREQ(start.source, "launcher") << c.what;
      EXPECT_DOUBLE_EQ(start.epoch_ms, std::strtod(c.value.c_str(), nullptr)) << c.what;
    } else {
      EXPECT_STREQ(start.source, "kernel") << c.what;
      EXPECT_NEAR(start.epoch_ms, kernel, 0.1) << c.what;
    }
  }
  unsetenv(kLauncherStartVariable);
  EXPECT_STREQ(process_start().source, "kernel");
}

}  // namespace
}  // namespace quillmar
