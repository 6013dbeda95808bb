#pragma once
// Follows the backend's /events/speak stream for the life of the application and relays speak-start and
// speak-end to the pages as dictate:speak-start / dictate:speak-end (the payload is the event's data text as a
// JSON string). Reconnects after 500 ms, doubling up to 30 s; 45 s without a byte counts as a broken stream.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/result.h"
#include "common/backend_port.h"

namespace quillmar::dictation {

struct SpeakMonitorConfig {
  std::string url;
  std::chrono::milliseconds initial_delay{500};
  std::chrono::milliseconds max_delay{30000};
  std::chrono::milliseconds idle_limit{45000};
  // Ends the monitor (tests); the application's monitor runs until the process ends.
  std::shared_ptr<std::atomic<bool>> stop;
};

std::string speak_stream_url(std::uint16_t port = quillmar::kBackendPort);
SpeakMonitorConfig default_speak_monitor_config();

// 500ms, 1s, 30s: milliseconds below one second, whole seconds from there on.
std::string format_retry_duration(std::chrono::milliseconds d);
std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds current, std::chrono::milliseconds max);
// "404 Not Found"; an unknown code gets "<unknown status code>".
std::string status_text(long code);

struct SseEvent {
  std::string name;
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

std::optional<SseEvent> parse_sse_block(std::string_view block);

// Bytes of the stream in, complete events out. A character split across chunks is carried to the next chunk;
// bytes that can never be UTF-8 fail the stream, and so does a block that grows past `max_pending` bytes without
// ending (something that is not the backend's event stream may answer on the port).
class SseDecoder {
 public:
  static constexpr std::size_t kMaxPending = 1 << 20;
  explicit SseDecoder(std::size_t max_pending = kMaxPending) : max_pending_(max_pending) {}
  Result<std::vector<SseEvent>> feed(std::string_view chunk);
  const std::string& pending() const { return pending_; }

 private:
  std::size_t max_pending_;
  std::string carry_;
  std::string pending_;
};

// The fault of the first bytes that are not UTF-8, as "invalid utf-8 sequence of {} bytes from index {}";
// `complete_upto` is how many bytes form whole characters (an incomplete character at the end is not a fault).
std::optional<std::string> utf8_fault(std::string_view bytes, std::size_t* complete_upto);

void forward_speak_event(const app::AppHandle& app, const SseEvent& event);

// Runs on the calling thread until config.stop is set (never, in the application).
void speak_monitor(app::AppHandle app, SpeakMonitorConfig config);
// The application's monitor, on a thread of its own; nothing waits for it.
void start_speak_monitor(const app::AppHandle& app);

}  // namespace quillmar::dictation
