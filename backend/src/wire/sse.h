// Server-sent events: frame texts and the streaming answer with heartbeats and a cap on open streams.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include <httplib.h>

#include "server_context.h"

namespace qm {

std::string sse_data(const json& data);                              // unnamed event
std::string sse_event(const std::string& name, const json& data);    // "event: name" + data
std::string sse_comment(const std::string& text);                    // ": text"

// Produces the next frames of a stream. Called repeatedly; should block waiting for something to send at most
// `max_wait` and no longer once `stop` is asked (the server stops or the reader left), append frames to `out`,
// and return false once the stream is finished (after `out` has been written).
using SseProducer = std::function<bool(std::string& out, std::chrono::milliseconds max_wait, std::stop_token stop)>;

// Streams server-sent events; writes ": ping" whenever nothing was sent for `heartbeat`. Ends when the producer
// finishes, the client goes away or the server stops. `on_close` runs once when the stream ends. Between events
// the stream sleeps: it is woken by its source, by its heartbeat, by the server's stop and by its reader's leaving.
void serve_sse(ServerContext& ctx, const httplib::Request& req, httplib::Response& res, SseProducer producer,
               std::chrono::milliseconds heartbeat = std::chrono::seconds(15),
               std::function<void()> on_close = nullptr);

}  // namespace qm
