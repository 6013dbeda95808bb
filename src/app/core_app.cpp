/*
 * Holds the toolkit-independent application core: construction, the worker pool, the start
 * sequence, the main-thread hand-offs, the window list and the exit and restart path. run posts
 * start() onto the backend's loop, then blocks in run_loop. start builds the context's windows and
 * runs the setup hook. Windows are registered in a label map under windows_mu_. Destroying the
 * main window, or the last window, starts begin_exit. begin_exit destroys every window, marks the
 * loop gone so later posts are refused, and quits the loop, after which run_app_and_exit may start
 * the program again.
 */
#include "app/core_app.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "app/bridge_script.h"
#include "app/capability.h"
#include "app/plugins.h"
#include "app/restart_launcher.h"
#include "app/start_times.h"

namespace quillmar::app {
namespace {

// The variable counts only when it holds an absolute path. Otherwise the fallback under HOME is
// used: with XDG_DATA_HOME unset and HOME=/home/u, "XDG_DATA_HOME" with ".local/share" gives
// /home/u/.local/share. With HOME unset or empty there is no directory.
std::optional<std::filesystem::path> xdg_dir(const char* var, const char* fallback_under_home) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / fallback_under_home;
  return std::nullopt;
}

bool is_web_link(const std::string& uri) {
  auto parts = parse_url(uri);
  return parts && (parts->scheme == "http" || parts->scheme == "https");
}

// An exception escaping a worker's io_.run() or a detached thread would call std::terminate.
// Exceptions derived from std::exception are logged here instead, and any other exception still
// propagates.
void run_reporting(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task failed: %s\n", e.what());
  }
}

}  // namespace

// The checks run in order. An allowed target that opens in the same view is allowed. An http(s)
// link followed by user gesture goes to the browser, even when it is an allowed origin asking for
// a new window. Everything else is ignored. A "blob:" URI is judged by the URL after the prefix.
Navigation decide_navigation(const std::string& uri, bool new_window, bool user_gesture,
                             const std::optional<std::string>& dev_url) {
  bool allowed = false;
  if (uri == "about:blank" || uri == "about:srcdoc") allowed = true;
  else if (uri.rfind("blob:", 0) == 0) allowed = bridge_origin_allowed(uri.substr(5), dev_url);
  else allowed = bridge_origin_allowed(uri, dev_url);
  // A new window is never opened inside the app.
  if (allowed && !new_window) return Navigation::Allow;
  // Links the user follows away from the app open in the system browser; the app's own views never leave its
  // origin, and nothing a page does by itself (frames, script navigation) reaches the browser.
  if (is_web_link(uri) && user_gesture) return Navigation::OpenOutside;
  return Navigation::Ignore;
}

// The thread that constructs the core counts as the main thread for on_main_thread() from then on.
// The work guard keeps io_.run() in the workers from returning while the queue is empty.
AppCore::AppCore(AppContext context, std::shared_ptr<StateRegistry> states, std::vector<Plugin> plugins,
                 SetupHook setup, CommandTable commands, WindowEventHandler window_event, BuildOptions options)
    : context_(std::move(context)),
      window_event_(std::move(window_event)),
      states_(std::move(states)),
      setup_(std::move(setup)),
      options_(options),
      work_(asio::make_work_guard(io_)) {
  router_.capabilities = context_.capabilities;
  router_.commands = std::move(commands);
  // Plug-ins are keyed by name, so a later plug-in with the same name replaces an earlier one.
  for (auto& p : plugins) router_.plugins[p.name] = std::move(p);
  main_thread_ = std::this_thread::get_id();
  if (auto data = xdg_dir("XDG_DATA_HOME", ".local/share")) data_dir_ = *data / context_.identifier;
}

AppCore::~AppCore() { stop_runtime(); }

void AppCore::stop_runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

void AppCore::start_runtime() {
  router_.plugins["event"] = event_plugin();
  if (!router_.plugins.count("window")) router_.plugins["window"] = window_plugin();
  // hardware_concurrency() may answer 0, so at least 2 workers are started unless options set a
  // count.
  unsigned n = options_.workers ? options_.workers : std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
}

int AppCore::run(RunEventHandler on_run_event) {
  run_handler_ = std::move(on_run_event);
  auto self = shared_from_this();
  // start is posted rather than called so that it runs inside the loop on the main thread. The
  // captured self keeps the core alive until then.
  post_to_main([self] { self->start(); });
  run_loop();
  return exit_code_;
}

void AppCore::start() {
  for (const auto& config : context_.windows) {
    auto built = build_window(config);
    // A window that fails to build is only logged, and the remaining windows and the setup hook
    // still run.
    if (!built) std::fprintf(stderr, "Failed to create window %s: %s\n", config.label.c_str(), built.message().c_str());
  }
  if (setup_) {
    auto result = setup_(shared_from_this());
    if (!result) {
      std::fprintf(stderr, "Failed to setup app: %s\n", result.message().c_str());
      std::fflush(nullptr);
      // _exit skips destructors and does not flush stdio, which is why the flush comes first.
      _exit(101);
    }
    start_time_mark("setup-done");
  }
}

// ---- threads ----

bool AppCore::post_to_main(std::function<void()> fn) {
  // Refused once begin_exit has set loop_gone_, or when the backend's loop takes no more work.
  if (loop_gone_.load()) return false;
  return post_to_loop([fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "main-thread task failed: %s\n", e.what());
    }
  });
}

// The caller polls in 10 ms slices. It gives up only while the task has not started (state 0) and
// either `stop` is set or the loop is gone. It then marks state 3 so the task, if it runs later,
// returns without calling fn. A task that has started is always waited for. The state lives in a
// shared_ptr so an abandoned task still has valid memory.
bool AppCore::run_on_main(std::function<void()> fn, const std::atomic<bool>* stop) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int state = 0;  // 0 waiting, 1 running, 2 done, 3 abandoned
  };
  auto shared = std::make_shared<Shared>();
  bool posted = post_to_main([shared, fn = std::move(fn)] {
    {
      std::lock_guard lock(shared->mu);
      if (shared->state == 3) return;
      shared->state = 1;
    }
    fn();
    {
      std::lock_guard lock(shared->mu);
      shared->state = 2;
    }
    shared->cv.notify_all();
  });
  if (!posted) return false;
  std::unique_lock lock(shared->mu);
  while (shared->state != 2) {
    shared->cv.wait_for(lock, std::chrono::milliseconds(10));
    if (shared->state == 0 && ((stop && stop->load()) || loop_gone_.load())) {
      shared->state = 3;
      return false;
    }
  }
  return true;
}

bool AppCore::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void AppCore::spawn(std::function<void()> task) {
  asio::post(io_, [task = std::move(task)] { run_reporting(task); });
}

void AppCore::spawn_blocking(std::function<void()> task) {
  // A blocking task gets its own detached thread so it does not hold one of the pool's workers.
  std::thread([task = std::move(task)] { run_reporting(task); }).detach();
}

// ---- windows ----

WindowPtr AppCore::get_window(const std::string& label) { return page_window(label); }

std::shared_ptr<PageWindow> AppCore::page_window(const std::string& label) {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<WindowPtr> AppCore::windows() {
  std::lock_guard lock(windows_mu_);
  std::vector<WindowPtr> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

std::string AppCore::main_label() const {
  // Configurations built by context_from_config always have a window, but contexts built elsewhere
  // may not.
  return context_.windows.empty() ? "main" : context_.windows.front().label;
}

std::string AppCore::page_url(const std::string& url) const {
  std::string path = url.empty() || url.front() != '/' ? url : url.substr(1);
  if (context_.dev_url) {
    std::string base = *context_.dev_url;
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + path;
  }
  return std::string(kAppOrigin) + "/" + path;
}

Result<WindowPtr> AppCore::build_window(const WindowConfig& config) {
  if (get_window(config.label)) return Error{"a window with label `" + config.label + "` already exists"};
  const std::string main = main_label();
  WindowSpec spec;
  spec.config = config;
  spec.automated = options_.automation && config.label == main;
  spec.bridge_key = random_hex_id();  // a frame that does not hold the key cannot guess it
  spec.bridge_script = bridge_script(spec.bridge_key);
  spec.bridge_origins = {std::string(kAppOrigin) + "/*"};
  if (context_.dev_url) spec.bridge_origins.push_back(url_origin(*context_.dev_url) + "/*");
  // Every window shows pages of the app's own origin: later windows share the first one's web process.
  if (config.label != main) spec.related = page_window(main);

  auto built = create_window(spec);
  if (!built) return built.error();
  auto window = std::move(built).value();
  {
    std::lock_guard lock(windows_mu_);
    // The window is in the map before its page starts loading.
    windows_[config.label] = window;
  }
  if (config.label == main) start_time_mark("main-window-created");
  window->open_page(page_url(config.url), config.visible);
  return WindowPtr(window);
}

bool AppCore::close_requested(const std::shared_ptr<PageWindow>& window) {
  // During exit, or without a handler, a close is never held back.
  if (exiting_ || !window_event_) return false;
  WindowEvent ev{WindowEventKind::CloseRequested};
  window_event_(shared_from_this(), window, ev);
  return ev.prevented;
}

void AppCore::window_destroyed(const std::shared_ptr<PageWindow>& window) {
  bool none_left;
  {
    std::lock_guard lock(windows_mu_);
    auto it = windows_.find(window->label());
    // Only this exact window is removed: a different window now registered under the same label
    // stays.
    if (it != windows_.end() && it->second == window) windows_.erase(it);
    none_left = windows_.empty();
  }
  if (window_event_) {
    WindowEvent ev{WindowEventKind::Destroyed};
    window_event_(shared_from_this(), window, ev);
  }
  // During exit the windows are being destroyed by begin_exit itself, so no second exit is
  // started.
  if (exiting_) return;
  // Without its main window the app has no way left to be used or quit: end it.
  if (window->label() == main_label() || none_left) begin_exit(0);
}

// ---- exit ----

void AppCore::exit(int code) {
  auto self = shared_from_this();
  if (on_main_thread()) begin_exit(code);
  else post_to_main([self, code] { self->begin_exit(code); });
}

void AppCore::restart() {
  restart_ = true;
  exit(0);
}

void AppCore::begin_exit(int code) {
  // Runs once. Handlers see ExitRequested before the windows are destroyed and Exit after, and the
  // loop is told to quit last.
  if (exiting_) return;
  exiting_ = true;
  auto self = shared_from_this();
  if (run_handler_) run_handler_(self, RunEvent{RunEventKind::ExitRequested, code});
  for (auto& w : windows()) w->destroy();
  if (run_handler_) run_handler_(self, RunEvent{RunEventKind::Exit, code});
  exit_code_ = code;
  loop_gone_ = true;
  quit_loop();
}

// ---- builder and run ----

AppBuilder::AppBuilder() : states_(std::make_shared<StateRegistry>()) {}

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::commands(CommandTable table) {
  commands_ = std::move(table);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::options(BuildOptions options) {
  options_ = options;
  return *this;
}

void AppBuilder::already_managed(const char* display_name) {
  std::fprintf(stderr, "state for type '%s' is already being managed\n", display_name);
  std::fflush(nullptr);
  _exit(101);
}

int run_app(const AppHandle& app, RunEventHandler on_run_event) {
  auto* core = dynamic_cast<AppCore*>(app.get());
  // A handle that is not an AppCore runs nothing and answers 1.
  if (!core) return 1;
  return core->run(std::move(on_run_event));
}

void run_app_and_exit(const AppHandle& app, RunEventHandler on_run_event) {
  int code = run_app(app, std::move(on_run_event));
  std::fflush(nullptr);
  auto* core = dynamic_cast<AppCore*>(app.get());
  // start_again returns only when the restart failed, and the process then ends with the run's
  // exit code.
  if (core && core->restart_requested()) core->start_again();
  _exit(code);
}

void AppCore::start_again() const {
  ProgramLaunch self = own_launch();
  // The restart launcher is tried first; when it reports success the process ends with 0.
  // Otherwise execv replaces the process and returns only on failure. The argv pointers refer into
  // the local copy `self`, and an empty argument list skips execv.
  if (auto launch = restart_launcher(); launch && launch(self.args)) _exit(0);
  std::vector<char*> argv;
  for (auto& a : self.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (!self.args.empty()) execv(self.executable.c_str(), argv.data());
  std::fprintf(stderr, "restart failed\n");
}

}  // namespace quillmar::app
