// What a connection still has to send of its answers. Internal to the wire layer.
//
// A worker writes an answer as far as the socket takes it at once; the rest waits here, and the connection goes back
// to the reception, which sends it as the client takes it. A worker so never waits for a slow reader, except for
// the answers it keeps writing (event streams), and then only while the reader keeps a floor pace. File answers are
// queued as parts of their file, not as bytes, and answers held in memory whole as a part of that memory: neither is
// copied, whatever its size.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "held_file.h"

namespace qm {

class Outbox {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Flush { done, blocked, failed };

  // Queues a copy of the bytes, after what is queued.
  void add(const char* data, size_t size);
  // Queues part of a body held in memory (kept alive until it is sent).
  void add(std::shared_ptr<const std::string> body, size_t offset, size_t length);
  // Queues part of a file.
  void add(std::shared_ptr<const HeldFile> file, uint64_t offset, uint64_t length);

  // Sends what the socket takes now, in order, without waiting. `done` once nothing is left; `failed` when the
  // connection failed or a file ended before its part did (the answer can no longer be completed).
  Flush flush(int fd);

  bool empty() const { return parts_.empty(); }
  // Bytes queued as copies (the memory the queue holds of its own).
  size_t copied() const { return copied_; }
  // Since when the client has not taken everything it was sent (set while something is queued), and how many bytes
  // it took since then, as of the last note_taken(): the pace it keeps.
  std::optional<Clock::time_point> behind_since() const { return behind_since_; }
  uint64_t taken_behind() const { return taken_behind_; }
  // Counts what the client has taken since it fell behind from what has left the socket's queue in the kernel: a
  // slow reader takes from that queue for seconds before the socket has room again (a few MB on a fast link).
  void note_taken(int fd);

 private:
  struct Part {
    std::string bytes;                        // a copy, or
    std::shared_ptr<const std::string> body;  // a body in memory, or
    std::shared_ptr<const HeldFile> file;     // a file
    uint64_t offset = 0;                      // next byte to send (in `bytes`, `body` or the file)
    uint64_t end = 0;                         // one past the last
  };
  void sent(size_t n);
  std::deque<Part> parts_;
  size_t copied_ = 0;
  std::optional<Clock::time_point> behind_since_;
  uint64_t taken_behind_ = 0;
  uint64_t sent_behind_ = 0;  // handed to the socket since the client fell behind
  int queued_behind_ = 0;     // in the socket's queue when it fell behind
};

}  // namespace qm
