// One registration function per area; register_all_routes calls them in an order that keeps literal routes
// ahead of the parameterised ones that would otherwise shadow them.
#pragma once

#include "server.h"

namespace qm {

// Route handlers are named functions of the context, request and answer; this binds one to the context so the
// registration stays a single line per route.
using ContextHandler = void (*)(ServerContext&, const httplib::Request&, httplib::Response&);
inline httplib::Server::Handler with_context(ServerContext& ctx, ContextHandler fn) {
  return [&ctx, fn](const httplib::Request& req, httplib::Response& res) { fn(ctx, req, res); };
}
using ContextUploadHandler = void (*)(ServerContext&, const httplib::Request&, const UploadForm&, httplib::Response&);
inline UploadHandler with_context(ServerContext& ctx, ContextUploadHandler fn) {
  return [&ctx, fn](const httplib::Request& req, const UploadForm& form, httplib::Response& res) {
    fn(ctx, req, form, res);
  };
}

void register_process_routes(ServerContext& ctx);  // /health, /shutdown, /watchdog, /events/speak
void register_profile_routes(ServerContext& ctx);     // /profiles/*, /samples/{id}
void register_generation_routes(ServerContext& ctx);  // /generate/*, /history/*, /generations/*, /audio/*, /speak
void register_channel_routes(ServerContext& ctx);     // /channels/*, /profiles/{id}/channels
void register_effects_routes(ServerContext& ctx);  // /effects/*, /generations/{id}/versions/apply-effects
void register_story_routes(ServerContext& ctx);    // /stories/*
void register_settings_routes(ServerContext& ctx);     // /settings/captures, /settings/generation
void register_capture_routes(ServerContext& ctx);      // /captures/*, /transcribe, /capture/readiness
void register_model_routes(ServerContext& ctx);        // /models/*, /tasks/*
void register_mcp_routes(ServerContext& ctx);          // /mcp/bindings/*, /mcp
void register_gpu_backend_routes(ServerContext& ctx);  // /backend/cuda*
void register_fs_health_routes(ServerContext& ctx);    // /health/filesystem
void register_docs_routes(ServerContext& ctx);         // /docs, /docs/routes.json (made from the route table)

void register_all_routes(ServerContext& ctx);

}  // namespace qm
