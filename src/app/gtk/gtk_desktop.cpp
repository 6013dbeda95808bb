// The desktop services of the GTK backend: the native file chooser and the system's default handler.
#include "app/gtk/gtk_desktop.h"

#include <gtk/gtk.h>

#include "app/gtk/web_engine.h"

namespace quillmar::app {
namespace {

// Each FileFilter becomes one GTK filter with one glob per extension. For example, extensions
// {"md", "txt"} give "*.md" and "*.txt". A filter with no extensions gets no pattern.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes ownership
  }
}

// Heap-allocated so the callback outlives gtk_show_file_dialog. on_dialog_response deletes it.
struct DialogCall {
  FileDialogDone done;
};

// Runs on the dialog's response. Any response but accept, such as a cancel or a close, hands the
// callback an empty list.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      // Each name from gtk_file_chooser_get_filenames belongs to the caller, so it is copied and
      // then freed, and the list itself is freed after.
      paths.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  call->done(std::move(paths));
  delete call;
  // This drops the reference that gtk_file_chooser_native_new gave, after the callback has run.
  g_object_unref(dialog);
}

}  // namespace

Result<void> gtk_show_file_dialog(GtkWindow* parent, const FileDialogOptions& options, FileDialogDone done) {
  // Save wins over directory. With both set, the chooser saves. With neither set, it opens files.
  GtkFileChooserAction action =
      options.save ? GTK_FILE_CHOOSER_ACTION_SAVE
                   : (options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  // An empty title is passed as null.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                                                             parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  if (options.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (options.folder) gtk_file_chooser_set_current_folder(chooser, options.folder->c_str());
  if (options.name) gtk_file_chooser_set_current_name(chooser, options.name->c_str());
  add_filters(chooser, options.filters);
  auto* call = new DialogCall{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), call);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  // The result only says the dialog was shown; the chosen paths come later through done.
  return {};
}

Result<void> gtk_open_uri(const std::string& uri) {
  // What the shell set for its own web process is not handed to the programs it opens for the user.
  GAppLaunchContext* launch = g_app_launch_context_new();
  for (const auto& name : web_process_variables_set_here()) g_app_launch_context_unsetenv(launch, name.c_str());
  GError* error = nullptr;
  bool opened = g_app_info_launch_default_for_uri(uri.c_str(), launch, &error);
  g_object_unref(launch);
  if (opened) return {};
  // When the launch fails without a GError, the text is "no handler".
  std::string message = error ? error->message : "no handler";
  if (error) g_error_free(error);
  return Error{message};
}

}  // namespace quillmar::app
