/*
 * Follows the backend's server-sent event stream and relays its speak events to the application.
 * speak_monitor loops over stream_speak_events, which hands each body chunk to an SseDecoder. The
 * decoder checks the bytes with utf8_fault and cuts the text into blank-line-ended blocks;
 * parse_sse_block turns each block into an SseEvent, which forward_speak_event emits. Between
 * connections the monitor pauses with a doubling delay that resets after any stream that delivered
 * data, and it polls the stop flag both during streams and during pauses.
 */
#include "dictation/speak_monitor.h"

#include <iostream>
#include <thread>

#include "common/http_reasons.h"
#include "dictation/pill_window.h"
#include "platform/platform.h"

namespace quillmar::dictation {
namespace {

using Clock = std::chrono::steady_clock;

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Unicode White_Space, as UTF-8: the length of the white-space character at the front of s, or 0.
std::size_t ws_len_front(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if (b == 0x20 || (b >= 0x09 && b <= 0x0D)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  // When the first two bytes are E2 80, a third byte from 0x80 to 0x8A is matched as a range
  // rather than one sequence at a time.
  if (s.size() >= 3 && b == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
    auto c = static_cast<unsigned char>(s[2]);
    if (c >= 0x80 && c <= 0x8A) return 3;
  }
  return 0;
}

std::string_view trim_start(std::string_view s) {
  while (auto n = ws_len_front(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim_end(std::string_view s) {
  for (;;) {
    bool cut = false;
    // Tails of one, two, then three bytes are tried, and a tail is cut only when it is exactly one
    // white-space character. Trimming x, tab, space cuts the space, then the tab, and stops at x.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      auto tail = s.substr(s.size() - n);
      if (ws_len_front(tail) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

}  // namespace

std::string speak_stream_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/events/speak";
}

SpeakMonitorConfig default_speak_monitor_config() {
  SpeakMonitorConfig c;
  c.url = speak_stream_url();
  return c;
}

std::string format_retry_duration(std::chrono::milliseconds d) {
  // Whole seconds are truncated: 1500 ms prints as 1s, and 999 ms prints as 999ms.
  if (d < std::chrono::seconds(1)) return std::to_string(d.count()) + "ms";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// With the defaults, 500 ms doubles through 1, 2, 4, 8 and 16 s to 32 s, which max caps at 30 s.
std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds current, std::chrono::milliseconds max) {
  return std::min(current * 2, max);
}

std::string status_text(long code) {
  const char* reason = http_reason_phrase(code);
  return std::to_string(code) + " " + (*reason ? reason : "<unknown status code>");
}

std::optional<std::string> utf8_fault(std::string_view s, std::size_t* complete_upto) {
  std::size_t i = 0, n = s.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto fault = [&](std::size_t len) -> std::optional<std::string> {
    if (complete_upto) *complete_upto = i;
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(i);
  };
  while (i < n) {
    unsigned char b = at(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The lead bytes C0, C1, F5 and above, and stray continuation bytes, get width 0 and fail at
    // once.
    std::size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (width == 0) return fault(1);
    // A character cut off by the end of the input stops the scan with complete_upto at its lead
    // byte, so feed carries those bytes to the next chunk.
    if (i + 1 >= n) break;  // incomplete at the end
    unsigned char c = at(i + 1);
    unsigned char lo = 0x80, hi = 0xBF;
    // These narrowed ranges for the second byte reject overlong forms (E0, F0), surrogates (ED)
    // and values past U+10FFFF (F4).
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    if (c < lo || c > hi) return fault(1);
    if (width >= 3) {
      if (i + 2 >= n) break;
      if (!is_cont(at(i + 2))) return fault(2);
    }
    if (width == 4) {
      if (i + 3 >= n) break;
      if (!is_cont(at(i + 3))) return fault(3);
    }
    i += width;
  }
  if (complete_upto) *complete_upto = i;
  return std::nullopt;
}

std::optional<SseEvent> parse_sse_block(std::string_view block) {
  std::optional<std::string> name;
  std::vector<std::string_view> data;
  std::size_t start = 0;
  // start <= size lets the segment after the last newline be read, and setting start to size + 1
  // ends the loop. An empty block runs the body once with an empty line.
  while (start <= block.size()) {
    auto nl = block.find('\n', start);
    std::string_view line = block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = nl == std::string_view::npos ? block.size() + 1 : nl + 1;
    if (line.empty() || line.front() == ':') continue;
    if (line.substr(0, 6) == "event:") {
      name = std::string(trim_end(trim_start(line.substr(6))));
    } else if (line.substr(0, 5) == "data:") {
      // Data values lose only leading white space, while event names are trimmed on both sides. A
      // later event line replaces an earlier name, and a block with no event line yields nothing.
      data.push_back(trim_start(line.substr(5)));
    }
  }
  if (!name) return std::nullopt;
  SseEvent e{*name, {}};
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) e.data += '\n';
    e.data += data[i];
  }
  return e;
}

Result<std::vector<SseEvent>> SseDecoder::feed(std::string_view chunk) {
  // Bytes of a character that was split at the previous chunk's end are put back in front before
  // the check.
  std::string bytes = carry_;
  bytes.append(chunk);
  carry_.clear();
  std::size_t complete = 0;
  if (auto fault = utf8_fault(bytes, &complete)) return Error{*fault};
  carry_ = bytes.substr(complete);
  pending_.append(bytes, 0, complete);
  std::vector<SseEvent> events;
  for (;;) {
    auto crlf = pending_.find("\r\n\r\n");
    auto lf = pending_.find("\n\n");
    if (crlf == std::string::npos && lf == std::string::npos) break;
    // The terminator that starts first wins, and the block taken includes it. For example, x LF LF
    // y CR LF CR LF is cut into a 3-byte block and then a 5-byte block.
    std::size_t end = (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) ? crlf + 4 : lf + 2;
    auto block = pending_.substr(0, end);
    pending_.erase(0, end);
    if (auto e = parse_sse_block(block)) events.push_back(std::move(*e));
  }
  // Events already complete are forwarded first; the next chunk that leaves the block unended fails the stream.
  if (pending_.size() > max_pending_ && events.empty())
    return Error{"no event block ended within " + std::to_string(max_pending_) + " bytes"};
  return events;
}

void forward_speak_event(const app::AppHandle& app, const SseEvent& event) {
  if (event.name == "speak-start") {
    // The pill window is built, not shown, before speak-start is emitted. Events with other names
    // are dropped, and emit failures are ignored.
    ensure_dictate_window(app);
    (void)app->emit("dictate:speak-start", nlohmann::json(event.data));
  } else if (event.name == "speak-end") {
    (void)app->emit("dictate:speak-end", nlohmann::json(event.data));
  }
}

namespace {

enum class Outcome { EndedAfterData, EndedWithoutData, Failed };

std::pair<Outcome, std::string> stream_speak_events(const app::AppHandle& app, const SpeakMonitorConfig& config,
                                                    http::Client& client, bool* stopped) {
  SseDecoder decoder;
  bool got_data = false;
  bool idle = false;
  std::optional<std::string> fault;
  auto deadline = Clock::now() + config.idle_limit;
  http::StreamHandlers handlers;
  handlers.on_body = [&](std::string_view chunk) {
    // Any body chunk counts as data and pushes the idle deadline back, even one that completes no
    // event.
    got_data = true;
    auto events = decoder.feed(chunk);
    if (!events) {
      fault = events.message();
      return false;
    }
    for (const auto& e : *events) forward_speak_event(app, e);
    // Time spent forwarding never counts against the idle limit.
    deadline = Clock::now() + config.idle_limit;
    return true;
  };
  handlers.on_progress = [&](long code) {
    if (config.stop && config.stop->load()) {
      *stopped = true;
      return false;
    }
    // The idle limit covers the body only: it starts once the response head is in.
    if (code >= 200 && code <= 299 && Clock::now() > deadline) {
      idle = true;
      return false;
    }
    // While no status has arrived (code 0), the deadline keeps moving, so the wait for the
    // response head never counts as idleness.
    if (code == 0) deadline = Clock::now() + config.idle_limit;
    return true;
  };
  auto end = client.stream(config.url, "text/event-stream", handlers);
  // The idle and decoder reasons are checked before the status and end.error, so the handler's own
  // reason is the one reported.
  if (idle)
    return {Outcome::Failed,
            "no data for " + format_retry_duration(config.idle_limit) + " (heartbeat should arrive every 15 s)"};
  if (fault) return {Outcome::Failed, *fault};
  if (end.status != 0 && (end.status < 200 || end.status > 299))
    return {Outcome::Failed, "speak_monitor: backend returned " + status_text(end.status)};
  if (end.error) return {Outcome::Failed, *end.error};
  return {got_data ? Outcome::EndedAfterData : Outcome::EndedWithoutData, {}};
}

// Sleeps, waking early when the monitor is stopped. False when stopped.
bool pause(const SpeakMonitorConfig& config, std::chrono::milliseconds d) {
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (config.stop && config.stop->load()) return false;
    // Sleeping in slices of at most 20 ms lets a stop end even a 30 s pause within about 20 ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
  }
  return !(config.stop && config.stop->load());
}

}  // namespace

void speak_monitor(app::AppHandle app, SpeakMonitorConfig config) {
  auto system = app->state<platform::Platform>();
  // Without the managed Platform or its HTTP client, the monitor logs once and returns without
  // retrying.
  if (!system || !system->http) {
    std::cerr << "speak_monitor: failed to build HTTP client: state not managed: " << platform::Platform::kDisplayName
              << std::endl;
    return;
  }
  auto delay = config.initial_delay;
  std::uint32_t attempt = 0;
  for (;;) {
    bool stopped = false;
    auto [outcome, text] = stream_speak_events(app, config, *system->http, &stopped);
    if (stopped || (config.stop && config.stop->load())) break;
    if (outcome == Outcome::EndedAfterData) {
      delay = config.initial_delay;
      attempt = 0;
      if (!pause(config, config.initial_delay)) break;
      continue;
    }
    ++attempt;
    std::string reason = outcome == Outcome::EndedWithoutData ? "stream closed without data" : "stream err: " + text;
    std::cerr << "speak_monitor: " << reason << " (attempt " << attempt << ", retry in "
              << format_retry_duration(delay) << ")" << std::endl;
    if (!pause(config, delay)) break;
    delay = next_retry_delay(delay, config.max_delay);
  }
}

void start_speak_monitor(const app::AppHandle& app) {
  // The lambda holds its own copy of the handle. The default config has no stop flag, so this loop
  // never ends.
  app->spawn_blocking([app] { speak_monitor(app, default_speak_monitor_config()); });
}

}  // namespace quillmar::dictation
