#include "outbox.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qm {

namespace {
// At most this much of a file per call: the reception sends to many clients in turn.
constexpr size_t kFileSlice = size_t{1} << 20;

// Bytes in the socket's send queue that its peer has not acknowledged (taken into its own buffer) yet.
int unacknowledged(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}
}  // namespace

void Outbox::add(const char* data, size_t size) {
  if (size == 0) return;
  if (parts_.empty() || parts_.back().body || parts_.back().file) {
    parts_.emplace_back();
  } else if (parts_.back().offset > 0) {  // what was sent of it goes before it grows
    Part& last = parts_.back();
    last.bytes.erase(0, static_cast<size_t>(last.offset));
    copied_ -= static_cast<size_t>(last.offset);
    last.end -= last.offset;
    last.offset = 0;
  }
  Part& last = parts_.back();
  last.bytes.append(data, size);
  last.end += size;
  copied_ += size;
}

void Outbox::add(std::shared_ptr<const std::string> body, size_t offset, size_t length) {
  if (length == 0) return;
  parts_.push_back(Part{{}, std::move(body), nullptr, offset, uint64_t{offset} + length});
}

void Outbox::add(std::shared_ptr<const HeldFile> file, uint64_t offset, uint64_t length) {
  if (length == 0) return;
  parts_.push_back(Part{{}, nullptr, std::move(file), offset, offset + length});
}

void Outbox::sent(size_t n) {
  if (behind_since_) sent_behind_ += n;
}

void Outbox::note_taken(int fd) {
  if (!behind_since_) return;
  // What was queued when it fell behind and what was handed over since, less what is still queued.
  const auto taken = static_cast<int64_t>(sent_behind_) + queued_behind_ - unacknowledged(fd);
  taken_behind_ = static_cast<uint64_t>(std::max<int64_t>(0, taken));
}

Outbox::Flush Outbox::flush(int fd) {
  Flush result = Flush::done;
  while (!parts_.empty()) {
    Part& part = parts_.front();
    const uint64_t left = part.end - part.offset;
    ssize_t n;
    if (part.file) {
      auto offset = static_cast<off_t>(part.offset);
      n = ::sendfile(fd, part.file->fd(), &offset, static_cast<size_t>(std::min<uint64_t>(left, kFileSlice)));
      if (n == 0) {  // the file is shorter than it was when the answer announced its length
        result = Flush::failed;
        break;
      }
    } else {
      const std::string& bytes = part.body ? *part.body : part.bytes;
      n = ::send(fd, bytes.data() + part.offset, static_cast<size_t>(left), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno == EAGAIN || errno == EWOULDBLOCK ? Flush::blocked : Flush::failed;
      break;
    }
    sent(static_cast<size_t>(n));
    part.offset += static_cast<uint64_t>(n);
    if (part.offset == part.end) {
      if (!part.body && !part.file) copied_ -= part.bytes.size();
      parts_.pop_front();
    }
  }
  if (result == Flush::blocked && !behind_since_) {
    behind_since_ = Clock::now();
    taken_behind_ = sent_behind_ = 0;
    queued_behind_ = unacknowledged(fd);
  } else if (parts_.empty()) {
    behind_since_.reset();
  }
  return result;
}

}  // namespace qm
