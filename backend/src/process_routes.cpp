#include <iostream>

#include "routes.h"

namespace qm {

void register_process_routes(ServerContext& ctx) {
  ctx.http.Get("/health", [&ctx](const httplib::Request&, httplib::Response& res) {
    send_json(res, {{"status", "healthy"},
                    {"model_loaded", false},
                    {"gpu_available", false},
                    {"backend_variant", "cpu"},
                    {"gpu_type", nullptr}});
  });

  ctx.http.Post("/shutdown", [&ctx](const httplib::Request&, httplib::Response& res) {
    send_json(res, {{"message", "Shutting down"}});
    // Stopping here still lets this answer be written: the server drains running connections before it exits.
    ctx.request_shutdown();
  });

  ctx.http.Post("/watchdog/disable", [&ctx](const httplib::Request&, httplib::Response& res) {
    ctx.watchdog_disabled = true;
    send_json(res, {{"message", "Watchdog disabled"}});
  });
}

}  // namespace qm
