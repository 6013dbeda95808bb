#pragma once
// The handle of a launched sidecar, held in ServerState. Releasing it closes our end of the sidecar's standard
// input and nothing else: the server runs on until it ends itself.
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/process.h"

namespace quillmar {

class SidecarChild {
 public:
  // `remote`: launched to listen beyond the loopback address (network access on).
  explicit SidecarChild(std::shared_ptr<platform::ChildProcess> process, bool remote = false)
      : process_(std::move(process)), remote_(remote) {}

  std::uint32_t pid() const { return process_->pid(); }
  bool has_exited() const { return process_->has_exited(); }
  bool remote() const { return remote_; }
  // Ends the sidecar and everything it started (its process group).
  void end_process_group(std::chrono::milliseconds grace) { process_->end_process_group(grace); }

 private:
  std::shared_ptr<platform::ChildProcess> process_;
  bool remote_ = false;
};

}  // namespace quillmar
