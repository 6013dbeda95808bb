// GET and PUT of the settings records the interface keeps in the backend.
#include "routes.h"
#include "settings_store.h"

namespace qm {

namespace {

void get_capture_settings(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  send_json(res, load_capture_settings(ctx.db));
}

// The parsed body goes straight to update_capture_settings, and its return value is the answer, so
// the client gets the record as stored after the change rather than an echo of what it sent.
void put_capture_settings(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  send_json(res, update_capture_settings(ctx.db, parse_json_body(req)));
}

// Reads only the database; the request is ignored, so any query parameters make no difference.
void get_generation_settings(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  send_json(res, load_generation_settings(ctx.db));
}

// Same shape as the capture PUT: parse the body, update, and answer whatever the update returns.
void put_generation_settings(ServerContext& ctx, const httplib::Request& req, httplib::Response& res) {
  send_json(res, update_generation_settings(ctx.db, parse_json_body(req)));
}

}  // namespace

void register_settings_routes(ServerContext& ctx) {
  // The settings storage is migrated here, before any of the four routes below is added to the
  // table.
  migrate_settings(ctx.db);

  // Each settings path gets a GET and a PUT, and each RouteDoc joins the route table that the docs
  // routes are made from.
  ctx.routes.get("/settings/captures",
                 RouteDoc{.summary = "Capture settings (models, language, hotkeys, default playback voice).",
                          .answers = {"200 CaptureSettings"}},
                 with_context(ctx, get_capture_settings));
  ctx.routes.put("/settings/captures",
                 RouteDoc{.summary = "Changes some capture settings.",
                          .body = "JSON: any fields of CaptureSettings",
                          .answers = {"200 CaptureSettings", "422 bad fields"}},
                 with_context(ctx, put_capture_settings));
  ctx.routes.get("/settings/generation",
                 RouteDoc{.summary = "Generation settings.", .answers = {"200 GenerationSettings"}},
                 with_context(ctx, get_generation_settings));
  ctx.routes.put("/settings/generation",
                 RouteDoc{.summary = "Changes some generation settings.",
                          .body = "JSON: any fields of GenerationSettings",
                          .answers = {"200 GenerationSettings", "422 bad fields"}},
                 with_context(ctx, put_generation_settings));
}

}  // namespace qm
