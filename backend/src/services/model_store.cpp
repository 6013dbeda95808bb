/*
 * Gives the file helpers that copying models relies on and runs model downloads on background
 * threads. start_download records a task and a progress channel under mu_ and then spawns a
 * Worker. The worker copies each file from model_files into a staging folder inside the models
 * folder, publishing progress for every chunk, and renames the staging folder to the model's name
 * only when the copy is whole. cancel_download and clear_tasks raise a worker's cancel flag and
 * wait until it has cleaned up. Folders starting with kStagingPrefix are never installed models:
 * remove() renames a model into one before deleting it, and the constructor sweeps away any that
 * were left behind.
 */
#include "model_store.h"

#include "model_store_io.h"

#include "disk_space.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace qm {

namespace fs = std::filesystem;

namespace {

// One read and write per chunk, so on_chunk reports at most 1 MiB per call.
constexpr size_t kChunk = 1 << 20;

// Fixed-width UTC text, so comparing it as strings orders times correctly, which tasks() relies on
// when it sorts.
std::string utc_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

namespace model_io {

// Sixteen hex digits from a 64-bit generator seeded once per thread, so concurrent workers get
// distinct staging names; the buffer has 17 bytes to hold the terminator.
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// Fails with file_exists instead of replacing an existing `to`. Errors other than a missing flag,
// such as cross_device_link, are returned in ec for the caller to choose what to do.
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

// A 409 conflict. Being noreturn lets callers use it as one branch of an if without a following
// return.
[[noreturn]] void destination_taken(const fs::path& to) {
  throw ModelStoreError(409, "The destination already holds " + to.string() +
                                 "; move or remove it first, or choose another folder");
}

// A missing root gives 0, and the first error ends the walk, returning the sum up to that point;
// only regular files are counted.
std::uintmax_t tree_size(const fs::path& root) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

// Returns false when cancel is seen before a chunk or after the last one, and throws system_error
// on I/O failure. Either way a partial file may remain at `to`, and callers remove their staging
// folder.
bool copy_with_progress(const fs::path& from, const fs::path& to, const std::atomic<bool>& cancel,
                        const std::function<void(size_t)>& on_chunk) {
  // Each failure keeps its errno, so that a full disk is told as one (disk_space.h), not guessed at.
  auto failed = [](const char* what, const fs::path& file) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + file.string());
  };
  // Closes the descriptor on every exit path, including the throws from `failed`.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  };
  Descriptor in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) failed("cannot read", from);
  fs::create_directories(to.parent_path());
  // O_TRUNC overwrites any file already at `to`; the 0644 mode is still subject to the umask.
  Descriptor out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (out.fd < 0) failed("cannot write", to);
  std::vector<char> buf(kChunk);
  int delay = model_copy_delay_ms();
  for (;;) {
    if (cancel) return false;
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    // An interrupted read or write is retried instead of being treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed("cannot read", from);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write returning 0 sets no errno, so ENOSPC is set to make the failure read as a full
      // disk.
      if (w == 0) errno = ENOSPC;
      if (w <= 0) failed("cannot write", to);
      done += w;
    }
    on_chunk(static_cast<size_t>(n));
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  // Closed here and checked, because a delayed write error can be reported by close. Setting fd to
  // -1 keeps the destructor from closing it a second time.
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) failed("cannot write", to);
  // A cancel raised during the last chunk still reports the copy as unfinished.
  return !cancel;
}

// Flushes every file and folder under root, then root itself, so the data is on disk before the
// caller renames the tree into place. errno is saved before close can overwrite it.
void sync_tree(const fs::path& root) {
  auto sync = [](const fs::path& p, int flags) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC);
    bool ok = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::system_error(error, std::generic_category(), "cannot flush " + p.string() + " to the disk");
  };
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    sync(it->path(), it->is_directory(ec) ? O_RDONLY | O_DIRECTORY : O_RDONLY);
  // A failed walk throws instead of leaving part of the tree unflushed.
  if (ec) throw ModelStoreError(500, "Cannot read " + root.string() + ": " + ec.message());
  sync(root, O_RDONLY | O_DIRECTORY);
}

// Only the top-level entries of root are checked for the prefix, which also catches remove()'s
// "-deleted-" folders. Paths are collected first so that deleting does not disturb the iterator;
// removal errors are ignored.
void remove_stagings(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(kStagingPrefix, 0) == 0) doomed.push_back(it->path());
  for (const auto& d : doomed) fs::remove_all(d, ec);
}

}  // namespace model_io

using namespace model_io;

// A non-numeric value makes atoi give 0; the result is clamped, so "-5" gives 0 and "20000" gives
// 10000.
int model_copy_delay_ms() {
  const char* env = std::getenv("QUILLMAR_MODEL_COPY_DELAY_MS");
  if (!env || !*env) return 0;
  return std::clamp(std::atoi(env), 0, 10000);
}

// ---- worker ----------------------------------------------------------------------------------------------

void Worker::finish() {
  {
    // done_ is set under the lock before notifying, so a waiter cannot check and then miss the
    // wake-up.
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

void Worker::wait_done() {
  std::unique_lock lock(mu_);
  // The predicate covers both spurious wake-ups and a worker that finished before the wait began.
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
  remove_stagings(folder_->get());
}

// closing_ is set first so the migration loop stops. The threads are moved out under the lock and
// joined without it, because worker bodies take mu_ through update_task and notify_changed.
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

// folder_ is shared, so dir() follows the new folder as soon as a migration sets it.
fs::path ModelStore::dir() const { return folder_->get(); }

fs::path ModelStore::model_dir(const std::string& name) const { return dir() / name; }

// Staging folders carry the prefix in their names, so a download in progress never counts as
// installed.
bool ModelStore::installed(const std::string& name) const {
  std::error_code ec;
  return fs::is_directory(model_dir(name), ec);
}

std::uintmax_t ModelStore::installed_size(const std::string& name) const { return tree_size(model_dir(name)); }

// The caller must hold mu_. done() turns true only after the body has returned, so joining such a
// thread does not block for long.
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
  // The worker is captured by value, so it outlives a task that a cancel erases.
  threads_.emplace_back(worker, std::thread([worker, body = std::move(body)] {
                          body();
                          worker->finish();
                        }));
}

ModelStore::Start ModelStore::start_download(const ModelSpec& spec) {
  std::lock_guard lock(mu_);
  if (migrating_) throw ModelStoreError(409, "The models folder is being moved; try again when it is done");
  auto it = tasks_.find(spec.name);
  // A task left with status "error" is not running and gets replaced below.
  if (it != tasks_.end() && it->second.status == "downloading") return Start::AlreadyRunning;
  std::error_code ec;
  if (fs::is_directory(folder_->get() / spec.name, ec)) return Start::AlreadyInstalled;
  DownloadTask task;
  task.model_name = spec.name;
  task.started_at = utc_now();
  task.worker = std::make_shared<Worker>();
  // A missing source gives 0 here, and run_download then fails in model_files.
  task.total = static_cast<long long>(model_source_size(spec));
  auto worker = task.worker;
  tasks_[spec.name] = task;
  // Channels are created once per name and never removed, and the unique_ptr keeps each one at a
  // fixed address, so references from progress() stay valid.
  auto& ch = channels_[spec.name];
  if (!ch) ch = std::make_unique<ProgressChannel>();
  ch->publish({0, task.total, 0, "downloading", std::nullopt, std::nullopt});
  spawn_locked(worker, [this, spec, worker] { run_download(spec, worker); });
  return Start::Started;
}

// Comparing worker pointers stops a cancelled worker from writing into a newer task for the same
// model; the result is false then.
bool ModelStore::update_task(const std::string& name, const Worker* worker,
                             const std::function<void(DownloadTask&)>& fn) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(name);
  if (it == tasks_.end() || it->second.worker.get() != worker) return false;
  fn(it->second);
  return true;
}

void ModelStore::run_download(const ModelSpec& spec, std::shared_ptr<Worker> worker) {
  // Told when the download has begun and again whichever way it ends.
  notify_changed();
  // The destructor notifies on every way out: success, cancel or exception.
  struct Ended {
    ModelStore& store;
    ~Ended() { store.notify_changed(); }
  } ended{*this};
  ProgressChannel& channel = progress(spec.name);
  fs::path root = dir();
  // The staging folder sits in the same folder as the final one, so the last rename stays on one
  // file system.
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
      // The cancelling call has already erased the task, so only the channel is told.
      if (!finished) {
        cleanup();
        channel.publish({current, total, percent_of(current, total), "error", std::nullopt, "Download cancelled"});
        return;
      }
    }
    fs::path final_dir = root / spec.name;
    // Anything already at the model's name is cleared so the rename can succeed; a failing rename
    // throws into the catch below.
    fs::remove_all(final_dir, ec);
    fs::rename(staging, final_dir);
    {
      std::lock_guard lock(mu_);
      auto it = tasks_.find(spec.name);
      // Erased only if the task still belongs to this worker; from then on, installed() reports
      // the model through its folder.
      if (it != tasks_.end() && it->second.worker == worker) tasks_.erase(it);
    }
    channel.publish({total, total, 100, "complete", std::nullopt, std::nullopt});
  } catch (const std::exception& e) {
    cleanup();
    std::string msg = failure_text(e);
    // The canceller already erased the task, so no error status is stored.
    if (worker->cancel) {
      channel.publish({0, 0, 0, "error", std::nullopt, "Download cancelled"});
      return;
    }
    // The failed task stays listed with status "error", so downloading() is false and a new start
    // can replace it.
    update_task(spec.name, worker.get(), [&](DownloadTask& t) {
      t.status = "error";
      t.error = msg;
    });
    channel.publish({0, 0, 0, "error", std::nullopt, msg});
  }
}

// Returns false when no task exists. The task is erased before waiting, and the wait happens
// without mu_, because the worker needs mu_ to finish.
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

// Every worker is flagged before any wait, so they all wind down at the same time.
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

void ModelStore::on_change(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  change_hooks_.push_back(std::move(fn));
}

// Hooks are copied under the lock and run outside it, so a hook can call back into the store
// without deadlocking.
void ModelStore::notify_changed() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    hooks = change_hooks_;
  }
  for (auto& h : hooks) h();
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
  // Listeners hear about the removal before the folder disappears.
  notify_gone(name);
  // Rename first so a failure half-way never leaves a folder that looks installed.
  fs::path target = model_dir(name);
  // The prefixed name means that, if the delete is cut short, the next construction's sweep
  // removes the rest.
  fs::path doomed = dir() / (kStagingPrefix + name + "-deleted-" + random_suffix());
  std::error_code ec;
  fs::rename(target, doomed, ec);
  if (ec) throw ModelStoreError(500, "Cannot delete " + target.string() + ": " + ec.message());
  // Sent after the rename, since the model stops counting as installed at that point even if
  // remove_all does not finish.
  notify_changed();
  fs::remove_all(doomed, ec);
}

bool ModelStore::migrating() const { return migrating_; }

}  // namespace qm
