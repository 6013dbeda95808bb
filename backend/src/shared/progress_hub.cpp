/*
 * Keeps only the newest progress event of a channel, plus a counter that each publish bumps.
 * Readers call latest, or block in wait_newer with the last counter they saw. Intermediate events
 * a slow reader misses are simply overwritten.
 */
#include "progress_hub.h"

#include <algorithm>

namespace qm {

nlohmann::json ProgressEvent::to_json() const {
  nlohmann::json j = {{"current", current}, {"total", total}, {"progress", progress}, {"status", status}};
  if (filename) j["filename"] = *filename;
  if (error) j["error"] = *error;
  return j;
}

double percent_of(long long current, long long total) {
  if (total <= 0) return 0;
  double p = 100.0 * static_cast<double>(current) / static_cast<double>(total);
  // Clamping keeps an overshooting or negative current within 0..100: 150 of 100 gives 100, and -5
  // of 100 gives 0.
  return std::clamp(p, 0.0, 100.0);
}

void ProgressChannel::publish(const ProgressEvent& event) {
  {
    std::lock_guard lock(mu_);
    last_ = event;
    ++seq_;
  }
  cv_.notify_all();
}

std::optional<std::pair<ProgressEvent, std::uint64_t>> ProgressChannel::latest() const {
  std::lock_guard lock(mu_);
  if (!last_) return std::nullopt;
  return std::make_pair(*last_, seq_);
}

std::optional<std::pair<ProgressEvent, std::uint64_t>> ProgressChannel::wait_newer(std::uint64_t seen,
                                                                                   std::chrono::milliseconds timeout,
                                                                                   std::stop_token stop) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, stop, timeout, [&] { return seq_ > seen && last_.has_value(); });
  // Checked again because the wait also ends on timeout or stop without a newer event.
  if (seq_ > seen && last_) return std::make_pair(*last_, seq_);
  return std::nullopt;
}

}  // namespace qm
