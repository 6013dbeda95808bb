// The model catalogue and the models folder: which models exist, which are installed, downloads (installing a
// model's files from the data this machine carries, with progress and cancel), deletion, and moving the whole
// folder elsewhere.
//
// What each model installs: the transcription models ("whisper-…") the English pocketsphinx model, the voice
// models the espeak-ng voice data, the refinement models ("qwen3-…") the English word list that the
// deterministic refiner uses to tell ordinary words from technical terms.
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

#include "models_folder.h"
#include "progress_hub.h"

namespace qm {

enum class ModelKind { Voice, Transcription, Refinement };

struct ModelSpec {
  std::string name;          // "whisper-turbo"
  std::string display_name;  // "Whisper Turbo"
  ModelKind kind;
};

const std::vector<ModelSpec>& model_catalog();
const ModelSpec* find_model(std::string_view name);
// Catalogue names for the capture settings' short values: "turbo" → "whisper-turbo", "0.6B" → "qwen3-0.6b".
std::string transcription_model_name(const std::string& stt_setting);
std::string refinement_model_name(const std::string& llm_setting);

// One file a model installs: where it comes from, where it goes (relative to the model's folder), its size.
struct ModelFile {
  std::filesystem::path source;
  std::filesystem::path target;
  std::uintmax_t size = 0;
};
// Throws ModelStoreError when the machine lacks the data.
std::vector<ModelFile> model_files(const ModelSpec& spec);
std::uintmax_t model_source_size(const ModelSpec& spec);  // 0 when the data is missing

// The espeak-ng data folder of this machine (QUILLMAR_ESPEAK_DATA_DIR when set).
std::filesystem::path system_voice_data_dir();

struct ModelStoreError : std::runtime_error {
  int status;
  ModelStoreError(int s, const std::string& m) : std::runtime_error(m), status(s) {}
};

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
  bool migrating() const;
  ProgressChannel& migration_progress() { return migration_progress_; }

  // Called with a model name when its files go away (deleted or moved), so engines holding it can let go.
  void on_model_gone(std::function<void(const std::string&)> fn);

 private:
  void run_download(const ModelSpec& spec, std::shared_ptr<Worker> worker);
  void run_migration(std::filesystem::path destination, std::vector<std::string> names);
  // Applies fn to the model's task when it still belongs to `worker` (a cancelled task is gone).
  bool update_task(const std::string& name, const Worker* worker, const std::function<void(DownloadTask&)>& fn);
  void spawn_locked(std::shared_ptr<Worker> worker, std::function<void()> body);
  void notify_gone(const std::string& name);

  mutable std::mutex mu_;
  std::shared_ptr<ModelsFolder> folder_;
  std::map<std::string, DownloadTask> tasks_;
  std::map<std::string, std::unique_ptr<ProgressChannel>> channels_;
  std::vector<std::pair<std::shared_ptr<Worker>, std::thread>> threads_;
  std::shared_ptr<Worker> migration_worker_;
  std::atomic<bool> migrating_{false};
  std::atomic<bool> closing_{false};
  ProgressChannel migration_progress_;
  std::vector<std::function<void(const std::string&)>> gone_hooks_;
};

// Milliseconds to sleep after each copied chunk; QUILLMAR_MODEL_COPY_DELAY_MS lets tests slow copies down so
// that progress and cancel can be watched. 0 by default.
int model_copy_delay_ms();

}  // namespace qm
