// An open file shared by those who read it (answers sent from it, an upload's readers).
#pragma once

#include <unistd.h>

namespace qm {

// Closed when the last holder lets go.
class HeldFile {
 public:
  explicit HeldFile(int fd) : fd_(fd) {}
  ~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace qm
