// The supervisor's view of the running application.
#include "app/context.h"
#include "platform/platform.h"
#include "server/supervisor.h"

namespace quillmar::server {

SupervisorHost host_from_app(const app::AppHandle& app) {
  SupervisorHost host;
  host.app_data_dir = [app]() -> Result<std::filesystem::path> {
    if (auto dir = app->app_data_dir()) return *dir;
    return Error{"the user's data folder could not be determined (neither XDG_DATA_HOME nor HOME is set)"};
  };
  host.executable_dir = [app]() -> Result<std::filesystem::path> {
    auto dir = app->executable_dir();
    if (dir.empty()) return Error{"the folder of the application executable could not be determined"};
    return dir;
  };
  host.app_version = app->context().version;
  host.own_pid = platform::current_pid();
  host.emit = [app](const std::string& event, const nlohmann::json& payload) {
    (void)app->emit(event, payload);  // a page that is gone misses the line; nothing to do about it
  };
  host.spawn_detached = [app](std::function<void()> task) { app->spawn_blocking(std::move(task)); };
  host.log = write_log_line;
  host.system = app->state<platform::Platform>();
  return host;
}

}  // namespace quillmar::server
