#include "routes.h"

namespace qm {

void register_all_routes(ServerContext& ctx) {
  register_process_routes(ctx);
}

}  // namespace qm
