// The smallest WebKitGTK window drawn the way the app draws (its web process environment, web context, view
// settings and scheme answers, app/gtk/web_engine.h): one window, one view, nothing of the app's own start-up.
// Prints, as JSON, the time from process start to the page's first paint, and the steps of the load before it.
//
//   (default)  the app's page from the same asset table, with the app's bridge script: the page takes the road it
//              takes in the app and draws its boot screen first. Its calls are never answered, as the app leaves
//              start_server unanswered until the backend is up: the page goes no further than that screen.
//   --blank    a one-line page, the floor of any page's start.
//   --stay     keep running after the figure until ended, so the processes' memory can be read from outside.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/bridge_script.h"
#include "app/capability.h"
#include "app/context.h"
#include "app/gtk/web_engine.h"
#include "app/start_times.h"
#include "platform/linux/process_clock.h"

namespace {

quillmar::app::AppContext g_context;
bool g_stay = false;
// The page's calls, held unanswered until the window ends.
std::vector<WebKitScriptMessageReply*> g_held;

void serve(WebKitURISchemeRequest* request, gpointer) {
  quillmar::app::answer_with_asset(request, g_context.assets, webkit_uri_scheme_request_get_path(request));
}

gboolean hold_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply, gpointer) {
  g_held.push_back(webkit_script_message_reply_ref(reply));
  return TRUE;
}

double now_epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The moments of the load, in ms since the epoch, printed with the figure beside the app's own start-up marks.
struct Load {
  const quillmar::platform::linux_impl::ProcessStart* start = nullptr;
  double entered = 0, window_created = 0, committed = 0, loaded = 0, painted = 0;
};

void print_figure(const Load& load, double parsed, double scripts_run) {
  const double origin = load.start->epoch_ms;
  auto since = [origin](double at) { return at > 0 ? at - origin : -1; };
  // The start it counts from goes with the figure, so the benchmark can tell a launcher's record from the kernel's.
  std::printf(
      "{\"start_to_paint_ms\":%.3f,\"start_epoch_ms\":%.3f,\"start_source\":\"%s\",\"steps\":{\"main\":%.1f,"
      "\"main-window-created\":%.1f,\"page-committed\":%.1f,\"page-parsed\":%.1f,\"page-scripts-run\":%.1f,"
      "\"page-loaded\":%.1f}}\n",
      load.painted - origin, origin, load.start->source, since(load.entered), since(load.window_created),
      since(load.committed), since(parsed), since(scripts_run), since(load.loaded));
  std::fflush(stdout);
  if (!g_stay) gtk_main_quit();
}

// The answer of a probe script as text, or null (the failure on standard error).
char* probe_answer(GObject* view, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    std::fprintf(stderr, "probe failed: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
    return nullptr;
  }
  char* text = jsc_value_to_string(value);
  g_object_unref(value);
  return text;
}

void on_steps(GObject* view, GAsyncResult* result, gpointer data) {
  const auto& load = *static_cast<Load*>(data);
  char* text = probe_answer(view, result);
  double parsed = 0, scripts_run = 0;
  if (text) {
    char* rest = nullptr;
    parsed = std::strtod(text, &rest);
    scripts_run = std::strtod(rest, nullptr);
    g_free(text);
  }
  print_figure(load, parsed, scripts_run);
}

void on_paint(GObject* view, GAsyncResult* result, gpointer data) {
  auto& load = *static_cast<Load*>(data);
  char* text = probe_answer(view, result);
  if (!text) {
    gtk_main_quit();
    return;
  }
  load.painted = std::strtod(text, nullptr);
  g_free(text);
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), quillmar::app::page_steps_probe_script(), -1,
                                                 nullptr, nullptr, nullptr, nullptr, on_steps, data);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& load = *static_cast<Load*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) load.committed = now_epoch_ms();
  if (event != WEBKIT_LOAD_FINISHED || load.loaded > 0) return;
  load.loaded = now_epoch_ms();
  webkit_web_view_call_async_javascript_function(view, quillmar::app::first_paint_probe_script(), -1, nullptr, nullptr,
                                                 nullptr, nullptr, on_paint, data);
}

// Where the app keeps its browser storage and caches, under a name of this program's own (a run reuses what the
// runs before it stored, as the app's starts do).
std::string xdg_dir(const char* variable, const char* under_home, const char* leaf) {
  const char* set = std::getenv(variable);
  std::filesystem::path base = set && *set == '/' ? std::filesystem::path(set)
                               : std::getenv("HOME")  ? std::filesystem::path(std::getenv("HOME")) / under_home
                                                      : std::filesystem::temp_directory_path();
  return base / "quillmar-bench-webview" / leaf;
}

}  // namespace

int main(int argc, char** argv) {
  static auto start = quillmar::platform::linux_impl::process_start();
  static Load load{&start};
  load.entered = now_epoch_ms();
  bool blank = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--stay") g_stay = true;
    if (std::string(argv[i]) == "--blank") blank = true;
  }
  gtk_init(&argc, &argv);
  g_context = quillmar::app::generate_context();
  quillmar::app::tune_web_process();
  WebKitWebContext* context =
      quillmar::app::new_page_context(xdg_dir("XDG_DATA_HOME", ".local/share", "webkit"),
                                      xdg_dir("XDG_CACHE_HOME", ".cache", "webkit"), quillmar::app::kAppScheme, serve, nullptr);

  const std::string origin = std::string(quillmar::app::kAppOrigin) + "/*";
  const char* origins[] = {origin.c_str(), nullptr};
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!blank) {
    WebKitUserScript* bridge = webkit_user_script_new(quillmar::app::bridge_script("0123456789abcdef").c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, origins, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    const std::string signal = std::string("script-message-with-reply-received::") + quillmar::app::kBridgeHandlerName;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(hold_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, quillmar::app::kBridgeHandlerName,
                                                                           nullptr);
  }
  quillmar::app::PageViewOptions options;
  options.context = context;
  options.content = content;
  WebKitWebView* view = quillmar::app::new_page_view(options, origins);
  g_object_unref(content);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const auto& main_window = g_context.windows.front();
  gtk_window_set_default_size(GTK_WINDOW(window), main_window.width, main_window.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &load);
  if (blank)
    webkit_web_view_load_html(view, "<!doctype html><p>Quillmar</p>", "quillmar://localhost/");
  else
    webkit_web_view_load_uri(view, (std::string(quillmar::app::kAppOrigin) + "/" + main_window.url).c_str());
  gtk_widget_show_all(window);
  load.window_created = now_epoch_ms();
  gtk_main();
  for (auto* reply : g_held) webkit_script_message_reply_unref(reply);
  g_object_unref(context);
  return 0;
}
