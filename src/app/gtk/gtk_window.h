#pragma once
// A toplevel (or popup) GTK window holding one web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <string>

#include "app/window.h"

namespace quillmar::app {

class GtkWindowImpl : public Window {
 public:
  GtkWindowImpl(std::string label, GtkWidget* window, WebKitWebView* view, std::string bridge_key);

  const std::string& label() const override { return label_; }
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

  GtkWidget* widget() const { return alive_ ? window_ : nullptr; }
  WebKitWebView* view() const { return alive_ ? view_ : nullptr; }
  bool alive() const { return alive_; }
  // Known only to the bridge script of this view's pages: a message without it comes from some other frame.
  const std::string& bridge_key() const { return bridge_key_; }
  void mark_destroyed() { alive_ = false; }

  // Events the page has subscribed to, with a count of its listeners; cleared when a new page loads.
  std::map<std::string, int>& page_listeners() { return page_listeners_; }

 private:
  std::string label_;
  GtkWidget* window_;
  WebKitWebView* view_;
  std::string bridge_key_;
  bool alive_ = true;
  bool ignore_cursor_ = false;
  std::map<std::string, int> page_listeners_;
};

}  // namespace quillmar::app
