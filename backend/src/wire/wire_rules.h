// The rules every request meets on its way to its route: who may ask (http_edge.h), what a route's body may be and
// how large, the refusals answered from the head, the answers to bodies stopped by the connection's bounds, to
// handlers' errors and to a full disk, and the connection settings. Installed on the server once its routes are
// known.
#pragma once

#include <filesystem>

#include <httplib.h>

#include "route_table.h"
#include "wire_server.h"

namespace qm {

struct WireRules {
  // Loopback binds answer only loopback Host names; a server opened to the network answers any (http_edge.h).
  bool check_host = true;
  // Where bodies larger than the reception holds in memory are kept while they arrive.
  std::filesystem::path spill_folder = std::filesystem::temp_directory_path();
  // Told of each request answered, after its answer.
  httplib::Logger logger;
};

void install_wire_rules(WireServer& http, const RouteTable& routes, WireRules rules);

}  // namespace qm
