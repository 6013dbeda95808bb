#pragma once
// A process table held in memory: the test says which processes exist, what they run and who listens where.
#include <map>
#include <mutex>
#include <vector>

#include "platform/process_table.h"

namespace quillmar::fakes {

class FakeProcessTable : public platform::ProcessTable {
 public:
  struct Proc {
    std::optional<std::string> executable;  // none: the executable cannot be read
    std::uint32_t parent = 0;
    std::vector<std::uint16_t> listening;
    std::string address = "127.0.0.1";  // where it listens, on every port of `listening`
  };

  void add(std::uint32_t pid, Proc proc) {
    std::lock_guard lock(mu);
    procs[pid] = std::move(proc);
  }

  std::vector<std::uint32_t> listening_pids(std::uint16_t port) override {
    std::lock_guard lock(mu);
    std::vector<std::uint32_t> out;
    for (const auto& [pid, p] : procs)
      for (auto l : p.listening)
        if (l == port) {
          out.push_back(pid);
          break;
        }
    return out;
  }
  std::vector<std::string> listening_addresses(std::uint32_t pid, std::uint16_t port) override {
    std::lock_guard lock(mu);
    auto it = procs.find(pid);
    if (it == procs.end()) return {};
    for (auto l : it->second.listening)
      if (l == port) return {it->second.address};
    return {};
  }
  std::optional<std::string> executable_name(std::uint32_t pid) override {
    std::lock_guard lock(mu);
    auto it = procs.find(pid);
    return it == procs.end() ? std::nullopt : it->second.executable;
  }
  std::vector<std::uint32_t> descendants(std::uint32_t pid) override {
    std::lock_guard lock(mu);
    std::vector<std::uint32_t> out;
    std::vector<std::uint32_t> parents{pid};
    for (std::size_t i = 0; i < parents.size(); ++i)
      for (const auto& [child, p] : procs)
        if (p.parent == parents[i] && child != pid) {
          out.push_back(child);
          parents.push_back(child);
        }
    return out;
  }
  bool is_alive(std::uint32_t pid) override {
    std::lock_guard lock(mu);
    return procs.count(pid) != 0;
  }
  // A signal ends the fake process; what it sent is kept for the test.
  bool send_signal(std::uint32_t pid, int signal) override {
    std::lock_guard lock(mu);
    if (!procs.erase(pid)) return false;
    signals.emplace_back(pid, signal);
    return true;
  }

  std::mutex mu;
  std::map<std::uint32_t, Proc> procs;
  std::vector<std::pair<std::uint32_t, int>> signals;
};

}  // namespace quillmar::fakes
