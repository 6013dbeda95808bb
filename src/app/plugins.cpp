#include "app/plugins.h"

#include <sodium.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/capability.h"
#include "app/desktop.h"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;

// Both the grant and the write go through this, so two spellings of one file match. For example,
// "docs/../a.wav" run from /home/u becomes "/home/u/a.wav". When the absolute path cannot be
// formed, the given path is only normalised lexically.
std::string normal_path(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(fs::path(path), ec);
  if (ec) return fs::path(path).lexically_normal().string();
  return abs.lexically_normal().string();
}

// A missing or non-object options field becomes an empty object, so the value() lookups below read
// their defaults instead of failing on a non-object.
Json options_of(const CommandContext& c) {
  auto options = c.field<Json>("options");
  return options && options->is_object() ? *options : Json::object();
}

// Anything but an array gives no filters. Entries that are not objects are skipped, extensions
// that are not strings are dropped, and a filter without a name gets an empty one.
std::vector<FileFilter> filters_of(const Json& filters) {
  std::vector<FileFilter> out;
  if (!filters.is_array()) return out;
  for (const auto& f : filters) {
    if (!f.is_object()) continue;
    FileFilter filter{f.value("name", std::string()), {}};
    auto exts = f.value("extensions", Json::array());
    if (exts.is_array()) {
      for (const auto& e : exts)
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// The answer reaches the page only through the deferred reply: null when the user cancels,
// otherwise one path, or an array of paths when multiple was asked. Only a save dialog records a
// grant.
Result<Json> run_dialog(CommandContext& c, bool save, std::shared_ptr<SaveGrants> grants) {
  Json options = options_of(c);
  FileDialogOptions dialog;
  dialog.save = save;
  dialog.directory = options.value("directory", false) == true;
  // Multiple selection applies only to the open dialog; a save always returns a single path.
  dialog.multiple = !save && options.value("multiple", false) == true;
  // A title that is not a string leaves the dialog untitled.
  dialog.title = options.value("title", Json()).is_string() ? options["title"].get<std::string>() : "";
  // A defaultPath that is a directory opens there. Otherwise its parent folder is used if it
  // exists, and a save also pre-fills the file name; for example, "/home/u/notes.txt" gives folder
  // "/home/u" and name "notes.txt".
  if (auto dp = options.value("defaultPath", Json()); dp.is_string() && !dp.get<std::string>().empty()) {
    fs::path p(dp.get<std::string>());
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      dialog.folder = p.string();
    } else {
      if (p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) dialog.folder = p.parent_path().string();
      if (save) dialog.name = p.filename().string();
    }
  }
  dialog.filters = filters_of(options.value("filters", Json()));
  // Deferred before the dialog is shown, so the callback can hold the reply and resolve it
  // whenever the user chooses.
  auto reply = c.defer();
  auto shown = c.app()->show_file_dialog(
      c.window_label(), dialog,
      [reply, grants = save ? std::move(grants) : nullptr, multiple = dialog.multiple](std::vector<std::string> paths) {
        Json answer = nullptr;
        if (!paths.empty()) {
          // Only the first path is granted, normalised the same way write_file will normalise its
          // path.
          if (grants) grants->grant(normal_path(paths[0]));
          answer = multiple ? Json(paths) : Json(paths[0]);
        }
        reply->resolve(answer);
      });
  // When the dialog cannot be shown, the page gets the platform's message as a rejection.
  if (!shown) reply->reject(shown.message());
  return Json(nullptr);
}

// A local folder as a file:// address: every byte outside the path's plain characters percent-encoded.
std::string file_uri(const std::string& path) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "file://";
  for (char raw : path) {
    const auto ch = static_cast<unsigned char>(raw);
    // The byte is cast to unsigned char so that isalnum gets a valid argument and bytes from 0x80
    // up split into the right hex digits.
    if (std::isalnum(ch) || std::strchr("-._~/!$&'()*+,;=:@", raw)) {
      out += raw;
    } else {
      out += '%';
      out += digits[ch >> 4];
      out += digits[ch & 15];
    }
  }
  return out;
}

}  // namespace

// paths_ is a multiset, so granting one path twice allows two writes to it.
void SaveGrants::grant(const std::string& path) {
  std::lock_guard lock(mu_);
  paths_.insert(path);
}

bool SaveGrants::take(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = paths_.find(path);
  if (it == paths_.end()) return false;
  // Erasing through the iterator removes a single copy, so each grant is used once.
  paths_.erase(it);
  return true;
}

Result<std::string> check_open_target(const std::string& target) {
  auto refuse = [&] {
    return Error{"Refusing to open " + target +
                 ": only http, https and mailto links and existing folders can be opened"};
  };
  // A mailto: link needs at least one character after the prefix; it is returned unchanged.
  if (target.rfind("mailto:", 0) == 0 && target.size() > 7) return target;
  if (auto url = parse_url(target)) {
    // Any other scheme that parses as a URL is refused, as is http or https without a host.
    if ((url->scheme == "http" || url->scheme == "https") && !url->host.empty()) return target;
    return refuse();
  }
  // A target that is not a URL must be an absolute path naming an existing directory. A failed
  // check leaves ec set and reads as not a directory, so the target is refused.
  if (target.empty() || target.front() != '/') return refuse();
  std::error_code ec;
  if (!fs::is_directory(fs::path(target), ec)) return refuse();
  return file_uri(target);
}

Result<std::string> decode_file_data(const Json& data) {
  std::string out;
  // Binary JSON values are taken byte for byte.
  if (data.is_binary()) {
    const auto& bytes = data.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  if (data.is_array()) {
    out.reserve(data.size());
    for (const auto& b : data) {
      // Each element must be an integer from 0 to 255: [72,105] gives "Hi", while 256, -1 or 1.5
      // is an error.
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
        return Error{"file data must be bytes (0 to 255)"};
      out.push_back(static_cast<char>(b.get<std::int64_t>()));
    }
    return out;
  }
  if (data.is_string()) {
    // The static initialiser runs sodium_init once, on the first Base64 text.
    static const int sodium_ready = sodium_init();
    (void)sodium_ready;
    const auto& text = data.get_ref<const std::string&>();
    // Four Base64 characters decode to at most three bytes, so this bound always fits. For
    // example, "SGk=" gets a 6-byte buffer and decodes to 2 bytes, after which the buffer is
    // trimmed to len.
    out.resize(text.size() * 3 / 4 + 3);
    size_t len = 0;
    // With no characters to ignore and no end pointer, the whole text must be standard padded
    // Base64.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
      return Error{"file data is not valid Base64"};
    out.resize(len);
    return out;
  }
  // Null, numbers, booleans and objects all end here. write_file reuses this message when data is
  // absent.
  return Error{"file data must be a list of bytes or Base64 text"};
}

Plugin dialog_plugin(std::shared_ptr<SaveGrants> grants) {
  Plugin p{"dialog", {}, Json()};
  // open gets no grants, so choosing a file to open never allows a write.
  p.commands.add({"open", CommandKind::Sync, [](CommandContext& c) { return run_dialog(c, false, nullptr); }});
  // The grants given here must be the same object fs_plugin receives for a chosen path to become
  // writable.
  p.commands.add({"save", CommandKind::Sync, [grants](CommandContext& c) { return run_dialog(c, true, grants); }});
  return p;
}

Plugin fs_plugin(std::shared_ptr<SaveGrants> grants) {
  Plugin p{"fs", {}, Json()};
  p.commands.add({"write_file", CommandKind::Sync, [grants](CommandContext& c) -> Result<Json> {
                     auto path = c.field<std::string>("path");
                     if (!path) return Error{"write_file needs a path"};
                     // Normalised exactly as the dialog callback normalised the granted path.
                     std::string target = normal_path(*path);
                     // write_file's data: a recording saved from the page, read in the compact form.
                     auto data = c.field<std::optional<FileData>>("data");
                     if (!data) return data.error();
                     // An absent or null data field gets the same message as any other unusable
                     // data.
                     if (!data->has_value()) return decode_file_data(Json()).error();
                     // The data is checked before the grant is consumed, so malformed data leaves
                     // the grant in place. Once consumed, the grant is gone even if the write
                     // later fails, so writing the same path again needs another save dialog.
                     if (!grants->take(target))
                       return Error{"Writing to " + *path +
                                    " is not allowed: only a path chosen in the save dialog can be written"};
                     // The file can be large (audio): write it off the main thread.
                     auto reply = c.defer();
                     // The bytes are moved into the task, so the command body keeps no copy.
                     c.app()->spawn_blocking([reply, target, bytes = std::move((*data)->bytes)] {
                       // trunc replaces any earlier content of the file.
                       std::ofstream out(target, std::ios::binary | std::ios::trunc);
                       if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                       // An open or write failure rejects the reply with the system's reason.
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
                     // Unless with reads as JSON null, the command is refused.
                     if (auto with = c.field<Json>("with"); !with || !with->is_null())
                       return Error{"Opening with a named program is not allowed"};
                     auto target = check_open_target(*path);
                     if (!target) return target.error();
                     if (auto opened = c.app()->open_uri(*target); !opened)
                       return Error{"Failed to open " + *path + ": " + opened.message()};
                     return Json(nullptr);
                   }});
  return p;
}

Plugin app_plugin(const AppContext& context) {
  Plugin p{"app", {}, Json()};
  // Each command captures its value by copy when the plugin is built, so later calls always answer
  // that same value.
  auto constant = [&p](const char* name, Json value) {
    p.commands.add({name, CommandKind::Sync, [value](CommandContext&) -> Result<Json> { return value; }});
  };
  constant("version", context.version);
  constant("name", context.product_name);
  constant("identifier", context.identifier);
  // bundle_type always answers null.
  constant("bundle_type", nullptr);
  return p;
}

Plugin window_plugin() {
  Plugin p{"window", {}, Json()};
  // The page's drag strip: the window manager moves the window with the pointer from where it is now.
  p.commands.add({"start_dragging", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
                     // The window is looked up by the calling page's label, so a page can only
                     // drag its own window.
                     auto window = c.app()->get_window(c.window_label());
                     if (!window) return Error{"no window to drag"};
                     // Window's default start_move_drag returns an error, so a window type that
                     // does not override it answers an error here.
                     if (auto started = window->start_move_drag(); !started) return started.error();
                     return Json(nullptr);
                   }});
  return p;
}

Plugin process_plugin() {
  Plugin p{"process", {}, Json()};
  // The page gets its answer before the application starts to end (and its windows go).
  p.commands.add({"exit", CommandKind::Sync, [](CommandContext& c) -> Result<Json> {
                     auto code = c.field<Json>("code");
                     // A missing or non-integer code exits with 0.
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

}  // namespace quillmar::app
