// The native shell's entry point: assembles the application in its fixed order and hands the main thread to the
// event loop, which ends the process.
#include <cstring>
#include <memory>

#include "app/builder.h"
#include "app/plugins.h"
#include "app/start_times.h"
#include "audio/audio_capture.h"
#include "audio/audio_output.h"
#include "audio/microphone_take.h"
#include "platform/linux/platform.h"
#include "platform/linux/process_clock.h"
#include "server/server_state.h"
#include "shell/close_handshake.h"
#include "shell/command_table.h"
#include "shell/exit_handler.h"
#include "shell/setup.h"
#include "shell/startup.h"

using namespace quillmar;

int main(int argc, char** argv) {
  if (app::start_times_enabled()) {
    auto start = platform::linux_impl::process_start();
    app::start_times_begin(start.epoch_ms, start.source);
  }
  app::start_time_mark("main");
  // The small detached process that keeps the user's clipboard after the app has ended.
  if (argc == 2 && std::strcmp(argv[1], platform::linux_impl::kClipboardKeeperArgument) == 0)
    return platform::linux_impl::run_clipboard_keeper();

  // --automation: the app is driven by WebKitWebDriver (tests).
  app::BuildOptions options;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;

  // 1. The builder.
  app::AppBuilder builder;
  builder.options(options);

  // 2. Plug-ins: dialog, fs, shell. The file plug-in writes only where the save dialog pointed.
  auto save_grants = std::make_shared<app::SaveGrants>();
  builder.plugin(app::dialog_plugin(save_grants));
  builder.plugin(app::fs_plugin(save_grants));
  builder.plugin(app::shell_plugin());

  // 3. ServerState: nothing known, keep_running false.
  builder.manage(std::make_shared<ServerState>());

  // 4.-5. AudioCaptureState and AudioOutputState.
  builder.manage(audio_capture::new_audio_capture_state());
  builder.manage(audio_output::new_audio_output_state());
  // The microphone takes the shell records itself (the dictation chord's, the Record button's).
  builder.manage(microphone::new_microphone_state());

  // The one platform object every command reaches the system through.
  builder.manage(platform::linux_impl::make_platform());

  // 6. The setup hook.
  builder.setup(shell::setup_app);

  // 7. The command table.
  builder.commands(shell::all_commands());

  // 8. The window-close flag and the window-event handler.
  auto close_state = std::make_shared<shell::CloseState>();
  builder.on_window_event([close_state](const app::AppHandle& a, const app::WindowPtr& w, app::WindowEvent& e) {
    shell::handle_window_event(a, w, e, close_state);
  });

  // 9. The application context, built on a thread with an 8 MiB stack.
  app::AppContext context = shell::build_context_on_thread(app::generate_context);
  app::start_time_mark("context-built");
  // The app plug-in answers the identity of this context.
  builder.plugin(app::app_plugin(context));

  // 10. The application.
  auto built = builder.build(std::move(context));
  if (!built) shell::fatal("error while building quillmar application: " + built.message());
  app::start_time_mark("app-built");

  // 11. The event loop, until the process ends.
  app::run_app_and_exit(built.value(), [](const app::AppHandle& a, const app::RunEvent& e) {
    shell::handle_run_event(a, e);
  });
}
