#pragma once
// What the supervisor needs to know about the machine's processes: who listens on a TCP port, what executable
// a process runs, its descendants, and a way to signal it. The Linux implementation reads a proc file system
// whose root is injectable, so tests can hand it a fake tree in a temporary folder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::platform {

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Process ids with a listening TCP socket (IPv4 or IPv6, any local address) on `port`, in the order the
  // sockets are listed, each id once.
  virtual std::vector<std::uint32_t> listening_pids(std::uint16_t port) = 0;
  // The local addresses ("127.0.0.1", "0.0.0.0", "::1", "::" ...) of the listening TCP sockets that `pid` holds on
  // `port`, in the order the sockets are listed; empty when it holds none or that cannot be read.
  virtual std::vector<std::string> listening_addresses(std::uint32_t pid, std::uint16_t port) = 0;
  // The file name of the process's executable ("quillmar-server"), or none when it cannot be read.
  virtual std::optional<std::string> executable_name(std::uint32_t pid) = 0;
  // Every descendant of `pid` (children, their children, ...), parents before their children.
  virtual std::vector<std::uint32_t> descendants(std::uint32_t pid) = 0;
  // True while the process exists and is not a zombie.
  virtual bool is_alive(std::uint32_t pid) = 0;
  // Sends `signal`; false when the process is gone or may not be signalled.
  virtual bool send_signal(std::uint32_t pid, int signal) = 0;
};

}  // namespace quillmar::platform
