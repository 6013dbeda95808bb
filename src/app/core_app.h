#pragma once
// The application without a toolkit: managed state, the router, events with page delivery and once-listeners,
// the event plug-in, the ordered decode queue for bridge messages, the worker pool, the window list and the exit
// sequence. A toolkit backend (app/gtk) derives from AppCore and supplies a handful of hooks: posting to its
// main loop, running and quitting that loop, and building a window with a web view. The window itself runs
// scripts in its page and starts drags; file dialogs and the default handler are the App's own virtuals.
// The test applications derive from it too, so they run this logic rather than copies of it.
#include <asio.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/bridge_message.h"
#include "app/bridge_uploads.h"
#include "app/builder.h"
#include "app/context.h"
#include "app/events.h"
#include "app/invoke.h"

namespace quillmar::app {

// A window as the core sees it: the backend's window plus what the core keeps per page.
class PageWindow : public Window {
 public:
  PageWindow(std::string label, std::string bridge_key)
      : label_(std::move(label)), bridge_key_(std::move(bridge_key)) {}

  const std::string& label() const override { return label_; }
  // Known only to the bridge script of this window's pages: a message without it comes from some other frame.
  const std::string& bridge_key() const { return bridge_key_; }
  // Events the page has subscribed to, with a count of its listeners (main thread). A new page starts with none.
  std::map<std::string, int>& page_listeners() { return page_listeners_; }

  // Loads the page at `url`, then shows the window, or realises it hidden.
  virtual void open_page(const std::string& url, bool visible) = 0;

 private:
  std::string label_;
  std::string bridge_key_;
  std::map<std::string, int> page_listeners_;
};

// What the backend needs to build one window.
struct WindowSpec {
  WindowConfig config;
  bool automated = false;             // the window a WebDriver session drives
  std::string bridge_key;
  std::string bridge_script;          // injected into the top frame of pages of `bridge_origins` only
  std::vector<std::string> bridge_origins;  // URL patterns ("quillmar://localhost/*")
  std::shared_ptr<PageWindow> related;      // the first window: share its web process
};

// What to do with a navigation of a page or frame.
enum class Navigation {
  Allow,        // the app's own origin (and about:blank/srcdoc, blob: of the origin), in the same view
  OpenOutside,  // a web link the user followed: the system browser shows it, the view stays
  Ignore,
};
Navigation decide_navigation(const std::string& uri, bool new_window, bool user_gesture,
                             const std::optional<std::string>& dev_url);

// Compares in time independent of where the texts differ.
bool same_key(const std::string& expected, const std::optional<std::string>& given);
// The answer envelope a page's bridge script reads: {"ok":true,"value":...} or {"ok":false,"error":...}.
std::string answer_envelope(bool ok, const Json& value);

// This program as it was started, which is what a restart starts again.
struct ProgramLaunch {
  std::filesystem::path executable;
  std::vector<std::string> args;  // the command line, the program's name first
};

class AppCore : public App, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(AppContext context, std::shared_ptr<StateRegistry> states, std::vector<Plugin> plugins, SetupHook setup,
          CommandTable commands, WindowEventHandler window_event, BuildOptions options);
  ~AppCore() override;

  // Runs the event loop until the application ends and answers the exit code.
  int run(RunEventHandler on_run_event);
  bool restart_requested() const { return restart_; }
  // Starts this program again in place of this process: the updater's launcher when it starts the new version,
  // otherwise the same executable with the same arguments. Returns only when neither could.
  void start_again() const;

  // ---- App ----
  StateRegistry& states() override { return *states_; }
  Result<void> emit(const std::string& event, const Json& payload) override;
  Result<void> emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  ListenerId listen(const std::string& event, EventHandler handler) override;
  ListenerId once(const std::string& event, EventHandler handler) override;
  void unlisten(ListenerId id) override;
  bool post_to_main(std::function<void()> fn) override;
  bool run_on_main(std::function<void()> fn, const std::atomic<bool>* stop) override;
  bool on_main_thread() const override;
  void spawn(std::function<void()> task) override;
  void spawn_blocking(std::function<void()> task) override;
  asio::io_context& io() override { return io_; }
  WindowPtr get_window(const std::string& label) override;
  std::vector<WindowPtr> windows() override;
  Result<WindowPtr> build_window(const WindowConfig& config) override;
  std::optional<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  std::filesystem::path executable_dir() const override { return own_launch().executable.parent_path(); }
  const AppContext& context() const override { return context_; }
  Result<void> register_plugin(const Plugin& plugin) override;
  void exit(int code) override;
  void restart() override;

  // ---- for the backend (main thread) ----
  // Delivers an event: shell listeners first, then every page (of the `target` window) that listens to it.
  void deliver(const std::string& event, const Json& payload, const std::optional<std::string>& target);
  // A reply whose answer reaches `finish` on the main thread as the envelope text.
  std::shared_ptr<Reply> page_reply(std::function<void(const std::string& envelope)> finish);
  // Why a message from `window`'s page at `page_url` carrying `key` may not use the bridge; nullopt when it may.
  std::optional<std::string> bridge_refusal(const PageWindow& window, const std::optional<std::string>& key,
                                            const std::string& page_url) const;
  // Keeps a byte array a page posted on its own for a later message of `window_label`; answers its id.
  std::string keep_upload(const std::string& window_label, std::vector<std::uint8_t> bytes);
  BridgeUploads& uploads() { return uploads_; }  // main thread only
  // A new document in the window: the old page's subscriptions and posted byte arrays went with it.
  void page_committed(PageWindow& window);
  // Decodes a message (its JSON text and the byte arrays beside it, posted ones named by id; nullopt when those
  // did not match up) and routes it. A large message is parsed on the runtime; messages stay in the order they
  // came.
  void receive_message(Invocation inv, std::string text, std::optional<std::vector<RawBytes>> raw);
  // The close button (or a close request): answers true when the window-event handler held the close back.
  bool close_requested(const std::shared_ptr<PageWindow>& window);
  // The window is gone: off the list, then the handler; without its main window the app ends.
  void window_destroyed(const std::shared_ptr<PageWindow>& window);
  // The label of the first window of the context ("main" when it has none).
  std::string main_label() const;
  std::shared_ptr<PageWindow> page_window(const std::string& label);
  bool exiting() const { return exiting_; }
  std::size_t listener_count() const { return listeners_.size(); }

 protected:
  // ---- hooks of the backend ----
  // Runs fn on the main loop, later; false when the loop takes no more work.
  virtual bool post_to_loop(std::function<void()> fn) = 0;
  // Runs the main loop until quit_loop().
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  // Builds a window for `spec` (main thread); the core loads its page.
  virtual Result<std::shared_ptr<PageWindow>> create_window(const WindowSpec& spec) = 0;
  // How this process was started: its executable and its command line.
  virtual ProgramLaunch own_launch() const = 0;

  // Starts the worker pool and adds the framework's own plug-ins; the backend calls it once it is ready.
  void start_runtime();
  // Stops the worker pool and joins its threads (the destructor does it too); for a backend whose main loop
  // must outlive the workers' last posts.
  void stop_runtime();
  // The page address of a window's `url` (the asset table, or the development server).
  std::string page_url(const std::string& url) const;

  AppContext context_;
  WindowEventHandler window_event_;
  std::optional<std::filesystem::path> data_dir_;

 private:
  void start();
  void begin_exit(int code);
  Result<void> emit_impl(const std::string& event, const Json& payload, std::optional<std::string> target);
  void route_decoded(Invocation inv, BridgeMessage decoded);
  Plugin event_plugin();

  std::shared_ptr<StateRegistry> states_;
  Router router_;
  SetupHook setup_;
  RunEventHandler run_handler_;
  BuildOptions options_;
  std::thread::id main_thread_;

  std::mutex windows_mu_;
  std::map<std::string, std::shared_ptr<PageWindow>> windows_;

  ListenerRegistry listeners_;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;

  asio::strand<asio::io_context::executor_type> decode_strand_{asio::make_strand(io_)};
  int pending_decodes_ = 0;  // main thread only
  BridgeUploads uploads_;    // main thread only

  std::atomic<bool> loop_gone_{false};
  bool exiting_ = false;
  std::atomic<bool> restart_{false};
  int exit_code_ = 0;
};

}  // namespace quillmar::app
