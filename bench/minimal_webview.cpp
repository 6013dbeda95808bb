// The smallest WebKitGTK window that loads the app's embedded page from the same asset table: one window, one
// view, the custom scheme, nothing else. Prints, as JSON, the time from process start to the page's first paint.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "app/assets.h"
#include "app/context.h"
#include "app/start_times.h"
#include "platform/linux/process_clock.h"

namespace {

quillmar::app::AppContext g_context;

void serve(WebKitURISchemeRequest* request, gpointer) {
  auto served = quillmar::app::serve_asset(g_context.assets, webkit_uri_scheme_request_get_path(request));
  if (!served) {
    GError* e = g_error_new_literal(g_quark_from_static_string("bench"), 1, "missing");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto* bytes = new std::vector<std::uint8_t>(std::move(served->bytes));
  GBytes* g = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                         [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(g);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(g)));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(g);
}

bool g_stay = false;

void on_probe(GObject* view, GAsyncResult* result, gpointer data) {
  const auto& start = *static_cast<quillmar::platform::linux_impl::ProcessStart*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    std::fprintf(stderr, "probe failed: %s\n", error ? error->message : "?");
    gtk_main_quit();
    return;
  }
  char* text = jsc_value_to_string(value);
  std::string s = text;
  g_free(text);
  g_object_unref(value);
  // The start it counts from goes with the figure, so the benchmark can tell a launcher's record from the kernel's.
  std::printf("{\"start_to_paint_ms\":%.3f,\"start_epoch_ms\":%.3f,\"start_source\":\"%s\"}\n",
              std::stod(s) - start.epoch_ms, start.epoch_ms, start.source);
  std::fflush(stdout);
  // With --stay the window lives on until it is ended, so its processes' memory can be read from outside.
  if (!g_stay) gtk_main_quit();
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, quillmar::app::first_paint_probe_script(), -1, nullptr, nullptr, nullptr, nullptr, on_probe, data);
}

}  // namespace

int main(int argc, char** argv) {
  static auto start = quillmar::platform::linux_impl::process_start();
  // --stay: keep running until ended; --blank: a one-line page instead of the app's (the floor of any page's start).
  bool blank = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--stay") g_stay = true;
    if (std::string(argv[i]) == "--blank") blank = true;
  }
  gtk_init(&argc, &argv);
  g_context = quillmar::app::generate_context();
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(ctx, "quillmar", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "quillmar");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(ctx), "quillmar");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &start);
  if (blank)
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p>Quillmar</p>", "quillmar://localhost/");
  else
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quillmar://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
