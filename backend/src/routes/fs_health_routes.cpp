// GET /health/filesystem: the folders the backend keeps its data in, and whether each is usable.
#include <unistd.h>

#include "routes.h"

namespace qm {

namespace {

void get_filesystem_health(ServerContext& ctx, const httplib::Request&, httplib::Response& res) {
  std::vector<std::pair<std::string, fs::path>> dirs = {
      {"data", ctx.data_dir},
      {"profiles", ctx.path("profiles")},
      {"generations", ctx.path("generations")},
      {"captures", ctx.path("captures")},
      {"cache", ctx.path("cache")},
      {"models", ctx.models_dir()},
  };
  json list = json::array();
  bool healthy = true;
  for (const auto& [name, dir] : dirs) {
    std::error_code ec;
    bool exists = fs::is_directory(dir, ec);
    bool writable = exists && ::access(dir.c_str(), W_OK) == 0;
    // The models folder is made on the first download, so its absence is no fault.
    if (name != "models" && !writable) healthy = false;
    json entry = {{"name", name}, {"path", dir.string()}, {"exists", exists}, {"writable", writable}};
    auto space = fs::space(exists ? dir : ctx.data_dir, ec);
    if (!ec) entry["free_bytes"] = space.available;
    list.push_back(entry);
  }
  send_json(res, {{"healthy", healthy}, {"directories", list}});
}

}  // namespace

void register_fs_health_routes(ServerContext& ctx) {
  ctx.routes.get("/health/filesystem",
                 RouteDoc{.summary = "Whether the data folder is writable and how much room it has.",
                          .answers = {"200 {healthy, directories}"}},
                 with_context(ctx, get_filesystem_health));
}

}  // namespace qm
