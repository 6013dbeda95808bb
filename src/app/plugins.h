#pragma once
// The framework's plug-ins for the pages: dialog (open/save file choosers), fs (write_file, only to a path the
// save dialog returned), shell (open links and folders), app (identity), window (start_dragging),
// process (exit/restart). The updater's plug-in is the updater's own (src/updater).
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app/args.h"
#include "app/context.h"
#include "app/invoke.h"

namespace quillmar::app {

// Paths the save dialog returned; each allows one write.
class SaveGrants {
 public:
  void grant(const std::string& path);
  // Answers true and forgets the grant when `path` was granted.
  bool take(const std::string& path);

 private:
  std::mutex mu_;
  std::multiset<std::string> paths_;
};

// Which targets shell "open" accepts: http, https and mailto URLs and existing local folders. Answers the
// target to hand to the system's default handler (a folder becomes a file:// URI) or the refusal text.
Result<std::string> check_open_target(const std::string& target);

// Decodes write_file's `data`: an array of byte values 0..255 (also in compact form), or a Base64 text.
Result<std::string> decode_file_data(const Json& data);

// write_file's `data` as an argument: the decoder reads the compact form directly.
struct FileData {
  std::string bytes;
};
template <>
struct ArgDecoder<FileData> {
  static constexpr bool optional = false;
  static constexpr bool reads_byte_arrays = true;
  static Result<FileData> decode(const Json& v) {
    auto bytes = decode_file_data(v);
    if (!bytes) return bytes.error();
    return FileData{std::move(bytes).value()};
  }
};

Plugin dialog_plugin(std::shared_ptr<SaveGrants> grants);
Plugin fs_plugin(std::shared_ptr<SaveGrants> grants);
Plugin shell_plugin();
Plugin app_plugin(const AppContext& context);
Plugin process_plugin();
// Window operations the pages use: start_dragging (the drag strip).
Plugin window_plugin();

}  // namespace quillmar::app
