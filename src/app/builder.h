#pragma once
// Assembling and running the application: plug-ins, managed state, the setup hook, the command table and the
// window-event handler are installed on the builder; build() creates the runtime and the web context;
// run() hands the main thread to the event loop until the application ends.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/commands.h"
#include "app/context.h"
#include "app/invoke.h"

namespace quillmar::app {

enum class RunEventKind { ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  int code = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  // CloseRequested only: hold the close back.
  void prevent_close() { prevented = true; }
  bool prevented = false;
};

using SetupHook = std::function<Result<void>(const AppHandle&)>;
using WindowEventHandler = std::function<void(const AppHandle&, const WindowPtr&, WindowEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

struct BuildOptions {
  // Let WebKitWebDriver drive the main window (the app was started with --automation).
  bool automation = false;
  // Worker threads of the asynchronous runtime (0: one per core, at least 2).
  unsigned workers = 0;
};

class AppBuilder {
 public:
  AppBuilder();

  AppBuilder& plugin(Plugin plugin);
  // Registers managed state. A type registered twice is a fatal error of the program.
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    if (!states_->manage<T>(std::move(value))) already_managed(T::kDisplayName);
    return *this;
  }
  AppBuilder& setup(SetupHook hook);
  // The application's commands (every name that is not "plugin:..."), as one table.
  AppBuilder& commands(CommandTable table);
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& options(BuildOptions options);

  // Creates the application: toolkit, web context, runtime. Windows are created when run() starts the loop.
  Result<AppHandle> build(AppContext context);

 private:
  [[noreturn]] static void already_managed(const char* display_name);

  std::shared_ptr<StateRegistry> states_;
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  CommandTable commands_;
  WindowEventHandler window_event_;
  BuildOptions options_;
};

// Runs the event loop until the application ends and answers the exit code; the caller ends the process.
// Run events go to `on_run_event` on the main thread.
int run_app(const AppHandle& app, RunEventHandler on_run_event);

// run_app, then ends the process with the exit code (without running static destructors under live threads).
[[noreturn]] void run_app_and_exit(const AppHandle& app, RunEventHandler on_run_event);

}  // namespace quillmar::app
