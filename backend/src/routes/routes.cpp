#include "routes.h"

#include <memory>
#include <mutex>

namespace qm {

void register_all_routes(ServerContext& ctx) {
  register_process_routes(ctx);
  register_profile_routes(ctx);
  register_generation_routes(ctx);
  register_channel_routes(ctx);
  register_settings_routes(ctx);
  register_capture_routes(ctx);
  register_model_routes(ctx);
  register_mcp_routes(ctx);
  register_gpu_backend_routes(ctx);
  register_fs_health_routes(ctx);
  register_effects_routes(ctx);
  register_story_routes(ctx);
  register_docs_routes(ctx);
}

void register_docs_routes(ServerContext& ctx) {
  // Nothing on the page comes from elsewhere, and nothing on it may run or load anything.
  auto page_headers = [](httplib::Response& res) {
    res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
    res.set_header("X-Content-Type-Options", "nosniff");
  };
  // Made once, at the first request (every route is registered by then): the table does not change while the
  // server runs, and a page asked for again and again costs no more than its copy.
  struct Page {
    std::once_flag made;
    std::string html;
  };
  auto page = std::make_shared<Page>();
  ctx.routes.get("/docs",
                 RouteDoc{.summary = "This page: every route of the server, made from its route table.",
                          .answers = {"200 text/html"}},
                 [&ctx, page_headers, page](const httplib::Request&, httplib::Response& res) {
                   std::call_once(page->made,
                                  [&] { page->html = render_route_docs(ctx.routes.entries(), kServerVersion); });
                   page_headers(res);
                   res.set_content(page->html, "text/html; charset=utf-8");
                 });
  ctx.routes.get(
      "/docs/routes.json",
      RouteDoc{
          .summary = "The route table behind this page, as JSON.",
          .answers = {"200 {version, routes: [{method, path, pattern, summary, path_params, query, body, answers}]}"}},
      [&ctx](const httplib::Request&, httplib::Response& res) {
        json routes = json::array();
        for (const auto& e : ctx.routes.entries()) {
          json path_params = json::object(), query = json::object();
          for (const auto& [name, about] : e.doc.path) path_params[name] = about;
          for (const auto& [name, about] : e.doc.query) query[name] = about;
          routes.push_back({{"method", e.method},
                            {"path", e.path},
                            {"pattern", e.pattern},
                            {"summary", e.doc.summary},
                            {"path_params", path_params},
                            {"query", query},
                            {"body", e.doc.body},
                            {"answers", e.doc.answers}});
        }
        send_json(res, {{"version", kServerVersion}, {"routes", routes}});
      });
}

}  // namespace qm
