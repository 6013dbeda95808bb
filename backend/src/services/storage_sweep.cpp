#include "storage_sweep.h"

#include <regex>
#include <set>

namespace qm {

namespace {

bool table_exists(Database& db, const std::string& name) {
  return db.query_one("SELECT 1 AS x FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).has_value();
}

std::set<std::string> referenced(Database& db, const std::string& table, const std::string& column,
                                 const std::string& prefix = "") {
  std::set<std::string> out;
  if (!table_exists(db, table)) return out;
  for (const auto& row : db.query("SELECT " + column + " AS p FROM " + table + " WHERE " + column + " IS NOT NULL"))
    if (row["p"].is_string()) out.insert(prefix + row["p"].get<std::string>());
  return out;
}

std::set<std::string> ids(Database& db, const std::string& table) {
  std::set<std::string> out;
  for (const auto& row : db.query("SELECT id FROM " + table))
    if (row["id"].is_string()) out.insert(row["id"].get<std::string>());
  return out;
}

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
// but the models folder, whose downloads and moves clean up after themselves.
void sweep_temporaries(const fs::path& root, const fs::path& models, size_t& removed) {
  static const std::regex temp_name(R"(.+\.tmp[0-9]+(-[0-9]+)?)");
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

}  // namespace

size_t sweep_leftovers(ServerContext& ctx) {
  size_t removed = 0;
  const fs::path root = ctx.data_dir;
  sweep_temporaries(root, ctx.models_dir(), removed);

  Database& db = ctx.db;
  auto rel = [&](const fs::path& p) { return p.lexically_relative(root).generic_string(); };

  if (table_exists(db, "captures")) {
    auto kept = referenced(db, "captures", "audio_file", "captures/");
    for (const auto& p : entries(root / "captures"))
      if (is_regular(p) && is_audio_name(p) && !kept.count(rel(p))) remove_file(p, removed);
  }

  if (table_exists(db, "generations") && table_exists(db, "generation_versions")) {
    auto kept = referenced(db, "generation_versions", "audio_path");
    auto known = ids(db, "generations");
    for (const auto& dir : entries(root / "generations")) {
      for (const auto& p : entries(dir))
        if (is_regular(p) && is_audio_name(p) && !kept.count(rel(p))) remove_file(p, removed);
      if (!known.count(dir.filename().string())) remove_if_empty(dir);
    }
  }

  if (table_exists(db, "profiles") && table_exists(db, "profile_samples")) {
    auto kept = referenced(db, "profile_samples", "audio_path");
    auto avatars = referenced(db, "profiles", "avatar_path");
    auto known = ids(db, "profiles");
    for (const auto& dir : entries(root / "profiles")) {
      for (const auto& p : entries(dir / "samples"))
        if (is_regular(p) && is_audio_name(p) && !kept.count(rel(p))) remove_file(p, removed);
      remove_if_empty(dir / "samples");
      for (const auto& p : entries(dir))
        if (is_regular(p) && p.stem() == "avatar" && !avatars.count(rel(p))) remove_file(p, removed);
      if (!known.count(dir.filename().string())) remove_if_empty(dir);
    }
  }
  return removed;
}

}  // namespace qm
