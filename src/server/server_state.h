#pragma once
// The backend supervisor's state. Each field is behind its own lock, held only while one value is read or
// replaced; no operation holds two of these locks at once.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/locked.h"

namespace quillmar {

class SidecarChild;  // a running sidecar process (server/sidecar.h)

struct ServerState {
  static constexpr const char* kDisplayName = "quillmar::ServerState";

  Locked<std::optional<std::string>> models_dir;
  Locked<std::shared_ptr<SidecarChild>> server_child;
  Locked<std::optional<std::uint32_t>> server_pid;
  Locked<bool> keep_running{false};
  // Whether the page asked for network access when it last started the server: a restart keeps that mode.
  Locked<bool> remote{false};

  // Serialises the bodies of start, stop and restart, so two starts never both launch a sidecar. Held for a
  // whole body (including a readiness wait); the field locks above stay short as before.
  std::mutex supervisor_lock;
};

}  // namespace quillmar
