#pragma once
// The GTK side of the desktop services (app/desktop.h).
#include <gtk/gtk.h>

#include <string>

#include "app/desktop.h"
#include "app/result.h"

namespace quillmar::app {

Result<void> gtk_show_file_dialog(GtkWindow* parent, const FileDialogOptions& options, FileDialogDone done);
// Sets the environment the web processes start with; called before the first one starts.
void gtk_tune_web_process();
// The system's default handler for the address; the failure is the system's own text.
Result<void> gtk_open_uri(const std::string& uri);

}  // namespace quillmar::app
