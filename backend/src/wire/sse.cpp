#include "sse.h"

#include "http_edge.h"
#include "http_wire.h"

namespace qm {

// ---- server-sent events ----------------------------------------------------------------------------------

std::string sse_data(const json& data) { return "data: " + data.dump() + "\n\n"; }

std::string sse_event(const std::string& name, const json& data) {
  return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

std::string sse_comment(const std::string& text) { return ": " + text + "\n\n"; }

void serve_sse(ServerContext& ctx, httplib::Response& res, SseProducer producer, std::chrono::milliseconds heartbeat,
               std::function<void()> on_close) {
  struct State {
    SseProducer producer;
    std::chrono::steady_clock::time_point last_write;
    bool finished = false;
  };
  auto slot = try_acquire_stream_slot(ctx.open_streams, kMaxEventStreams);
  if (!slot) {
    if (on_close) on_close();
    res.set_header("Retry-After", kStreamRetryAfterSeconds);
    refuse_and_close(res, 503, "Too many open event streams; try again shortly");
    return;
  }
  auto state = std::make_shared<State>();
  state->producer = std::move(producer);
  state->last_write = std::chrono::steady_clock::now();
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Accel-Buffering", "no");
  ServerContext* c = &ctx;
  res.set_chunked_content_provider(
      "text/event-stream",
      [state, c, heartbeat](size_t, httplib::DataSink& sink) {
        if (state->finished || c->stopping) {
          sink.done();
          return true;
        }
        // Short waits keep shutdown and client departure noticed quickly.
        auto wait = std::min<std::chrono::milliseconds>(heartbeat, std::chrono::milliseconds(250));
        std::string out;
        bool more = state->producer(out, wait);
        auto now = std::chrono::steady_clock::now();
        if (out.empty() && now - state->last_write >= heartbeat) out = sse_comment("ping");
        if (!out.empty()) {
          if (!sink.write(out.data(), out.size())) return false;
          state->last_write = now;
        }
        if (!more) {
          state->finished = true;
          sink.done();
        }
        return true;
      },
      [on_close = std::move(on_close), slot](bool) {
        if (on_close) on_close();
      });
}

}  // namespace qm
