#include "connection_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm {

bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int ms = static_cast<int>(std::max<long long>(0, timeout.count()));
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & events) && !(events == POLLOUT && (p.revents & (POLLERR | POLLHUP)));
  }
}

namespace {
thread_local ConnectionStream* t_stream = nullptr;
}  // namespace

void set_current_stream(ConnectionStream* stream) { t_stream = stream; }
void limit_unframed_body(size_t bytes) {
  if (t_stream) t_stream->set_body_limit(bytes);
}
BodyFault current_body_fault() { return t_stream ? t_stream->fault() : BodyFault::none; }
size_t current_body_limit() { return t_stream ? t_stream->body_limit() : 0; }


}  // namespace qm
