#pragma once
// The application handle: managed state, events between the shell and the pages, windows, the main-thread
// dispatch helpers and the asynchronous runtime. One App lives for the whole process; copies of the handle are
// shared pointers, safe to hold on any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop.h"
#include "app/result.h"
#include "app/state.h"
#include "app/window.h"

namespace asio {
class io_context;
}

namespace quillmar::app {

using Json = nlohmann::json;
using ListenerId = std::uint64_t;
// An event handler gets the payload as JSON (null when none was sent).
using EventHandler = std::function<void(const Json& payload)>;

struct AppContext;  // the compiled-in application context (context.h)
struct Plugin;      // a set of "plugin:<name>|<command>" commands (invoke.h)

class App {
 public:
  virtual ~App() = default;

  // ---- managed state ----
  virtual StateRegistry& states() = 0;
  template <class T>
  std::shared_ptr<T> state() {
    return states().get<T>();
  }

  // ---- events ----
  // Emits to every page and to the shell's own listeners. Safe from any thread (delivery happens on the main
  // thread). Fails only when the event loop is gone.
  virtual Result<void> emit(const std::string& event, const Json& payload) = 0;
  // Emits to the page(s) of one window only.
  virtual Result<void> emit_to(const std::string& window_label, const std::string& event, const Json& payload) = 0;
  // Shell-side listeners. They receive events that pages emit and events the shell emits. Handlers run on the
  // main thread. Safe to call from any thread.
  virtual ListenerId listen(const std::string& event, EventHandler handler) = 0;
  virtual ListenerId once(const std::string& event, EventHandler handler) = 0;
  virtual void unlisten(ListenerId id) = 0;

  // ---- threads ----
  // Runs fn on the main (event-loop) thread, later. Answers false when the loop is gone.
  virtual bool post_to_main(std::function<void()> fn) = 0;
  // Runs fn on the main thread and waits for it. On the main thread itself fn runs at once. The wait also ends,
  // answering false, when `stop` becomes true or the loop is gone — a waiting thread must never keep the main
  // thread from joining it.
  virtual bool run_on_main(std::function<void()> fn, const std::atomic<bool>* stop = nullptr) = 0;
  virtual bool on_main_thread() const = 0;
  // A short task on the asynchronous runtime's worker pool.
  virtual void spawn(std::function<void()> task) = 0;
  // A task that may block for long (readiness waits, playback, streams): gets a thread of its own.
  virtual void spawn_blocking(std::function<void()> task) = 0;
  // The runtime's io_context, for timers.
  virtual asio::io_context& io() = 0;

  // ---- windows ----
  virtual WindowPtr get_window(const std::string& label) = 0;
  virtual std::vector<WindowPtr> windows() = 0;
  // Main thread only.
  virtual Result<WindowPtr> build_window(const WindowConfig& config) = 0;

  // ---- paths and identity ----
  // $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>); nullopt when it cannot be determined.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
  // The folder of the running executable (sidecars lie beside it).
  virtual std::filesystem::path executable_dir() const = 0;
  virtual const AppContext& context() const = 0;

  // ---- plug-ins ----
  // Adds a plug-in while the application runs (main thread). Fails when the application takes none or the name
  // is taken.
  virtual Result<void> register_plugin(const Plugin& plugin);

  // ---- desktop services (main thread) ----
  // Shows a file chooser over the window `parent_label` (none when no such window); `done` gets the chosen paths
  // once. Fails when this application shows no dialogs.
  virtual Result<void> show_file_dialog(const std::string& parent_label, const FileDialogOptions& options,
                                        FileDialogDone done);
  // Hands an address to the system's default handler; the failure is the system's text.
  virtual Result<void> open_uri(const std::string& uri);

  // ---- life cycle ----
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace quillmar::app
