/*
 * Default bodies of App's three optional services: registering a plug-in, showing a file dialog
 * and opening an address each return an Error, so an application offers them only by overriding.
 */
#include "app/app.h"

#include "app/invoke.h"

namespace quillmar::app {

Result<void> App::register_plugin(const Plugin& plugin) {
  return Error{"plugin " + plugin.name + " cannot be registered on this application"};
}

// The done callback is never called here, since the request fails before any dialog exists.
Result<void> App::show_file_dialog(const std::string&, const FileDialogOptions&, FileDialogDone) {
  return Error{"this application shows no file dialogs"};
}

Result<void> App::open_uri(const std::string&) { return Error{"no handler"}; }

}  // namespace quillmar::app
