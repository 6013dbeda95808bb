// Progress of long operations (model downloads, the models-folder move, the GPU build download) as the latest
// state of each operation. Readers of a progress stream only ever need the newest state, and the terminal
// state ("complete" or "error") is always the last one published, so a slow reader can skip steps but
// never misses the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

namespace qm {

struct ProgressEvent {
  long long current = 0;
  long long total = 0;
  double progress = 0;           // percent, 0..100
  std::string status;            // "downloading", "extracting", "complete", "error"
  std::optional<std::string> filename;
  std::optional<std::string> error;

  bool terminal() const { return status == "complete" || status == "error"; }
  nlohmann::json to_json() const;
};

// Percent of current/total, clamped to 0..100; 0 when total is 0.
double percent_of(long long current, long long total);

class ProgressChannel {
 public:
  void publish(const ProgressEvent& event);
  // The newest event with its sequence number, if any was published.
  std::optional<std::pair<ProgressEvent, std::uint64_t>> latest() const;
  // Waits up to `timeout` for an event newer than `seen`, or until `stop` is asked.
  std::optional<std::pair<ProgressEvent, std::uint64_t>> wait_newer(std::uint64_t seen,
                                                                    std::chrono::milliseconds timeout,
                                                                    std::stop_token stop = {}) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::optional<ProgressEvent> last_;
  std::uint64_t seq_ = 0;
};

}  // namespace qm
