#pragma once
// Desktop services the pages reach through plug-ins, in the framework's own terms: the toolkit backend shows
// the dialog or hands the address to the system, the plug-ins (app/plugins.cpp) decide what is asked and what
// is answered.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::app {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogOptions {
  bool save = false;       // a save dialog (asks before overwriting)
  bool directory = false;  // pick a folder
  bool multiple = false;   // more than one file
  std::string title;       // empty: the toolkit's own
  std::optional<std::string> folder;  // the folder it opens in
  std::optional<std::string> name;    // the file name it proposes (save)
  std::vector<FileFilter> filters;
};

// Called once, on the main thread, with the chosen paths (none when the user cancelled).
using FileDialogDone = std::function<void(std::vector<std::string> paths)>;

}  // namespace quillmar::app
