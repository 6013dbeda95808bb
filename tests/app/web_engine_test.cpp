// Whether the app (and the start benchmark's bare windows, which share the choice) draws without a GPU: only a
// render node counts; a display card alone or no folder at all means drawing on the processor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/gtk/web_engine.h"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;

TEST(WebEngine, DrawsWithoutGpuUnlessARenderNodeIsThere) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;  // "-" leaves the folder out
    bool without_gpu;
  };
  const std::vector<Case> cases = {
      {"no folder", {"-"}, true},
      {"empty folder", {}, true},
      {"a display card only", {"card0", "by-path"}, true},
      {"a render node", {"card0", "renderD128"}, false},
      {"a second render node only", {"renderD129"}, false},
      {"a name that only contains it", {"not-renderD128"}, true},
  };
  const fs::path root = fs::temp_directory_path() / ("qm-dri-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    fs::remove_all(root);
    if (c.entries != std::vector<std::string>{"-"}) {
      fs::create_directories(root);
      for (const auto& e : c.entries) std::ofstream(root / e).put('\0');
    }
    EXPECT_EQ(drawing_without_gpu(root), c.without_gpu) << c.what;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillmar::app
