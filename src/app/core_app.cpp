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
#include "app/wire_json.h"

namespace quillmar::app {
namespace {

std::string dump_json(const Json& value) { return wire_json(value); }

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

void run_reporting(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task failed: %s\n", e.what());
  }
}

}  // namespace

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

bool same_key(const std::string& expected, const std::optional<std::string>& given) {
  if (!given || given->size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ (*given)[i]);
  return diff == 0;
}

std::string answer_envelope(bool ok, const Json& value) {
  Json envelope = {{"ok", ok}};
  envelope[ok ? "value" : "error"] = value;
  return dump_json(envelope);
}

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
  unsigned n = options_.workers ? options_.workers : std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
}

int AppCore::run(RunEventHandler on_run_event) {
  run_handler_ = std::move(on_run_event);
  auto self = shared_from_this();
  post_to_main([self] { self->start(); });
  run_loop();
  return exit_code_;
}

void AppCore::start() {
  for (const auto& config : context_.windows) {
    auto built = build_window(config);
    if (!built) std::fprintf(stderr, "Failed to create window %s: %s\n", config.label.c_str(), built.message().c_str());
  }
  if (setup_) {
    auto result = setup_(shared_from_this());
    if (!result) {
      std::fprintf(stderr, "Failed to setup app: %s\n", result.message().c_str());
      std::fflush(nullptr);
      _exit(101);
    }
  }
}

// ---- events ----

Result<void> AppCore::emit(const std::string& event, const Json& payload) {
  return emit_impl(event, payload, std::nullopt);
}

Result<void> AppCore::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  return emit_impl(event, payload, label);
}

ListenerId AppCore::listen(const std::string& event, EventHandler handler) {
  return listeners_.add(event, std::move(handler), false);
}

ListenerId AppCore::once(const std::string& event, EventHandler handler) {
  return listeners_.add(event, std::move(handler), true);
}

void AppCore::unlisten(ListenerId id) { listeners_.remove(id); }

Result<void> AppCore::emit_impl(const std::string& event, const Json& payload, std::optional<std::string> target) {
  auto self = shared_from_this();
  if (!post_to_main([self, event, payload, target] { self->deliver(event, payload, target); }))
    return Error{"the event loop is gone"};
  return {};
}

void AppCore::deliver(const std::string& event, const Json& payload, const std::optional<std::string>& target) {
  run_handlers(event, listeners_.take(event), payload);
  std::string script;
  std::vector<std::shared_ptr<PageWindow>> targets;
  {
    std::lock_guard lock(windows_mu_);
    for (auto& [label, w] : windows_)
      if (!target || label == *target) targets.push_back(w);
  }
  for (auto& w : targets) {
    if (!w->page_listeners().count(event)) continue;
    if (script.empty())
      script = "window.__QUILLMAR_IPC__&&window.__QUILLMAR_IPC__.__event(" + dump_json(Json(event)) + "," +
               dump_json(payload) + ")";
    w->eval(script);
  }
}

Plugin AppCore::event_plugin() {
  // The plug-in lives in this application's router and its commands run on the main thread: `this` outlives
  // them (and the plug-in may be made before any shared pointer owns the application).
  AppCore* self = this;
  Plugin p{"event", {}, Json()};
  auto window_of = [self](const CommandContext& c) { return self->page_window(c.window_label()); };
  auto event_of = [](const CommandContext& c) -> std::optional<std::string> {
    auto event = c.field<std::string>("event");
    return event ? std::optional<std::string>(*event) : std::nullopt;
  };
  p.commands.add({"listen", CommandKind::Sync, [window_of, event_of](CommandContext& c) -> Result<Json> {
                    auto event = event_of(c);
                    if (!event) return Error{"listen needs an event name"};
                    if (auto w = window_of(c)) w->page_listeners()[*event]++;
                    return c.field<Json>("handler");
                  }});
  p.commands.add({"unlisten", CommandKind::Sync, [window_of, event_of](CommandContext& c) -> Result<Json> {
                    auto event = event_of(c);
                    if (!event) return Error{"unlisten needs an event name"};
                    if (auto w = window_of(c)) {
                      auto& map = w->page_listeners();
                      auto it = map.find(*event);
                      if (it != map.end() && --it->second <= 0) map.erase(it);
                    }
                    return Json(nullptr);
                  }});
  p.commands.add({"emit", CommandKind::Sync, [self, event_of](CommandContext& c) -> Result<Json> {
                    auto event = event_of(c);
                    if (!event) return Error{"emit needs an event name"};
                    auto payload = c.field<Json>("payload");
                    self->deliver(*event, payload ? *payload : Json(), std::nullopt);
                    return Json(nullptr);
                  }});
  p.commands.add({"emit_to", CommandKind::Sync, [self, event_of](CommandContext& c) -> Result<Json> {
                    auto event = event_of(c);
                    if (!event) return Error{"emit_to needs an event name"};
                    auto given = c.field<Json>("target");
                    Json target = given ? *given : Json();
                    std::optional<std::string> label;
                    if (target.is_string()) label = target.get<std::string>();
                    else if (target.is_object() && target.value("label", Json()).is_string())
                      label = target["label"].get<std::string>();
                    auto payload = c.field<Json>("payload");
                    self->deliver(*event, payload ? *payload : Json(), label);
                    return Json(nullptr);
                  }});
  return p;
}

// ---- threads ----

bool AppCore::post_to_main(std::function<void()> fn) {
  if (loop_gone_.load()) return false;
  return post_to_loop([fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "main-thread task failed: %s\n", e.what());
    }
  });
}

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
    windows_[config.label] = window;
  }
  if (config.label == main) start_time_mark("main-window-created");
  window->open_page(page_url(config.url), config.visible);
  return WindowPtr(window);
}

bool AppCore::close_requested(const std::shared_ptr<PageWindow>& window) {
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
    if (it != windows_.end() && it->second == window) windows_.erase(it);
    none_left = windows_.empty();
  }
  if (window_event_) {
    WindowEvent ev{WindowEventKind::Destroyed};
    window_event_(shared_from_this(), window, ev);
  }
  if (exiting_) return;
  // Without its main window the app has no way left to be used or quit: end it.
  if (window->label() == main_label() || none_left) begin_exit(0);
}

// ---- plug-ins and the bridge ----

Result<void> AppCore::register_plugin(const Plugin& plugin) {
  if (router_.plugins.count(plugin.name)) return Error{"plugin " + plugin.name + " is already registered"};
  router_.plugins[plugin.name] = plugin;
  return {};
}

std::shared_ptr<Reply> AppCore::page_reply(std::function<void(const std::string& envelope)> finish) {
  std::weak_ptr<AppCore> weak = weak_from_this();
  return std::make_shared<Reply>([weak, finish = std::move(finish)](bool ok, const Json& v) {
    auto self = weak.lock();
    if (!self) return;
    if (self->on_main_thread()) finish(answer_envelope(ok, v));
    else self->post_to_main([finish, ok, v] { finish(answer_envelope(ok, v)); });
  });
}

std::optional<std::string> AppCore::bridge_refusal(const PageWindow& window, const std::optional<std::string>& key,
                                                   const std::string& page_url) const {
  // Every frame of the page can post to the handler; only the app's own bridge script holds the view's key.
  if (!same_key(window.bridge_key(), key)) return std::string(kBridgeKeyRefusal);
  if (!bridge_origin_allowed(page_url, context_.dev_url)) return "Origin " + url_origin(page_url) + " may not use the bridge";
  return std::nullopt;
}

std::string AppCore::keep_upload(const std::string& window_label, std::vector<std::uint8_t> bytes) {
  return uploads_.put(window_label, std::move(bytes));
}

void AppCore::page_committed(PageWindow& window) {
  window.page_listeners().clear();
  uploads_.drop_window(window.label());
}

void AppCore::receive_message(Invocation inv, std::string text, std::optional<std::vector<RawBytes>> raw) {
  for (std::size_t i = 0; raw && i < raw->size(); ++i) {
    auto& r = (*raw)[i];
    if (r.upload.empty()) continue;
    r.bytes = uploads_.take_parts(inv.window_label, r.upload);
    if (!r.bytes) raw.reset();  // a part never posted, posted by another window, already used, or named twice
  }
  if (!raw) {
    inv.reply->reject("malformed bridge message");
    return;
  }
  // A large message (a recording sent as a list of byte values runs to tens of MB of JSON) would hold the
  // event loop for seconds: it is parsed on the runtime. Messages stay in order: while one is being parsed
  // there, later ones queue behind it.
  std::size_t size = text.size();
  for (const auto& r : *raw) size += r.base64.size();
  if (size < kInlineParseLimit && pending_decodes_ == 0) {
    route_decoded(std::move(inv), decode_bridge_message(text, std::move(*raw)));
    return;
  }
  ++pending_decodes_;
  auto self = shared_from_this();
  asio::post(decode_strand_, [self, inv = std::move(inv), text = std::move(text), raw = std::move(*raw)]() mutable {
    auto decoded = std::make_shared<BridgeMessage>(decode_bridge_message(text, std::move(raw)));
    // The text (tens of MB for a recording) is not needed once parsed: its memory goes back before the result
    // is handed on (clear() would keep it).
    std::string().swap(text);
    self->post_to_main([self, inv = std::move(inv), decoded]() mutable {
      --self->pending_decodes_;
      self->route_decoded(std::move(inv), std::move(*decoded));
    });
  });
}

void AppCore::route_decoded(Invocation inv, BridgeMessage decoded) {
  if (!decoded.ok) {
    inv.reply->reject("malformed bridge message");
    return;
  }
  inv.command = std::move(decoded.command);
  inv.args = std::move(decoded.args);
  inv.bytes_payload = decoded.bytes_payload;
  route_invocation(shared_from_this(), router_, std::move(inv));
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
  if (!core) return 1;
  return core->run(std::move(on_run_event));
}

void run_app_and_exit(const AppHandle& app, RunEventHandler on_run_event) {
  int code = run_app(app, std::move(on_run_event));
  std::fflush(nullptr);
  auto* core = dynamic_cast<AppCore*>(app.get());
  if (core && core->restart_requested()) core->start_again();
  _exit(code);
}

void AppCore::start_again() const {
  ProgramLaunch self = own_launch();
  if (auto launch = restart_launcher(); launch && launch(self.args)) _exit(0);
  std::vector<char*> argv;
  for (auto& a : self.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (!self.args.empty()) execv(self.executable.c_str(), argv.data());
  std::fprintf(stderr, "restart failed\n");
}

}  // namespace quillmar::app
