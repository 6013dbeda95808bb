#include "sse.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "http_edge.h"
#include "http_wire.h"
#include "wire_server.h"

namespace qm {

// ---- server-sent events ----------------------------------------------------------------------------------

std::string sse_data(const json& data) { return "data: " + data.dump() + "\n\n"; }

std::string sse_event(const std::string& name, const json& data) {
  return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

std::string sse_comment(const std::string& text) { return ": " + text + "\n\n"; }

namespace {

// What ends a stream's wait early: the server stopping or the reader going away, and a reader that ended its side
// of the connection, which a ping tells gone (its socket answers it with a reset) or still reading. Shared with
// the callbacks that ask for it, which may outlive the answer by a moment.
struct StreamEnd {
  std::stop_source stop;
  std::atomic<bool> reader_gone{false};
  std::mutex mutex;
  std::stop_source* wait = nullptr;  // of the producer's call in progress
  bool ping_now = false;

  void ask_for_ping() {
    std::lock_guard lock(mutex);
    ping_now = true;
    if (wait) wait->request_stop();
  }
};

// Calls the producer with a stop of its own for this call: the stream's, or a ping asked for meanwhile. True in
// `ping` when one was.
bool produce(SseProducer& producer, StreamEnd& end, std::string& out, std::chrono::milliseconds max_wait, bool& ping) {
  std::stop_source wait;
  std::stop_callback on_end(end.stop.get_token(), [&wait] { wait.request_stop(); });
  {
    std::lock_guard lock(end.mutex);
    if (end.ping_now) wait.request_stop();
    end.wait = &wait;
  }
  const bool more = producer(out, max_wait, wait.get_token());
  std::lock_guard lock(end.mutex);
  end.wait = nullptr;
  ping = std::exchange(end.ping_now, false);
  return more;
}

}  // namespace

void serve_sse(ServerContext& ctx, const httplib::Request& req, httplib::Response& res, SseProducer producer,
               std::chrono::milliseconds heartbeat, std::function<void()> on_close) {
  struct State {
    SseProducer producer;
    std::chrono::steady_clock::time_point last_write;
    bool finished = false;
    std::shared_ptr<StreamEnd> end = std::make_shared<StreamEnd>();
    std::optional<std::stop_callback<std::function<void()>>> on_server_stop;
  };
  auto slot = ctx.held_workers.try_hold(ctx.open_streams, kMaxEventStreams);
  if (!slot) {
    if (on_close) on_close();
    refuse_busy(res);
    return;
  }
  auto state = std::make_shared<State>();
  state->producer = std::move(producer);
  state->last_write = std::chrono::steady_clock::now();
  // A stream sleeps until its source has something, its heartbeat is due, the server stops or the reader leaves:
  // an open stream with nothing to say wakes its worker only for the heartbeat.
  state->on_server_stop.emplace(ctx.stopping.token(),
                                std::function<void()>([end = state->end] { end->stop.request_stop(); }));
  watch_client_gone(
      [end = state->end] {
        end->reader_gone = true;
        end->stop.request_stop();
      },
      [end = state->end] { end->ask_for_ping(); });
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Accel-Buffering", "no");
  ServerContext* c = &ctx;
  set_unsized_content_provider(
      req, res, "text/event-stream",
      [state, c, heartbeat](size_t, httplib::DataSink& sink) {
        if (state->end->reader_gone) return false;
        if (state->finished || c->stopping) {
          sink.done();
          return true;
        }
        auto now = std::chrono::steady_clock::now();
        auto until_heartbeat = std::chrono::ceil<std::chrono::milliseconds>(state->last_write + heartbeat - now);
        std::string out;
        bool ping = false;
        bool more = produce(state->producer, *state->end, out, std::max(until_heartbeat, std::chrono::milliseconds(0)),
                            ping);
        if (state->end->reader_gone) return false;  // nobody left to write to
        now = std::chrono::steady_clock::now();
        if (out.empty() && (ping || now - state->last_write >= heartbeat)) out = sse_comment("ping");
        if (!out.empty()) {
          // Taken by the reader before the stream sleeps again, or the stream ends: a reader that does not keep
          // up is let go rather than have its events pile up.
          if (!sink.write(out.data(), out.size()) || !flush_answer()) return false;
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
