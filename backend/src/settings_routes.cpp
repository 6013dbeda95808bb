// GET and PUT of the settings records the interface keeps in the backend.
#include "routes.h"
#include "settings_store.h"

namespace qm {

void register_settings_routes(ServerContext& ctx) {
  // migrate_settings runs on the database before any of the routes below is registered, so it has
  // finished before a handler can be reached.
  migrate_settings(ctx.db);

  // The handlers capture ctx by reference, so ctx must outlive the serving of requests. Each PUT
  // answers with whatever the update call returns.
  ctx.http.Get("/settings/captures", [&ctx](const httplib::Request&, httplib::Response& res) {
    send_json(res, load_capture_settings(ctx.db));
  });
  ctx.http.Put("/settings/captures", [&ctx](const httplib::Request& req, httplib::Response& res) {
    send_json(res, update_capture_settings(ctx.db, parse_json_body(req)));
  });
  ctx.http.Get("/settings/generation", [&ctx](const httplib::Request&, httplib::Response& res) {
    send_json(res, load_generation_settings(ctx.db));
  });
  ctx.http.Put("/settings/generation", [&ctx](const httplib::Request& req, httplib::Response& res) {
    send_json(res, update_generation_settings(ctx.db, parse_json_body(req)));
  });
}

}  // namespace qm
