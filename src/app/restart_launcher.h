#pragma once
// How a restart starts the program again. By default the running executable replaces itself; after an update
// has been installed the updater sets a launcher that starts the new version and waits for it to come up.
#include <functional>
#include <string>
#include <vector>

namespace quillmar::app {

// Gets the command line of the program; returns true when the new program runs (this one then ends), false
// when it could not start one (the default restart follows).
using RestartLauncher = std::function<bool(const std::vector<std::string>& argv)>;

void set_restart_launcher(RestartLauncher launcher);
RestartLauncher restart_launcher();

}  // namespace quillmar::app
