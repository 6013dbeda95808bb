/*
 * Connects to the PulseAudio server on a threaded main loop and offers bounded waits on it, plus
 * queries for sinks and the default sink. Callbacks run on the loop thread; they only record
 * results and call signal. The caller holds the loop lock, which pa_threaded_mainloop_wait
 * releases while it sleeps. Each query passes a struct on the caller's stack as user data and
 * reads it only after wait_operation returns, so the struct outlives the callbacks. Every wait
 * ends on success, on context failure, or when a timer set to the limit fires.
 */
#include "platform/linux/pulse_connection.h"

namespace quillmar::platform::pulse {
namespace {

// Shared between on_timer on the loop thread and the waiter; both touch `fired` only with the loop
// locked.
struct Timer {
  pa_threaded_mainloop* loop;
  bool fired = false;
};

void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
  auto* t = static_cast<Timer*>(user);
  t->fired = true;
  pa_threaded_mainloop_signal(t->loop, 0);
}

void on_context_state(pa_context*, void* user) { static_cast<Connection*>(user)->signal(); }

}  // namespace

// On any early return, the unique_ptr destroys the partly built Connection, and the destructor
// checks each member for null.
Result<std::unique_ptr<Connection>> Connection::open(const char* client_name) {
  std::unique_ptr<Connection> c(new Connection());
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return Error{"cannot create the PulseAudio main loop"};
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name);
  if (!c->context_) return Error{"cannot create a PulseAudio context"};
  pa_context_set_state_callback(c->context_, on_context_state, c.get());
  // A null server means the default server; NOAUTOSPAWN means no server is started if none is
  // running.
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return Error{c->error_text()};
  if (pa_threaded_mainloop_start(c->loop_) < 0) return Error{"cannot start the PulseAudio main loop"};
  LoopLock lock(*c);
  // After a failed wait, a state that is still good means the time limit ran out. A bad state
  // means the context failed, and its errno supplies the text.
  const bool ready = c->wait_until([&] { return pa_context_get_state(c->context_) == PA_CONTEXT_READY; });
  if (!ready) {
    const bool timed_out = PA_CONTEXT_IS_GOOD(pa_context_get_state(c->context_));
    return Error{timed_out ? std::string("the sound server did not answer") : c->error_text()};
  }
  return c;
}

// The disconnect happens under the lock because the loop thread is still running. The stop comes
// after unlock, and unref and free come only once the thread has stopped.
Connection::~Connection() {
  if (loop_) {
    lock();
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
    unlock();
    pa_threaded_mainloop_stop(loop_);
  }
  if (context_) pa_context_unref(context_);
  if (loop_) pa_threaded_mainloop_free(loop_);
}

std::string Connection::error_text() const { return pa_strerror(pa_context_errno(context_)); }

// Caller holds the loop lock. If `done` is already true, no timer is created. The deadline is now
// + limit; for example, 5000 ms becomes 5,000,000 µs. `done` is re-checked after every signal, and
// the loop also breaks on a dead context, so a vanished server does not block until the limit. The
// timer is freed before returning because it lives on this stack.
bool Connection::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (done()) return true;
  Timer timer{loop_};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  struct timeval tv;
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC);
  pa_time_event* event = api->time_new(api, &tv, on_timer, &timer);
  bool ok = false;
  for (;;) {
    if (done()) {
      ok = true;
      break;
    }
    if (timer.fired || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
    pa_threaded_mainloop_wait(loop_);
  }
  api->time_free(event);
  return ok;
}

// A null op means the request could not be sent. This takes ownership of op and always unrefs it.
// On time-out it cancels op, so its callback cannot later write into the caller's stack struct. A
// CANCELLED state counts as failure.
bool Connection::wait_operation(pa_operation* op, std::chrono::milliseconds limit) {
  if (!op) return false;
  const bool done = wait_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, limit);
  const bool finished = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  return finished;
}

namespace {

struct SinkQuery {
  Connection* connection;
  std::vector<SinkInfo> sinks;
};

// Called once per sink with eol == 0, then once more with eol != 0 at the end or on error; only
// that last call signals. Null strings become empty, and a missing description falls back to the
// name.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* q = static_cast<SinkQuery*>(user);
  if (eol == 0 && info) {
    SinkInfo s;
    s.name = info->name ? info->name : "";
    s.description = info->description ? info->description : s.name;
    s.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
    s.spec = info->sample_spec;
    s.channel_map = info->channel_map;
    q->sinks.push_back(std::move(s));
  }
  if (eol != 0) q->connection->signal();
}

struct ServerQuery {
  Connection* connection;
  bool answered = false;
  std::string default_sink;
};

// `answered` tells an operation that called back apart from one that finished without a callback.
void on_server(pa_context*, const pa_server_info* info, void* user) {
  auto* q = static_cast<ServerQuery*>(user);
  if (info && info->default_sink_name) q->default_sink = info->default_sink_name;
  q->answered = true;
  q->connection->signal();
}

}  // namespace

// The caller must not hold the loop lock; the LoopLock below takes it.
Result<std::vector<SinkInfo>> list_sinks(Connection& connection) {
  SinkQuery q{&connection, {}};
  LoopLock lock(connection);
  if (!connection.wait_operation(pa_context_get_sink_info_list(connection.context(), on_sink, &q)))
    return Error{connection.error_text()};
  return std::move(q.sinks);
}

Result<std::string> default_sink_name(Connection& connection) {
  ServerQuery q{&connection};
  LoopLock lock(connection);
  if (!connection.wait_operation(pa_context_get_server_info(connection.context(), on_server, &q)) || !q.answered)
    return Error{connection.error_text()};
  // The server answered but names no default sink.
  if (q.default_sink.empty()) return Error{"no default output device"};
  return q.default_sink;
}

Result<SinkInfo> sink_by_name(Connection& connection, const std::string& name) {
  SinkQuery q{&connection, {}};
  LoopLock lock(connection);
  if (!connection.wait_operation(pa_context_get_sink_info_by_name(connection.context(), name.c_str(), on_sink, &q)))
    return Error{connection.error_text()};
  // The by-name query finished without returning an entry.
  if (q.sinks.empty()) return Error{"no output device named " + name};
  return std::move(q.sinks.front());
}

}  // namespace quillmar::platform::pulse
