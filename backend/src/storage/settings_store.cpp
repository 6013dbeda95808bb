/*
 * Validates and stores two JSON settings records, capture and generation, each kept as one text
 * row of settings_records under its name. Every field has a Check, a closure that throws HttpError
 * 422 through bad. update runs the checks over the whole patch before it opens a transaction, then
 * loads, merges and writes the record back. load lays the stored object over the defaults and
 * keeps only the keys the defaults know.
 */
#include "settings_store.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "server.h"

namespace qm {

namespace {

using Check = std::function<void(const std::string& field, const json& value)>;

[[noreturn]] void bad(const std::string& field, const std::string& problem) {
  throw HttpError(422, "Field '" + field + "' " + problem);
}

Check boolean() {
  return [](const std::string& f, const json& v) {
    if (!v.is_boolean()) bad(f, "must be a boolean");
  };
}

// The message lists the allowed values in std::set order; for llm_model it reads: must be one of
// "0.6B", "1.7B", "4B".
Check one_of(std::set<std::string> values) {
  return [values = std::move(values)](const std::string& f, const json& v) {
    if (!v.is_string() || !values.count(v.get<std::string>())) {
      std::string list;
      for (const auto& s : values) list += (list.empty() ? "" : ", ") + ("\"" + s + "\"");
      bad(f, "must be one of " + list);
    }
  };
}

Check string_list() {
  return [](const std::string& f, const json& v) {
    // An empty list passes; each element must be a non-empty string.
    if (!v.is_array()) bad(f, "must be a list of key names");
    for (const auto& e : v)
      if (!e.is_string() || e.get<std::string>().empty()) bad(f, "must hold only non-empty key names");
  };
}

Check text_or_null() {
  return [](const std::string& f, const json& v) {
    if (!v.is_null() && !v.is_string()) bad(f, "must be a text or null");
  };
}

Check integer_in(long long lo, long long hi) {
  return [lo, hi](const std::string& f, const json& v) {
    // A float counts when it has no fractional part, so 100.0 passes and 100.5 fails; non-numbers
    // fail here, booleans included.
    bool integral = v.is_number_integer() || (v.is_number_float() && std::floor(v.get<double>()) == v.get<double>());
    if (!integral) bad(f, "must be an integer");
    double d = v.get<double>();
    // The bounds are inclusive and compared as doubles: for max_chunk_chars, 5000 passes and 5001
    // fails.
    if (d < static_cast<double>(lo) || d > static_cast<double>(hi))
      bad(f, "must be between " + std::to_string(lo) + " and " + std::to_string(hi));
  };
}

const std::map<std::string, Check>& capture_checks() {
  // Built once, on first call. Its twelve keys are the keys of default_capture_settings, which
  // update relies on when it reads defaults[k] for each patched field.
  static const std::map<std::string, Check> checks = {
      {"hotkey_enabled", boolean()},
      {"chord_push_to_talk_keys", string_list()},
      {"chord_toggle_to_talk_keys", string_list()},
      {"allow_auto_paste", boolean()},
      {"stt_model", one_of({"base", "small", "medium", "large", "turbo"})},
      {"language", one_of({"auto", "en", "es", "fr", "de", "ja", "zh", "hi"})},
      {"auto_refine", boolean()},
      {"llm_model", one_of({"0.6B", "1.7B", "4B"})},
      {"smart_cleanup", boolean()},
      {"self_correction", boolean()},
      {"preserve_technical", boolean()},
      {"default_playback_voice_id", text_or_null()},
  };
  return checks;
}

const std::map<std::string, Check>& generation_checks() {
  // Its four keys match default_generation_settings one for one.
  static const std::map<std::string, Check> checks = {
      {"max_chunk_chars", integer_in(100, 5000)},
      {"crossfade_ms", integer_in(0, 200)},
      {"normalize_audio", boolean()},
      {"autoplay_on_generate", boolean()},
  };
  return checks;
}

json load(Database& db, const std::string& name, const json& defaults) {
  json record = defaults;
  auto row = db.query_one("SELECT value FROM settings_records WHERE name = ?", {name});
  if (row) {
    // Parsed without exceptions: unreadable text yields a discarded value, which is not an object,
    // so the defaults are answered unchanged.
    json stored = json::parse((*row)["value"].get<std::string>(), nullptr, false);
    if (stored.is_object()) {
      // Stored keys missing from the defaults are dropped, and stored values are not checked
      // again.
      for (auto& [k, v] : stored.items())
        if (record.contains(k)) record[k] = v;
    }
  }
  return record;
}

json update(Database& db, const std::string& name, const json& defaults, const std::map<std::string, Check>& checks,
            const json& patch) {
  if (!patch.is_object()) throw HttpError(422, "Body must be a JSON object");
  // Every field is checked before anything is written, so a patch with one bad field stores
  // nothing.
  for (auto& [k, v] : patch.items()) {
    auto it = checks.find(k);
    if (it == checks.end()) throw HttpError(422, "Unknown settings field '" + k + "'");
    it->second(k, v);
  }
  json record;
  db.transaction([&] {
    // Loaded inside the transaction, so the patch merges into the record as it stands when the
    // write happens.
    record = load(db, name, defaults);
    for (auto& [k, v] : patch.items()) {
      // Whole numbers sent as 100.0 are stored as integers, as the record's type says.
      if (v.is_number_float() && defaults[k].is_number_integer())
        record[k] = static_cast<long long>(v.get<double>());
      else
        record[k] = v;
    }
    // The whole merged record is written as one JSON text, replacing the earlier one.
    db.exec("INSERT INTO settings_records(name, value, updated_at) VALUES(?, ?, ?) "
            "ON CONFLICT(name) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
            {name, record.dump(), now_iso()});
  });
  return record;
}

}  // namespace

json default_capture_settings() {
  return {
      {"hotkey_enabled", false},
      {"chord_push_to_talk_keys", {"ControlRight", "ShiftRight"}},
      {"chord_toggle_to_talk_keys", {"ControlRight", "ShiftRight", "Space"}},
      {"allow_auto_paste", true},
      {"stt_model", "turbo"},
      {"language", "auto"},
      {"auto_refine", true},
      {"llm_model", "0.6B"},
      {"smart_cleanup", true},
      {"self_correction", true},
      {"preserve_technical", true},
      {"default_playback_voice_id", nullptr},
  };
}

json default_generation_settings() {
  return {{"max_chunk_chars", 800}, {"crossfade_ms", 50}, {"normalize_audio", true}, {"autoplay_on_generate", true}};
}

void migrate_settings(Database& db) {
  db.migrate("settings", {"CREATE TABLE IF NOT EXISTS settings_records (name TEXT PRIMARY KEY, value TEXT NOT NULL, "
                          "updated_at TEXT NOT NULL)"});
}

json load_capture_settings(Database& db) { return load(db, "captures", default_capture_settings()); }
json load_generation_settings(Database& db) { return load(db, "generation", default_generation_settings()); }

json update_capture_settings(Database& db, const json& patch) {
  return update(db, "captures", default_capture_settings(), capture_checks(), patch);
}
json update_generation_settings(Database& db, const json& patch) {
  return update(db, "generation", default_generation_settings(), generation_checks(), patch);
}

}  // namespace qm
