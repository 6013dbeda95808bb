#include "profile_voice.h"

#include <cstdio>
#include <iostream>

#include "core_store.h"

namespace qm {

namespace {

// Names the set of samples the stored traits were made from: their ids and reference texts (the pace is read
// from the text), so any change to the set gives another key.
std::string samples_key(const std::vector<DbRow>& samples) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;
  };
  for (const auto& row : samples) {
    mix(row["id"].get<std::string>());
    mix(row["reference_text"].is_string() ? row["reference_text"].get<std::string>() : "");
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zu:%016llx", samples.size(), static_cast<unsigned long long>(h));
  return buf;
}

std::optional<double> number(const json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

}  // namespace

void migrate_profile_voices(Database& db) {
  migrate_core(db);  // the profiles this table belongs to
  db.migrate("profile_voices", {
      "CREATE TABLE profile_voice_traits ("
      " profile_id TEXT PRIMARY KEY REFERENCES profiles(id) ON DELETE CASCADE, samples_key TEXT NOT NULL,"
      " f0_hz REAL, syllables_per_sec REAL, analysed_at TEXT NOT NULL)",
  });
}

voice::Traits profile_voice_traits(ServerContext& ctx, const std::string& profile_id) {
  auto samples =
      ctx.db.query("SELECT id, audio_path, reference_text FROM profile_samples WHERE profile_id = ? ORDER BY id",
                   {profile_id});
  if (samples.empty()) return {};
  std::string key = samples_key(samples);
  auto stored = ctx.db.query_one("SELECT * FROM profile_voice_traits WHERE profile_id = ?", {profile_id});
  if (stored && (*stored)["samples_key"] == key) return {number((*stored)["f0_hz"]), number((*stored)["syllables_per_sec"])};

  std::vector<voice::Sample> loaded;
  for (const auto& row : samples) {
    try {
      loaded.push_back({decode_audio_file(data_path(ctx, row["audio_path"].get<std::string>())),
                        row["reference_text"].is_string() ? row["reference_text"].get<std::string>() : ""});
    } catch (const std::exception& e) {
      std::cerr << "WARNING:  sample " << row["id"].get<std::string>() << " of profile " << profile_id
                << " could not be read for voice matching: " << e.what() << std::endl;
    }
  }
  voice::Traits traits = voice::analyse(loaded);
  try {
    ctx.db.exec(
      "INSERT INTO profile_voice_traits(profile_id, samples_key, f0_hz, syllables_per_sec, analysed_at)"
      " VALUES(?,?,?,?,?) ON CONFLICT(profile_id) DO UPDATE SET samples_key = excluded.samples_key,"
      " f0_hz = excluded.f0_hz, syllables_per_sec = excluded.syllables_per_sec, analysed_at = excluded.analysed_at",
        {profile_id, key, traits.f0_hz, traits.syllables_per_sec, now_iso()});
  } catch (const DbError&) {
    // The profile went while its samples were read; the traits still serve the request that asked.
  }
  return traits;
}

}  // namespace qm
