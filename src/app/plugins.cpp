#include "app/plugins.h"

#include <gtk/gtk.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/capability.h"
#include "app/gtk/gtk_window.h"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;

std::string normal_path(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(fs::path(path), ec);
  if (ec) return fs::path(path).lexically_normal().string();
  return abs.lexically_normal().string();
}

GtkWindow* parent_of(const AppHandle& app, const std::string& label) {
  auto w = app->get_window(label);
  auto* gw = dynamic_cast<GtkWindowImpl*>(w.get());
  return gw && gw->widget() ? GTK_WINDOW(gw->widget()) : nullptr;
}

Json options_of(const CommandContext& c) {
  auto options = c.field<Json>("options");
  return options && options->is_object() ? *options : Json::object();
}

void add_filters(GtkFileChooser* chooser, const Json& filters) {
  if (!filters.is_array()) return;
  for (const auto& f : filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
    auto exts = f.value("extensions", Json::array());
    if (exts.is_array()) {
      for (const auto& e : exts)
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes ownership
  }
}

struct DialogCall {
  std::shared_ptr<Reply> reply;
  std::shared_ptr<SaveGrants> grants;  // set for save dialogs
  bool multiple = false;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    Json paths = Json::array();
    for (GSList* it = files; it; it = it->next) {
      paths.push_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
    if (!paths.empty()) {
      if (call->grants) call->grants->grant(normal_path(paths[0].get<std::string>()));
      answer = call->multiple ? paths : paths[0];
    }
  }
  call->reply->resolve(answer);
  delete call;
  g_object_unref(dialog);
}

Result<Json> run_dialog(CommandContext& c, bool save, std::shared_ptr<SaveGrants> grants) {
  Json options = options_of(c);
  bool directory = options.value("directory", false) == true;
  bool multiple = !save && options.value("multiple", false) == true;
  std::string title = options.value("title", Json()).is_string() ? options["title"].get<std::string>() : "";
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                             parent_of(c.app(), c.window_label()), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto dp = options.value("defaultPath", Json()); dp.is_string() && !dp.get<std::string>().empty()) {
    fs::path p(dp.get<std::string>());
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  add_filters(chooser, options.value("filters", Json()));
  auto* call = new DialogCall{c.defer(), save ? std::move(grants) : nullptr, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), call);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return Json(nullptr);
}

}  // namespace

void SaveGrants::grant(const std::string& path) {
  std::lock_guard lock(mu_);
  paths_.insert(path);
}

bool SaveGrants::take(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = paths_.find(path);
  if (it == paths_.end()) return false;
  paths_.erase(it);
  return true;
}

Result<std::string> check_open_target(const std::string& target) {
  auto refuse = [&] {
    return Error{"Refusing to open " + target +
                 ": only http, https and mailto links and existing folders can be opened"};
  };
  if (target.rfind("mailto:", 0) == 0 && target.size() > 7) return target;
  if (auto url = parse_url(target)) {
    if ((url->scheme == "http" || url->scheme == "https") && !url->host.empty()) return target;
    return refuse();
  }
  if (target.empty() || target.front() != '/') return refuse();
  std::error_code ec;
  if (!fs::is_directory(fs::path(target), ec)) return refuse();
  char* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  if (!uri) return refuse();
  std::string out = uri;
  g_free(uri);
  return out;
}

Result<std::string> decode_file_data(const Json& data) {
  std::string out;
  if (data.is_binary()) {
    const auto& bytes = data.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  if (data.is_array()) {
    out.reserve(data.size());
    for (const auto& b : data) {
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
        return Error{"file data must be bytes (0 to 255)"};
      out.push_back(static_cast<char>(b.get<std::int64_t>()));
    }
    return out;
  }
  if (data.is_string()) {
    static const int sodium_ready = sodium_init();
    (void)sodium_ready;
    const auto& text = data.get_ref<const std::string&>();
    out.resize(text.size() * 3 / 4 + 3);
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
      return Error{"file data is not valid Base64"};
    out.resize(len);
    return out;
  }
  return Error{"file data must be a list of bytes or Base64 text"};
}

Result<UpdaterKey> parse_updater_config(const Json& config) {
  if (!config.is_object()) return Error{"updater configuration is missing"};
  auto endpoints = config.value("endpoints", Json());
  if (!endpoints.is_array() || endpoints.empty()) return Error{"updater configuration needs at least one endpoint"};
  for (const auto& e : endpoints) {
    auto url = e.is_string() ? parse_url(e.get<std::string>()) : std::nullopt;
    if (!url || url->scheme != "https") return Error{"updater endpoints must be HTTPS URLs"};
  }
  auto pubkey = config.value("pubkey", Json());
  if (!pubkey.is_string()) return Error{"updater configuration needs a pubkey"};
  auto text = decode_file_data(pubkey);
  if (!text) return Error{"updater pubkey is not valid Base64"};
  // Two lines: "untrusted comment: ..." and the key line.
  auto nl = text->find('\n');
  if (nl == std::string::npos || text->rfind("untrusted comment:", 0) != 0)
    return Error{"updater pubkey is not a minisign public key"};
  std::string key_line = text->substr(nl + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();
  auto key = decode_file_data(Json(key_line));
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") return Error{"updater pubkey is not an Ed25519 minisign key"};
  return UpdaterKey{key->substr(2, 8), key->substr(10, 32)};
}

Plugin dialog_plugin(std::shared_ptr<SaveGrants> grants) {
  Plugin p{"dialog", {}, Json()};
  p.commands.add({"open", CommandKind::Sync, [](CommandContext& c) { return run_dialog(c, false, nullptr); }});
  p.commands.add({"save", CommandKind::Sync, [grants](CommandContext& c) { return run_dialog(c, true, grants); }});
  return p;
}

Plugin fs_plugin(std::shared_ptr<SaveGrants> grants) {
  Plugin p{"fs", {}, Json()};
  p.commands.add({"write_file", CommandKind::Sync, [grants](CommandContext& c) -> Result<Json> {
                     auto path = c.field<std::string>("path");
                     if (!path) return Error{"write_file needs a path"};
                     std::string target = normal_path(*path);
                     // write_file's data: a recording saved from the page, read in the compact form.
                     auto data = c.field<std::optional<FileData>>("data");
                     if (!data) return data.error();
                     if (!data->has_value()) return decode_file_data(Json()).error();
                     if (!grants->take(target))
                       return Error{"Writing to " + *path +
                                    " is not allowed: only a path chosen in the save dialog can be written"};
                     // The file can be large (audio): write it off the main thread.
                     auto reply = c.defer();
                     c.app()->spawn_blocking([reply, target, bytes = std::move((*data)->bytes)] {
                       std::ofstream out(target, std::ios::binary | std::ios::trunc);
                       if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                       if (!out) return reply->reject("failed to write " + target + ": " + std::strerror(errno));
                       out.close();
                       reply->resolve(Json(nullptr));
                     });
                     return Json(nullptr);
                   }});
  return p;
}

Plugin shell_plugin() {
  Plugin p{"shell", {}, Json()};
  p.commands.add({"open", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
                     auto path = c.field<std::string>("path");
                     if (!path) return Error{"open needs a path"};
                     if (auto with = c.field<Json>("with"); !with || !with->is_null())
                       return Error{"Opening with a named program is not allowed"};
                     auto target = check_open_target(*path);
                     if (!target) return target.error();
                     GError* error = nullptr;
                     if (!g_app_info_launch_default_for_uri(target->c_str(), nullptr, &error)) {
                       std::string msg = error ? error->message : "no handler";
                       if (error) g_error_free(error);
                       return Error{"Failed to open " + *path + ": " + msg};
                     }
                     return Json(nullptr);
                   }});
  return p;
}

Plugin app_plugin(const AppContext& context) {
  Plugin p{"app", {}, Json()};
  auto constant = [&p](const char* name, Json value) {
    p.commands.add({name, CommandKind::Sync, [value](CommandContext&) -> Result<Json> { return value; }});
  };
  constant("version", context.version);
  constant("name", context.product_name);
  constant("identifier", context.identifier);
  constant("bundle_type", nullptr);
  return p;
}

Plugin window_plugin() {
  Plugin p{"window", {}, Json()};
  // The page's drag strip: the window manager moves the window with the pointer from where it is now.
  p.commands.add({"start_dragging", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
                     GtkWindow* window = parent_of(c.app(), c.window_label());
                     if (!window) return Error{"no window to drag"};
                     GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
                     GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
                     gint x = 0, y = 0;
                     gdk_device_get_position(pointer, nullptr, &x, &y);
                     gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
                     return Json(nullptr);
                   }});
  return p;
}

Plugin process_plugin() {
  Plugin p{"process", {}, Json()};
  // The page gets its answer before the application starts to end (and its windows go).
  p.commands.add({"exit", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
                     auto code = c.field<Json>("code");
                     int exit_code = code && code->is_number_integer() ? code->get<int>() : 0;
                     c.defer()->resolve(Json(nullptr));
                     c.app()->exit(exit_code);
                     return Json(nullptr);
                   }});
  p.commands.add({"restart", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
                     c.defer()->resolve(Json(nullptr));
                     c.app()->restart();
                     return Json(nullptr);
                   }});
  return p;
}

Result<Plugin> updater_plugin(const Json& config) {
  auto key = parse_updater_config(config);
  if (!key) return key.error();
  return Plugin{"updater", {}, config};
}

}  // namespace quillmar::app
