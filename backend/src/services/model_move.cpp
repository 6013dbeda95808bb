// Moving the models folder, so that no stop of the server at any point (a kill, a quit) strands a model.
//
// Before anything is made in the destination, a journal names the move (where from, where to, which models). A
// model on the same file system is renamed; one on another file system is copied into a staging folder there,
// flushed to the disk and switched in, while its original stays. The originals of copies are deleted only once the
// server runs on the new folder: the app stores a new folder only after the move reports it complete, so a server
// started on any other folder puts every model back where it was. At start the journal is settled one way or the
// other, and the staging folders a killed move left in either folder are removed, as are the folders the move made
// for its destination when it goes back.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "disk_space.h"
#include "file_io.h"
#include "model_store.h"
#include "model_store_io.h"

namespace qm {

namespace fs = std::filesystem;
using namespace model_io;

namespace {

struct MoveJournal {
  fs::path from, to;
  std::vector<std::string> models;
  std::string state = "moving";  // "moving", then "moved" once every model is in the destination
  // The destination and those of its parents that did not exist before the move made them, deepest first.
  std::vector<fs::path> made = {};
};

void sync_folder(const fs::path& dir) {
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Written whole and flushed before the move goes on: a stop right after finds it as it was written.
void write_journal(const fs::path& file, const MoveJournal& j) {
  nlohmann::json made = nlohmann::json::array();
  for (const auto& d : j.made) made.push_back(d.string());
  nlohmann::json doc = {{"from", j.from.string()}, {"to", j.to.string()}, {"models", j.models}, {"state", j.state},
                        {"made", made}};
  // Its errno kept: a full disk is told as one (disk_space.h).
  write_file_atomic(file, doc.dump(2));
}

std::optional<MoveJournal> read_journal(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object() || !doc["from"].is_string() || !doc["to"].is_string() || !doc["models"].is_array())
    return std::nullopt;
  MoveJournal j{doc["from"].get<std::string>(), doc["to"].get<std::string>(), {}, doc.value("state", "moving")};
  for (const auto& m : doc["models"])
    // Only a plain folder name: a journal never leads outside the two folders.
    if (m.is_string() && !m.get<std::string>().empty() && fs::path(m.get<std::string>()).filename() == m.get<std::string>() &&
        m != "." && m != "..")
      j.models.push_back(m);
  // Only the destination and its parents: going back removes them, and only when empty.
  if (doc["made"].is_array())
    for (const auto& d : doc["made"]) {
      if (!d.is_string()) continue;
      fs::path made = fs::path(d.get<std::string>()).lexically_normal();
      fs::path to = j.to.lexically_normal();
      auto [end, _] = std::mismatch(made.begin(), made.end(), to.begin(), to.end());
      if (made.is_absolute() && end == made.end()) j.made.push_back(made);
    }
  return j;
}

void drop_journal(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (file.has_parent_path()) sync_folder(file.parent_path());
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Deletes the files of `copied` that `copy` holds too, then the folders that leaves empty: whatever else is in it
// (put there by someone else meanwhile) stays.
void remove_copied(const fs::path& copied, const fs::path& copy) {
  std::error_code ec;
  std::vector<fs::path> dirs{copied};
  for (auto it = fs::recursive_directory_iterator(copied, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code e;
    if (it->is_directory(e)) dirs.push_back(it->path());
    else if (present(copy / it->path().lexically_relative(copied))) fs::remove(it->path(), e);
  }
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  for (const auto& d : dirs) fs::remove(d, ec);  // only ever removes an empty folder
}

// Puts a model folder from `from` at `to`: renamed, or, on another file system only, copied into a staging folder
// beside `to`, flushed and switched in. The original of a copy stays. Throws on failure.
void place_model(const fs::path& from, const fs::path& to, const std::atomic<bool>& stop,
                 const std::function<void(size_t, const std::string&)>& on_chunk) {
  std::error_code ec;
  rename_no_replace(from, to, ec);
  if (ec == std::errc::file_exists || ec == std::errc::directory_not_empty) destination_taken(to);
  if (!ec) {
    sync_folder(to.parent_path());
    sync_folder(from.parent_path());
    return;
  }
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move the model", from, to, ec);
  fs::path staging = to.parent_path() / (kStagingPrefix + to.filename().string() + "-" + random_suffix());
  try {
    std::vector<ModelFile> files;
    add_tree(from, "", files);
    fs::create_directories(staging);
    for (const auto& f : files) {
      std::string name = f.target.filename().string();
      if (!copy_with_progress(f.source, staging / f.target, stop, [&](size_t n) { on_chunk(n, name); }))
        throw ModelStoreError(500, "The server stopped during the move");
    }
    sync_tree(staging);
    rename_no_replace(staging, to, ec);
    if (ec == std::errc::file_exists || ec == std::errc::directory_not_empty) destination_taken(to);
    if (ec) throw fs::filesystem_error("cannot switch the copy into place", staging, to, ec);
    sync_folder(to.parent_path());
  } catch (...) {
    fs::remove_all(staging, ec);
    throw;
  }
}

// The destination and the parents of it that do not exist yet, deepest first: what the move makes there.
std::vector<fs::path> folders_to_make(const fs::path& destination) {
  fs::path d = destination.lexically_normal();
  if (!d.has_filename()) d = d.parent_path();  // a trailing separator
  std::vector<fs::path> made;
  for (; d.has_relative_path() && !present(d); d = d.parent_path()) made.push_back(d);
  return made;
}

// Back to where the move started: a renamed model is renamed back (copied back when even that crosses file
// systems), the copy of a model whose original stayed is deleted, and the folders the move made go when nothing
// else was put in them. Answers the models that could not go back.
std::vector<std::string> roll_back(const MoveJournal& j) {
  std::vector<std::string> stranded;
  remove_stagings(j.to);
  remove_stagings(j.from);
  std::atomic<bool> never{false};
  for (const auto& name : j.models) {
    fs::path original = j.from / name, moved = j.to / name;
    if (!present(moved)) continue;
    std::error_code ec;
    try {
      // The move refused destinations that held a folder of the model's name, so what is there is the move's.
      if (present(original)) {
        fs::remove_all(moved, ec);
      } else {
        fs::create_directories(j.from, ec);
        place_model(moved, original, never, [](size_t, const std::string&) {});
        if (present(moved)) fs::remove_all(moved, ec);
      }
    } catch (const std::exception& e) {
      std::cerr << "ERROR:    cannot put model " << name << " back into " << j.from << ": " << e.what() << std::endl;
      stranded.push_back(name);
    }
  }
  for (const auto& d : j.made) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(d, ec))) fs::remove(d, ec);  // only ever removes an empty folder
  }
  return stranded;
}

// The server runs on the destination: the move is done. What a move stopped half-way did not bring over is
// brought now; the originals of copies go.
void complete(const MoveJournal& j) {
  remove_stagings(j.to);
  remove_stagings(j.from);
  std::atomic<bool> never{false};
  for (const auto& name : j.models) {
    fs::path original = j.from / name, moved = j.to / name;
    if (present(moved)) {
      if (present(original)) remove_copied(original, moved);
    } else if (j.state != "moved" && present(original)) {
      // A model deleted after a completed move is not brought back.
      try {
        place_model(original, moved, never, [](size_t, const std::string&) {});
        remove_copied(original, moved);
      } catch (const std::exception& e) {
        std::cerr << "ERROR:    cannot finish moving model " << name << " into " << j.to << ": " << e.what() << std::endl;
      }
    }
  }
}

// A journal left behind is settled for the folder the server runs on; false when the journal must stay.
bool settle(const fs::path& journal_file, const fs::path& folder) {
  auto j = read_journal(journal_file);
  if (!j) return true;
  if (same_folder(folder, j->to)) {
    complete(*j);
    std::cout << "INFO:     Finished moving the models into " << j->to.string() << std::endl;
    return true;
  }
  auto stranded = roll_back(*j);
  std::cout << "INFO:     Put the models of an unfinished move back into " << j->from.string() << std::endl;
  return stranded.empty();
}

}  // namespace

void ModelStore::keep_move_journal(const fs::path& file) {
  std::lock_guard lock(mu_);
  journal_ = file;
  if (settle(journal_, folder_->get())) drop_journal(journal_);
}

int ModelStore::start_migration(const fs::path& destination) {
  if (destination.empty() || !destination.is_absolute())
    throw ModelStoreError(422, "destination must be an absolute folder path");
  std::lock_guard lock(mu_);
  if (migrating_) throw ModelStoreError(409, "A move of the models folder is already running");
  for (const auto& [n, t] : tasks_)
    if (t.status == "downloading") throw ModelStoreError(409, "Wait for the running downloads to finish before moving the models");
  std::error_code ec;
  fs::path current = folder_->get();
  // A finished move this server has not restarted since is settled first: its originals go.
  if (!journal_.empty() && settle(journal_, current)) drop_journal(journal_);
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
    if (present(destination / name)) destination_taken(destination / name);
  // Recorded before anything is made in the destination, so that a stop at any point finds what to take back.
  MoveJournal j{current, destination, names, "moving", folders_to_make(destination)};
  if (!journal_.empty()) write_journal(journal_, j);
  fs::create_directories(destination, ec);
  if (ec) {
    roll_back(j);
    if (!journal_.empty()) drop_journal(journal_);
    throw ModelStoreError(400, "Cannot create " + destination.string() + ": " + ec.message());
  }
  migrating_ = true;
  migration_worker_ = std::make_shared<Worker>();
  migration_progress_.publish({0, 0, 0, "downloading", std::nullopt, std::nullopt});
  spawn_locked(migration_worker_, [this, j] { run_migration(j.to, j.models, j.made); });
  return static_cast<int>(names.size());
}

void ModelStore::run_migration(fs::path destination, std::vector<std::string> names, std::vector<fs::path> made) {
  MoveJournal j{dir(), destination, names, "moving", std::move(made)};
  fs::path journal;
  {
    std::lock_guard lock(mu_);
    journal = journal_;
  }
  long long total = 0, current = 0;
  for (const auto& n : names) total += static_cast<long long>(tree_size(j.from / n));
  int pause = model_copy_delay_ms();
  try {
    for (const auto& name : names) {
      if (closing_) throw ModelStoreError(500, "The server stopped during the move");
      notify_gone(name);
      long long size = static_cast<long long>(tree_size(j.from / name));
      long long before = current;
      place_model(j.from / name, destination / name, closing_, [&](size_t n, const std::string& file) {
        current += static_cast<long long>(n);
        migration_progress_.publish({current, total, percent_of(current, total), "downloading", file, std::nullopt});
      });
      current = before + size;
      migration_progress_.publish({current, total, percent_of(current, total), "downloading", name, std::nullopt});
      if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    j.state = "moved";
    if (!journal.empty()) write_journal(journal, j);
    else complete(j);  // a store of its own has nobody to settle the move later
    {
      std::lock_guard lock(mu_);
      folder_->set(destination);
    }
    migrating_ = false;
    notify_changed();
    migration_progress_.publish({total, total, 100, "complete", std::nullopt, std::nullopt});
  } catch (const std::exception& e) {
    // The server keeps its old folder, so everything goes back there; what cannot go back is named.
    auto stranded = roll_back(j);
    if (!journal.empty() && stranded.empty()) drop_journal(journal);
    std::string msg = "Moving the models failed: " + failure_text(e);
    if (!stranded.empty()) {
      msg += " (still in " + destination.string() + ":";
      for (const auto& s : stranded) msg += " " + s;
      msg += ")";
    }
    migrating_ = false;
    notify_changed();
    migration_progress_.publish({current, total, percent_of(current, total), "error", std::nullopt, msg});
  }
}

}  // namespace qm
