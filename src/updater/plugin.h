#pragma once
// The updater plug-in's commands for the pages: check, download, download_and_install and install. Download
// progress reaches the asking page as "updater://download-progress" events; after an install the process
// plug-in's restart starts the new version (see relaunch.h).
#include "app/app.h"
#include "app/invoke.h"
#include "updater/service.h"

namespace quillmar::updater {

inline constexpr const char* kProgressEvent = "updater://download-progress";

// The settings from the application context's "updater" entry. Test builds (QUILLMAR_TEST_HOOKS) also read
// QUILLMAR_TEST_UPDATER_ENDPOINT, QUILLMAR_TEST_UPDATER_PUBKEY and QUILLMAR_TEST_UPDATER_CA_FILE; release builds
// accept no override.
struct PluginSettings {
  Settings settings;
  std::string ca_file;
};
Result<PluginSettings> settings_from_context(const app::Json& config, const std::string& version,
                                             const std::filesystem::path& install_dir);

app::Plugin updater_plugin(std::shared_ptr<UpdaterService> service);

// Builds the service from the running application's context; fails when the configuration is unusable.
Result<app::Plugin> updater_plugin(const app::AppHandle& app);

}  // namespace quillmar::updater
