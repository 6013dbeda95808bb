#include "model_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <stdio.h>

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr const char* kStagingPrefix = ".staging-";

std::string utc_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// Renames without ever replacing what is at `to` (a plain rename would replace an empty folder there).
void rename_no_replace(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) {
    ec = std::error_code(err, std::generic_category());
    return;
  }
  // A file system without the flag: check, then rename.
  if (fs::exists(fs::symlink_status(to, ec))) {
    ec = std::make_error_code(std::errc::file_exists);
    return;
  }
  fs::rename(from, to, ec);
}

[[noreturn]] void destination_taken(const fs::path& to) {
  throw ModelStoreError(409, "The destination already holds " + to.string() +
                                 "; move or remove it first, or choose another folder");
}

// Removes the files of a model folder that were copied elsewhere, then the folders they leave empty: whatever else
// has appeared in it meanwhile stays.
void remove_copied(const fs::path& root, const std::vector<ModelFile>& files) {
  std::error_code ec;
  std::vector<fs::path> dirs{root};
  for (const auto& f : files) {
    fs::remove(f.source, ec);
    for (fs::path d = f.source.parent_path(); d != root && d.has_relative_path(); d = d.parent_path()) dirs.push_back(d);
  }
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const auto& d : dirs) fs::remove(d, ec);  // only ever removes an empty folder
}

std::uintmax_t tree_size(const fs::path& root) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

// Copies one file in chunks, reporting each chunk; false when cancelled. Throws on I/O failure.
bool copy_with_progress(const fs::path& from, const fs::path& to, const std::atomic<bool>& cancel,
                        const std::function<void(size_t)>& on_chunk) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw ModelStoreError(500, "Cannot read " + from.string());
  fs::create_directories(to.parent_path());
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) throw ModelStoreError(500, "Cannot write " + to.string());
  std::vector<char> buf(kChunk);
  int delay = model_copy_delay_ms();
  while (in) {
    if (cancel) return false;
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    out.write(buf.data(), n);
    if (!out) throw ModelStoreError(500, "Writing " + to.string() + " failed (disk full?)");
    on_chunk(static_cast<size_t>(n));
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  if (in.bad()) throw ModelStoreError(500, "Reading " + from.string() + " failed");
  out.close();
  if (!out) throw ModelStoreError(500, "Writing " + to.string() + " failed");
  return !cancel;
}

}  // namespace

int model_copy_delay_ms() {
  const char* env = std::getenv("QUILLMAR_MODEL_COPY_DELAY_MS");
  if (!env || !*env) return 0;
  return std::clamp(std::atoi(env), 0, 10000);
}

// ---- worker ----------------------------------------------------------------------------------------------

void Worker::finish() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

void Worker::wait_done() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

bool Worker::done() {
  std::lock_guard lock(mu_);
  return done_;
}

// ---- store -----------------------------------------------------------------------------------------------

ModelStore::ModelStore(fs::path models_dir) : ModelStore(std::make_shared<ModelsFolder>(std::move(models_dir))) {}

ModelStore::ModelStore(std::shared_ptr<ModelsFolder> folder) : folder_(std::move(folder)) {
  // Staging folders left by a crash are never a usable model.
  std::error_code ec;
  fs::path root = folder_->get();
  if (fs::is_directory(root, ec)) {
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      if (entry.path().filename().string().rfind(kStagingPrefix, 0) == 0) fs::remove_all(entry.path(), ec);
    }
  }
}

ModelStore::~ModelStore() {
  closing_ = true;
  std::vector<std::pair<std::shared_ptr<Worker>, std::thread>> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& [w, t] : threads) w->cancel = true;
  for (auto& [w, t] : threads)
    if (t.joinable()) t.join();
}

fs::path ModelStore::dir() const { return folder_->get(); }

fs::path ModelStore::model_dir(const std::string& name) const { return dir() / name; }

bool ModelStore::installed(const std::string& name) const {
  std::error_code ec;
  return fs::is_directory(model_dir(name), ec);
}

std::uintmax_t ModelStore::installed_size(const std::string& name) const { return tree_size(model_dir(name)); }

void ModelStore::spawn_locked(std::shared_ptr<Worker> worker, std::function<void()> body) {
  // Finished threads are joined here so the list does not grow without bound.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->first->done()) {
      if (it->second.joinable()) it->second.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  threads_.emplace_back(worker, std::thread([worker, body = std::move(body)] {
                          body();
                          worker->finish();
                        }));
}

ModelStore::Start ModelStore::start_download(const ModelSpec& spec) {
  std::lock_guard lock(mu_);
  if (migrating_) throw ModelStoreError(409, "The models folder is being moved; try again when it is done");
  auto it = tasks_.find(spec.name);
  if (it != tasks_.end() && it->second.status == "downloading") return Start::AlreadyRunning;
  std::error_code ec;
  if (fs::is_directory(folder_->get() / spec.name, ec)) return Start::AlreadyInstalled;
  DownloadTask task;
  task.model_name = spec.name;
  task.started_at = utc_now();
  task.worker = std::make_shared<Worker>();
  task.total = static_cast<long long>(model_source_size(spec));
  auto worker = task.worker;
  tasks_[spec.name] = task;
  auto& ch = channels_[spec.name];
  if (!ch) ch = std::make_unique<ProgressChannel>();
  ch->publish({0, task.total, 0, "downloading", std::nullopt, std::nullopt});
  spawn_locked(worker, [this, spec, worker] { run_download(spec, worker); });
  return Start::Started;
}

bool ModelStore::update_task(const std::string& name, const Worker* worker,
                             const std::function<void(DownloadTask&)>& fn) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(name);
  if (it == tasks_.end() || it->second.worker.get() != worker) return false;
  fn(it->second);
  return true;
}

void ModelStore::run_download(const ModelSpec& spec, std::shared_ptr<Worker> worker) {
  ProgressChannel& channel = progress(spec.name);
  fs::path root = dir();
  fs::path staging = root / (kStagingPrefix + spec.name + "-" + random_suffix());
  std::error_code ec;
  auto cleanup = [&] { fs::remove_all(staging, ec); };
  try {
    std::vector<ModelFile> files = model_files(spec);
    long long total = 0;
    for (const auto& f : files) total += static_cast<long long>(f.size);
    long long current = 0;
    fs::create_directories(staging);
    for (const auto& f : files) {
      std::string fname = f.target.filename().string();
      bool finished = copy_with_progress(f.source, staging / f.target, worker->cancel, [&](size_t n) {
        current += static_cast<long long>(n);
        update_task(spec.name, worker.get(), [&](DownloadTask& t) {
          t.current = current;
          t.total = total;
          t.filename = fname;
        });
        channel.publish({current, total, percent_of(current, total), "downloading", fname, std::nullopt});
      });
      if (!finished) {
        cleanup();
        channel.publish({current, total, percent_of(current, total), "error", std::nullopt, "Download cancelled"});
        return;
      }
    }
    fs::path final_dir = root / spec.name;
    fs::remove_all(final_dir, ec);
    fs::rename(staging, final_dir);
    {
      std::lock_guard lock(mu_);
      auto it = tasks_.find(spec.name);
      if (it != tasks_.end() && it->second.worker == worker) tasks_.erase(it);
    }
    channel.publish({total, total, 100, "complete", std::nullopt, std::nullopt});
  } catch (const std::exception& e) {
    cleanup();
    std::string msg = e.what();
    if (worker->cancel) {
      channel.publish({0, 0, 0, "error", std::nullopt, "Download cancelled"});
      return;
    }
    update_task(spec.name, worker.get(), [&](DownloadTask& t) {
      t.status = "error";
      t.error = msg;
    });
    channel.publish({0, 0, 0, "error", std::nullopt, msg});
  }
}

bool ModelStore::cancel_download(const std::string& name) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(name);
    if (it == tasks_.end()) return false;
    worker = it->second.worker;
    tasks_.erase(it);
  }
  if (worker) {
    worker->cancel = true;
    // The answer to a cancel promises that no partial files remain, so wait for the worker's clean-up.
    worker->wait_done();
  }
  return true;
}

void ModelStore::clear_tasks() {
  std::vector<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, t] : tasks_)
      if (t.worker) workers.push_back(t.worker);
    tasks_.clear();
  }
  for (auto& w : workers) w->cancel = true;
  for (auto& w : workers) w->wait_done();
}

bool ModelStore::downloading(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(name);
  return it != tasks_.end() && it->second.status == "downloading";
}

std::vector<DownloadTask> ModelStore::tasks() const {
  std::lock_guard lock(mu_);
  std::vector<DownloadTask> out;
  for (const auto& [name, t] : tasks_) out.push_back(t);
  std::sort(out.begin(), out.end(), [](const DownloadTask& a, const DownloadTask& b) { return a.started_at < b.started_at; });
  return out;
}

ProgressChannel& ModelStore::progress(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& ch = channels_[name];
  if (!ch) ch = std::make_unique<ProgressChannel>();
  return *ch;
}

void ModelStore::on_model_gone(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  gone_hooks_.push_back(std::move(fn));
}

void ModelStore::notify_gone(const std::string& name) {
  std::vector<std::function<void(const std::string&)>> hooks;
  {
    std::lock_guard lock(mu_);
    hooks = gone_hooks_;
  }
  for (auto& h : hooks) h(name);
}

void ModelStore::remove(const std::string& name) {
  if (downloading(name)) throw ModelStoreError(409, "Model " + name + " is downloading; cancel the download first");
  if (migrating_) throw ModelStoreError(409, "The models folder is being moved; try again when it is done");
  if (!installed(name)) throw ModelStoreError(404, "Model " + name + " is not downloaded");
  notify_gone(name);
  // Rename first so a failure half-way never leaves a folder that looks installed.
  fs::path target = model_dir(name);
  fs::path doomed = dir() / (kStagingPrefix + name + "-deleted-" + random_suffix());
  std::error_code ec;
  fs::rename(target, doomed, ec);
  if (ec) throw ModelStoreError(500, "Cannot delete " + target.string() + ": " + ec.message());
  fs::remove_all(doomed, ec);
}

bool ModelStore::migrating() const { return migrating_; }

int ModelStore::start_migration(const fs::path& destination) {
  if (destination.empty() || !destination.is_absolute())
    throw ModelStoreError(422, "destination must be an absolute folder path");
  std::lock_guard lock(mu_);
  if (migrating_) throw ModelStoreError(409, "A move of the models folder is already running");
  for (const auto& [n, t] : tasks_)
    if (t.status == "downloading") throw ModelStoreError(409, "Wait for the running downloads to finish before moving the models");
  std::error_code ec;
  fs::path current = folder_->get();
  fs::path src = fs::weakly_canonical(current, ec);
  fs::path dst = fs::weakly_canonical(destination, ec);
  if (src == dst) throw ModelStoreError(400, "The models are already in " + destination.string());
  auto [mismatch, _] = std::mismatch(src.begin(), src.end(), dst.begin(), dst.end());
  if (mismatch == src.end()) throw ModelStoreError(400, "The destination lies inside the current models folder");
  if (fs::exists(destination, ec) && !fs::is_directory(destination, ec))
    throw ModelStoreError(400, "The destination is not a folder: " + destination.string());
  std::vector<std::string> names;
  for (const auto& m : model_catalog())
    if (fs::is_directory(current / m.name, ec)) names.push_back(m.name);
  if (names.empty()) return 0;
  // What is already there belongs to the user (or to another program): the move never replaces or deletes it.
  for (const auto& name : names)
    if (fs::exists(fs::symlink_status(destination / name, ec))) destination_taken(destination / name);
  fs::create_directories(destination, ec);
  if (ec) throw ModelStoreError(400, "Cannot create " + destination.string() + ": " + ec.message());
  migrating_ = true;
  migration_worker_ = std::make_shared<Worker>();
  migration_progress_.publish({0, 0, 0, "downloading", std::nullopt, std::nullopt});
  spawn_locked(migration_worker_, [this, destination, names] { run_migration(destination, names); });
  return static_cast<int>(names.size());
}

void ModelStore::run_migration(fs::path destination, std::vector<std::string> names) {
  fs::path src_root = dir();
  long long total = 0, current = 0;
  for (const auto& n : names) total += static_cast<long long>(tree_size(src_root / n));
  std::error_code ec;
  std::vector<std::string> moved;
  std::vector<fs::path> stagings;
  try {
    for (const auto& name : names) {
      notify_gone(name);
      fs::path from = src_root / name;
      fs::path to = destination / name;
      long long size = static_cast<long long>(tree_size(from));
      // Something may have appeared there since the move was accepted: neither the rename nor the copy's switch
      // ever replaces it.
      rename_no_replace(from, to, ec);
      if (ec == std::errc::file_exists || ec == std::errc::directory_not_empty) destination_taken(to);
      if (!ec) {
        moved.push_back(name);
        current += size;
        migration_progress_.publish({current, total, percent_of(current, total), "downloading", name, std::nullopt});
        continue;
      }
      // Another file system: copy into a staging folder there, switch it in, then drop the original.
      fs::path staging = destination / (kStagingPrefix + name + "-" + random_suffix());
      stagings.push_back(staging);
      std::atomic<bool> never{false};
      std::vector<ModelFile> files;
      add_tree(from, "", files);
      for (const auto& f : files) {
        if (closing_) throw ModelStoreError(500, "The server stopped during the move");
        std::string fname = f.target.filename().string();
        copy_with_progress(f.source, staging / f.target, never, [&](size_t n) {
          current += static_cast<long long>(n);
          migration_progress_.publish({current, total, percent_of(current, total), "downloading", fname, std::nullopt});
        });
      }
      rename_no_replace(staging, to, ec);
      if (ec == std::errc::file_exists || ec == std::errc::directory_not_empty) destination_taken(to);
      if (ec) throw fs::filesystem_error("cannot move into place", staging, to, ec);
      stagings.pop_back();
      moved.push_back(name);
      remove_copied(from, files);
    }
    {
      std::lock_guard lock(mu_);
      folder_->set(destination);
    }
    migrating_ = false;
    migration_progress_.publish({total, total, 100, "complete", std::nullopt, std::nullopt});
  } catch (const std::exception& e) {
    // The server keeps its old folder, so put back what was already moved; what cannot go back is named.
    for (const auto& staging : stagings) fs::remove_all(staging, ec);
    std::string stranded;
    for (const auto& name : moved) {
      std::error_code back;
      fs::rename(destination / name, src_root / name, back);
      if (back) stranded += (stranded.empty() ? "" : ", ") + name;
    }
    std::string msg = std::string("Moving the models failed: ") + e.what();
    if (!stranded.empty()) msg += " (already moved to " + destination.string() + ": " + stranded + ")";
    migrating_ = false;
    migration_progress_.publish({current, total, percent_of(current, total), "error", std::nullopt, msg});
  }
}

}  // namespace qm
