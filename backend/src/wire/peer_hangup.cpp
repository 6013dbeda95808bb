#include "peer_hangup.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

namespace {

constexpr std::uint64_t kQuitId = 0;  // the event of the wake-up that ends the thread

}  // namespace

struct PeerHangupWatch::Impl {
  int epoll = -1;
  int quit = -1;
  std::mutex mu;
  Id next = kQuitId + 1;
  struct Watched {
    int fd;
    std::shared_ptr<std::function<void()>> on_gone;
  };
  std::map<Id, Watched> watched;
  std::thread thread;

  void run() {
    epoll_event events[16];
    for (;;) {
      int n = epoll_wait(epoll, events, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kQuitId) return;
        std::shared_ptr<std::function<void()>> gone;
        {
          std::lock_guard lock(mu);
          // Kept in the set until unwatch(): the descriptor is the stream's until it ends.
          auto it = watched.find(events[i].data.u64);
          if (it == watched.end() || !it->second.on_gone) continue;
          gone = std::move(it->second.on_gone);
        }
        (*gone)();
      }
    }
  }
};

PeerHangupWatch& PeerHangupWatch::shared() {
  static PeerHangupWatch watch;
  return watch;
}

PeerHangupWatch::PeerHangupWatch() : impl_(new Impl) {
  impl_->epoll = epoll_create1(EPOLL_CLOEXEC);
  impl_->quit = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->epoll >= 0 && impl_->quit >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kQuitId;
    if (epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, impl_->quit, &ev) != 0) {
      close(impl_->epoll);
      impl_->epoll = -1;
    }
  }
}

PeerHangupWatch::~PeerHangupWatch() {
  if (impl_->thread.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(impl_->quit, &one, sizeof one);
    impl_->thread.join();
  }
  if (impl_->epoll >= 0) close(impl_->epoll);
  if (impl_->quit >= 0) close(impl_->quit);
  delete impl_;
}

std::optional<PeerHangupWatch::Id> PeerHangupWatch::watch(int fd, std::function<void()> on_gone) {
  if (fd < 0 || impl_->epoll < 0) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  if (!impl_->thread.joinable()) impl_->thread = std::thread([impl = impl_] { impl->run(); });
  const Id id = impl_->next++;
  // Only the peer's close and failures are asked for (hang-ups and errors always are): the stream's own reads and
  // writes stay with its worker, and one-shot keeps a closed socket from being reported again and again.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return std::nullopt;
  impl_->watched[id] = {fd, std::make_shared<std::function<void()>>(std::move(on_gone))};
  return id;
}

void PeerHangupWatch::unwatch(Id id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->watched.find(id);
  if (it == impl_->watched.end()) return;
  epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
  impl_->watched.erase(it);
}

}  // namespace qm
