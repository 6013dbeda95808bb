#pragma once
// The setup hook: runs once on the main thread when the event loop is ready, after the main window exists.
#include "app/app.h"

namespace quillmar::shell {

Result<void> setup_app(const app::AppHandle& app);

}  // namespace quillmar::shell
