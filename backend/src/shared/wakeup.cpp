/*
 * Wraps a non-blocking eventfd counter. notify adds one, consume reads the counter and thereby
 * resets it to zero, and wait polls with an optional deadline, retrying after signal
 * interruptions.
 */
#include "wakeup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

namespace qm {

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Wakeup::~Wakeup() { ::close(fd_); }

void Wakeup::notify() noexcept {
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses, and then a wake-up is pending anyway.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void Wakeup::consume() noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
}

bool Wakeup::wait(std::optional<std::chrono::milliseconds> timeout) {
  pollfd p{fd_, POLLIN, 0};
  // The deadline is fixed once, so a retry after EINTR waits only the time left.
  const auto until = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int ms = -1;
    if (timeout) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      // Rounding up turns 0.3 ms left into 1 ms rather than a busy 0. A passed deadline clamps to
      // 0, which polls once without blocking.
      ms = static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
    }
    int n = ::poll(&p, 1, ms);
    if (n > 0) {
      consume();
      return true;
    }
    if (n == 0) return false;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

}  // namespace qm
