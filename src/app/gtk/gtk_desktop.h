#pragma once
// The GTK side of the desktop services (app/desktop.h).
#include <gtk/gtk.h>

#include <string>

#include "app/desktop.h"
#include "app/result.h"

namespace quillmar::app {

Result<void> gtk_show_file_dialog(GtkWindow* parent, const FileDialogOptions& options, FileDialogDone done);
// The system's default handler for the address; the failure is the system's own text.
Result<void> gtk_open_uri(const std::string& uri);

}  // namespace quillmar::app
