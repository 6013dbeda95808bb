// The models folder: which models are installed, downloads (installing a model's files from the data this machine
// carries, with progress and cancel), deletion, and moving the whole folder elsewhere. Which models exist and
// what each installs is the catalogue's (model_catalog.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_catalog.h"
#include "models_folder.h"
#include "progress_hub.h"

namespace qm {

// A background job with a cancel request and a completion signal others can wait for.
struct Worker {
  std::atomic<bool> cancel{false};
  void finish();
  void wait_done();
  bool done();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct DownloadTask {
  std::string model_name;
  std::string status = "downloading";  // "downloading" or "error"
  long long current = 0;
  long long total = 0;
  std::optional<std::string> filename;
  std::optional<std::string> error;
  std::string started_at;
  std::shared_ptr<Worker> worker;
};

class ModelStore {
 public:
  // Works in a folder of its own.
  explicit ModelStore(std::filesystem::path models_dir);
  // Works in a folder shared with others; a completed move switches it for them too.
  explicit ModelStore(std::shared_ptr<ModelsFolder> folder);
  ~ModelStore();  // cancels running work and waits for it

  std::filesystem::path dir() const;
  std::filesystem::path model_dir(const std::string& name) const;
  bool installed(const std::string& name) const;
  std::uintmax_t installed_size(const std::string& name) const;

  enum class Start { Started, AlreadyInstalled, AlreadyRunning };
  Start start_download(const ModelSpec& spec);
  // Stops a running download and removes its partial files; also drops a failed entry. False when the model
  // has no task.
  bool cancel_download(const std::string& name);
  // Cancels every running download and forgets every entry.
  void clear_tasks();
  bool downloading(const std::string& name) const;
  std::vector<DownloadTask> tasks() const;
  ProgressChannel& progress(const std::string& name);

  // Removes an installed model. Throws ModelStoreError (404 not installed, 409 while downloading).
  void remove(const std::string& name);

  // Moves every installed model to `destination` in the background and switches to it. Returns the number of
  // models to move (0: nothing started). Throws ModelStoreError for an unusable destination or while other
  // work runs.
  int start_migration(const std::filesystem::path& destination);
  // Where a move is recorded while it runs, so that a server stopped in the middle of one settles it at its next
  // start (this call settles what an earlier run left). Without one, a move is settled by the run that made it.
  void keep_move_journal(const std::filesystem::path& file);
  bool migrating() const;
  ProgressChannel& migration_progress() { return migration_progress_; }

  // Called with a model name when its files go away (deleted or moved), so engines holding it can let go.
  void on_model_gone(std::function<void(const std::string&)> fn);
  // Called when what the store answers changed: a download began or ended (done, failed or cancelled), a model was
  // deleted, a move of the folder ended. Readers of installed() and tasks() can then look again instead of asking
  // every few seconds.
  void on_change(std::function<void()> fn);

 private:
  void run_download(const ModelSpec& spec, std::shared_ptr<Worker> worker);
  // `made`: the folders start_migration made for the destination, deepest first (taken back if the move fails).
  void run_migration(std::filesystem::path destination, std::vector<std::string> names,
                     std::vector<std::filesystem::path> made);
  // Applies fn to the model's task when it still belongs to `worker` (a cancelled task is gone).
  bool update_task(const std::string& name, const Worker* worker, const std::function<void(DownloadTask&)>& fn);
  void spawn_locked(std::shared_ptr<Worker> worker, std::function<void()> body);
  void notify_gone(const std::string& name);
  void notify_changed();

  mutable std::mutex mu_;
  std::shared_ptr<ModelsFolder> folder_;
  std::map<std::string, DownloadTask> tasks_;
  std::map<std::string, std::unique_ptr<ProgressChannel>> channels_;
  std::vector<std::pair<std::shared_ptr<Worker>, std::thread>> threads_;
  std::shared_ptr<Worker> migration_worker_;
  std::filesystem::path journal_;
  std::atomic<bool> migrating_{false};
  std::atomic<bool> closing_{false};
  ProgressChannel migration_progress_;
  std::vector<std::function<void(const std::string&)>> gone_hooks_;
  std::vector<std::function<void()>> change_hooks_;
};

// Milliseconds to sleep after each copied chunk; QUILLMAR_MODEL_COPY_DELAY_MS lets tests slow copies down so
// that progress and cancel can be watched. 0 by default.
int model_copy_delay_ms();

}  // namespace qm
