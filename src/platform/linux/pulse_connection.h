#pragma once
// One connection to the PulseAudio server with a threaded main loop of its own (its thread is the stream thread
// of whatever runs on it). Every wait is bounded, so a server that hangs cannot hang the caller.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/result.h"

namespace quillmar::platform::pulse {

constexpr std::chrono::milliseconds kServerTimeout{5000};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const char* client_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // The context's latest error as text.
  std::string error_text() const;

  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // With the loop locked: waits until `done` answers true; false when `limit` passed or the context failed first.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kServerTimeout);
  // With the loop locked: waits for an operation to finish and releases it; false on time-out or failure.
  bool wait_operation(pa_operation* op, std::chrono::milliseconds limit = kServerTimeout);

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct SinkInfo {
  std::string name;         // the server's name of the sink ("spk")
  std::string description;  // the friendly name shown to people
  std::string monitor_source;
  pa_sample_spec spec{};
  pa_channel_map channel_map{};
};

// All with the loop unlocked.
Result<std::vector<SinkInfo>> list_sinks(Connection& connection);
Result<std::string> default_sink_name(Connection& connection);
Result<SinkInfo> sink_by_name(Connection& connection, const std::string& name);

// Locks the loop for one scope.
class LoopLock {
 public:
  explicit LoopLock(Connection& c) : c_(c) { c_.lock(); }
  ~LoopLock() { c_.unlock(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  Connection& c_;
};

}  // namespace quillmar::platform::pulse
