#include "app/gtk/gtk_window.h"

#include <gdk/gdkx.h>

namespace quillmar::app {
namespace {

MonitorInfo monitor_info(GdkMonitor* monitor) {
  GdkRectangle geo;
  gdk_monitor_get_geometry(monitor, &geo);
  return MonitorInfo{geo.x, geo.y, geo.width, geo.height, static_cast<double>(gdk_monitor_get_scale_factor(monitor))};
}

}  // namespace

GtkWindowImpl::GtkWindowImpl(std::string label, GtkWidget* window, WebKitWebView* view, std::string bridge_key)
    : PageWindow(std::move(label), std::move(bridge_key)), window_(window), view_(view) {}

void GtkWindowImpl::open_page(const std::string& url, bool visible) {
  if (!alive_) return;
  if (hold_) held_url_ = url;
  else webkit_web_view_load_uri(view_, url.c_str());
  if (visible) {
    gtk_widget_show_all(window_);
  } else {
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_realize(window_);
  }
}

void GtkWindowImpl::release_page() {
  if (!hold_) return;
  hold_ = false;
  if (alive_ && !held_url_.empty()) webkit_web_view_load_uri(view_, held_url_.c_str());
  held_url_.clear();
}

void GtkWindowImpl::show() {
  if (!alive_) return;
  gtk_widget_show_all(window_);
  // A hidden window loses its input shape when it is unmapped; put the choice back.
  if (ignore_cursor_) set_ignore_cursor_events(true);
}

void GtkWindowImpl::hide() {
  if (alive_) gtk_widget_hide(window_);
}

bool GtkWindowImpl::is_visible() const { return alive_ && gtk_widget_get_visible(window_); }

void GtkWindowImpl::request_close() {
  if (!alive_) return;
  // Like the close button, but at once: the delete-event handlers decide, and an unhandled request destroys
  // the window before this returns.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) event->any.window = GDK_WINDOW(g_object_ref(gdk_window));
  event->any.send_event = TRUE;
  gboolean handled = FALSE;
  g_object_ref(window_);
  g_signal_emit_by_name(window_, "delete-event", event, &handled);
  if (!handled && alive_) gtk_widget_destroy(window_);
  g_object_unref(window_);
  gdk_event_free(event);
}

void GtkWindowImpl::destroy() {
  if (alive_) gtk_widget_destroy(window_);
}

void GtkWindowImpl::set_position(int x, int y) {
  if (!alive_) return;
  gtk_window_move(GTK_WINDOW(window_), x, y);
  // GTK moves a mapped window straight away without noting it as its last request, and moves a hidden window
  // only when the next request differs from that last one. So a popup moved off screen while shown, hidden, and
  // placed back where it was shown before stays off screen once mapped again. A popup has no window manager to
  // place it: its own window goes where it is asked to, mapped or not.
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (gdk_window && gtk_window_get_window_type(GTK_WINDOW(window_)) == GTK_WINDOW_POPUP &&
      !gtk_widget_get_mapped(window_))
    gdk_window_move(gdk_window, x, y);
}

void GtkWindowImpl::set_size(int width, int height) {
  if (alive_) gtk_window_resize(GTK_WINDOW(window_), width, height);
}

std::pair<int, int> GtkWindowImpl::outer_position() const {
  int x = 0, y = 0;
  if (alive_) gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return {x, y};
}

std::pair<int, int> GtkWindowImpl::inner_size() const {
  if (!alive_) return {0, 0};
  GtkAllocation alloc;
  gtk_widget_get_allocation(GTK_WIDGET(view_), &alloc);
  if (gtk_widget_get_realized(GTK_WIDGET(view_)) && alloc.width > 1) return {alloc.width, alloc.height};
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return {w, h};
}

void GtkWindowImpl::set_ignore_cursor_events(bool ignore) {
  if (!alive_) return;
  ignore_cursor_ = ignore;
  if (ignore) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window_, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(window_, nullptr);
  }
}

std::optional<MonitorInfo> GtkWindowImpl::current_monitor() const {
  if (!alive_) return std::nullopt;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk_window);
  if (!monitor) return std::nullopt;
  return monitor_info(monitor);
}

std::optional<MonitorInfo> GtkWindowImpl::primary_monitor() const {
  GdkDisplay* display = alive_ ? gtk_widget_get_display(window_) : gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  return monitor_info(monitor);
}

std::uint64_t GtkWindowImpl::native_handle() const {
  if (!alive_) return 0;
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return 0;
  return GDK_WINDOW_XID(gdk_window);
}

void GtkWindowImpl::eval(const std::string& script) {
  if (!alive_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

Result<void> GtkWindowImpl::start_move_drag() {
  if (!alive_) return Error{"no window to drag"};
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
  return {};
}

}  // namespace quillmar::app
