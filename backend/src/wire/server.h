// Everything a route module needs, and the entry point that builds and runs the server.
#pragma once

#include "event_bus.h"
#include "file_io.h"
#include "http_wire.h"
#include "ids_time.h"
#include "server_context.h"
#include "sse.h"

namespace qm {

// Stops the process-wide SIGPIPE that a vanished client would otherwise raise.
void ignore_sigpipe();

// Builds the server (routes, wire rules, storage) and serves until shutdown. Prints the ready line once
// listening. Returns the process exit code.
int run_server(const ServerConfig& config);

}  // namespace qm
