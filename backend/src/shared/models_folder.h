// The models folder as one value that the server context, the model store and every route share. A folder move
// switches it while requests run on the pool, so readers ask for it each time instead of keeping the path.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

namespace qm {

class ModelsFolder {
 public:
  explicit ModelsFolder(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path get() const {
    std::lock_guard lock(mu_);
    return path_;
  }
  void set(std::filesystem::path path) {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
  }

 private:
  mutable std::mutex mu_;
  std::filesystem::path path_;
};

}  // namespace qm
