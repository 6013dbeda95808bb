#include "storage_sweep.h"

#include <iostream>
#include <regex>

#include "captures_store.h"
#include "generations_store.h"
#include "profiles_store.h"

namespace qm {

namespace {

bool remove_file(const fs::path& file, size_t& removed) {
  std::error_code ec;
  if (fs::remove(file, ec)) {
    ++removed;
    return true;
  }
  return false;
}

void remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec) && fs::is_empty(dir, ec)) fs::remove(dir, ec);
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Temporary files of the atomic writers ("<name>.tmp<pid>" and "<name>.tmp<pid>-<n>"), anywhere in the data folder
// but the models folder, whose downloads and moves clean up after themselves; and an upload's or a story export's
// file, where the file system could not make it without a name (".upload-XXXXXX", its name removed at once but
// for a kill in between).
void sweep_temporaries(const fs::path& root, const fs::path& models, size_t& removed) {
  static const std::regex temp_name(R"(.+\.tmp[0-9]+(-[0-9]+)?|\.upload-[A-Za-z0-9]{6})");
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code eq;
    if (it->is_directory(eq) && !it->is_symlink(eq) && fs::equivalent(p, models, eq)) {
      it.disable_recursion_pending();
      continue;
    }
    if (is_regular(p) && std::regex_match(p.filename().string(), temp_name)) remove_file(p, removed);
  }
}

bool is_audio_name(const fs::path& p) { return p.extension() == ".wav"; }

// "avatar.<ext>" (an imported profile's) or "avatar-<id>.<ext>" (each upload's own name).
bool is_avatar_name(const fs::path& p) {
  const std::string stem = p.stem().string();
  return stem == "avatar" || stem.rfind("avatar-", 0) == 0;
}

}  // namespace

size_t sweep_leftovers(ServerContext& ctx) {
  size_t removed = 0;
  const fs::path root = ctx.data_dir;
  sweep_temporaries(root, ctx.models_dir(), removed);

  auto rel = [&](const fs::path& p) { return p.lexically_relative(root).generic_string(); };

  if (auto kept = capture_files(ctx.db)) {
    for (const auto& p : entries(root / "captures"))
      if (is_regular(p) && is_audio_name(p) && !kept->count(rel(p))) remove_file(p, removed);
  }

  // Records first, so that the folders of the generations this removes are swept with the other leftovers.
  const StatusRepair repaired = repair_generation_status(ctx.db);
  if (repaired.without_takes)
    std::cout << "INFO:     Repaired " << repaired.without_takes << " completed generations without audio" << std::endl;
  if (repaired.with_takes)
    std::cout << "INFO:     Repaired " << repaired.with_takes << " failed generations that still have their audio"
              << std::endl;
  if (auto kept = generation_files(ctx.db)) {
    for (const auto& dir : entries(root / "generations")) {
      for (const auto& p : entries(dir))
        if (is_regular(p) && is_audio_name(p) && !kept->takes.count(rel(p))) remove_file(p, removed);
      if (!kept->generation_ids.count(dir.filename().string())) remove_if_empty(dir);
    }
  }

  if (auto kept = profile_files(ctx.db)) {
    for (const auto& dir : entries(root / "profiles")) {
      for (const auto& p : entries(dir / "samples"))
        if (is_regular(p) && is_audio_name(p) && !kept->samples.count(rel(p))) remove_file(p, removed);
      remove_if_empty(dir / "samples");
      for (const auto& p : entries(dir))
        if (is_regular(p) && is_avatar_name(p) && !kept->avatars.count(rel(p))) remove_file(p, removed);
      if (!kept->profile_ids.count(dir.filename().string())) remove_if_empty(dir);
    }
  }
  return removed;
}

}  // namespace qm
