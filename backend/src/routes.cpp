#include "routes.h"

namespace qm {

void register_all_routes(ServerContext& ctx) {
  register_process_routes(ctx);
  register_effects_routes(ctx);
  register_story_routes(ctx);
}

}  // namespace qm
