// Notices when the far end of a connection goes away, for answers that would otherwise only learn it at their next
// write: an event stream waits quietly for its next event, which may be many seconds off, and its reader's going
// should end it (and give back its worker) at once. One thread sleeps on every watched connection together.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace qm {

class PeerHangupWatch {
 public:
  using Id = std::uint64_t;

  // The process's watch; its thread starts with the first connection watched.
  static PeerHangupWatch& shared();

  // Calls `on_gone` once, on the watch's thread, when the peer of socket `fd` closes its end or the connection
  // fails. Nothing when the socket cannot be watched. `on_gone` may still run while unwatch() is called: it must only
  // touch what it owns.
  std::optional<Id> watch(int fd, std::function<void()> on_gone);
  // Stops watching; call it while `fd` is still open.
  void unwatch(Id id);

  PeerHangupWatch(const PeerHangupWatch&) = delete;
  PeerHangupWatch& operator=(const PeerHangupWatch&) = delete;
  ~PeerHangupWatch();

 private:
  PeerHangupWatch();
  struct Impl;
  Impl* impl_;
};

}  // namespace qm
