/*
 * Registers every route group on one server context by calling each group's registration in turn.
 */
#include "routes.h"

namespace qm {

void register_all_routes(ServerContext& ctx) {
  register_process_routes(ctx);
  register_profile_routes(ctx);
  register_generation_routes(ctx);
  register_channel_routes(ctx);
  register_settings_routes(ctx);
  // Before adding its routes, this step also migrates the captures and settings tables and sets up
  // the speech services.
  register_capture_routes(ctx);
  register_model_routes(ctx);
  register_mcp_routes(ctx);
  register_gpu_backend_routes(ctx);
  register_fs_health_routes(ctx);
  register_effects_routes(ctx);
  register_story_routes(ctx);
}

}  // namespace qm
