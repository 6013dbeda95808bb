#pragma once
// A toplevel (or popup) GTK window holding one web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "app/core_app.h"

namespace quillmar::app {

class GtkWindowImpl : public PageWindow {
 public:
  GtkWindowImpl(std::string label, GtkWidget* window, WebKitWebView* view, std::string bridge_key);

  void show() override;
  void hide() override;
  bool is_visible() const override;
  void request_close() override;
  void destroy() override;
  void set_position(int x, int y) override;
  void set_size(int width, int height) override;
  std::pair<int, int> outer_position() const override;
  std::pair<int, int> inner_size() const override;
  void set_ignore_cursor_events(bool ignore) override;
  std::optional<MonitorInfo> current_monitor() const override;
  std::optional<MonitorInfo> primary_monitor() const override;
  std::uint64_t native_handle() const override;
  void eval(const std::string& script) override;
  Result<void> start_move_drag() override;
  void open_page(const std::string& url, bool visible) override;
  // A held window opens its page only when released: the window itself is built, shown or realised as asked.
  void hold_page() { hold_ = true; }
  void release_page();

  GtkWidget* widget() const { return alive_ ? window_ : nullptr; }
  WebKitWebView* view() const { return alive_ ? view_ : nullptr; }
  bool alive() const { return alive_; }
  void mark_destroyed() { alive_ = false; }

 private:
  GtkWidget* window_;
  WebKitWebView* view_;
  bool alive_ = true;
  bool ignore_cursor_ = false;
  bool hold_ = false;
  std::string held_url_;
};

}  // namespace quillmar::app
