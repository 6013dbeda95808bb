// Which kinds of stored things changed, for readers that keep copies (the interface's screens): a revision number
// that grows with every committed write, and for each kind the revision of its last change. A reader remembers the
// revision it has seen and asks what changed since; a slow reader gets several changes folded into one answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace qm {

// The kind a table's rows belong to ("profiles", "generations", "stories", ...); a table of no known kind keeps
// its own name, and bookkeeping tables and derived caches have none (empty).
std::string change_kind_of_table(const std::string& table);

class ChangeFeed {
 public:
  struct Changes {
    std::uint64_t revision = 0;
    std::vector<std::string> kinds;  // sorted
  };

  // Records a committed write of these tables.
  void note_tables(const std::set<std::string>& tables);
  void note_kinds(const std::set<std::string>& kinds);
  std::uint64_t revision() const;
  // Waits up to `timeout` for changes after revision `seen`, or until `stop` is asked; nothing when there were none.
  std::optional<Changes> wait_newer(std::uint64_t seen, std::chrono::milliseconds timeout,
                                    std::stop_token stop = {}) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::uint64_t revision_ = 0;
  std::map<std::string, std::uint64_t> changed_at_;
};

}  // namespace qm
