#include "profile_voice.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "core_store.h"
#include "disk_space.h"
#include "profiles_store.h"

namespace qm {

namespace {

// Names the set of samples the stored traits were made from: their ids and reference texts (the pace is read
// from the text), so any change to the set gives another key. Taken in the order of the ids, so the key does not
// depend on the order the store answers in.
std::string samples_key(std::vector<StoredSample> samples) {
  std::sort(samples.begin(), samples.end(), [](const StoredSample& a, const StoredSample& b) { return a.id < b.id; });
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&](const std::string& s) {
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;
  };
  for (const auto& sample : samples) {
    mix(sample.id);
    mix(sample.reference_text);
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zu:%016llx", samples.size(), static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace

voice::Traits profile_voice_traits(ServerContext& ctx, const std::string& profile_id) {
  auto samples = profile_samples(ctx.db, profile_id);
  if (samples.empty()) return {};
  std::string key = samples_key(samples);
  auto stored = stored_voice_traits(ctx.db, profile_id);
  if (stored && stored->samples_key == key) return {stored->f0_hz, stored->syllables_per_sec};

  std::vector<voice::Sample> loaded;
  // Traits made without a sample that failed for a passing reason (no descriptor left) serve this request only:
  // stored, they would stand for the whole set until it changed.
  bool whole = true;
  for (const auto& sample : samples) {
    try {
      loaded.push_back({decode_audio_file(data_path(ctx, sample.audio_path)), sample.reference_text});
    } catch (const std::exception& e) {
      // Audio that cannot be used, or a file that is gone, stays so: traits made without it hold for the set.
      whole = whole && (dynamic_cast<const AudioError*>(&e) != nullptr || failure_answer(e).status == 404);
      std::cerr << "WARNING:  sample " << sample.id << " of profile " << profile_id
                << " could not be read for voice matching: " << e.what() << std::endl;
    }
  }
  voice::Traits traits = voice::analyse(loaded);
  if (!whole) return traits;
  try {
    store_voice_traits(ctx.db, profile_id, {key, traits.f0_hz, traits.syllables_per_sec});
  } catch (const DbError&) {
    // The profile went while its samples were read; the traits still serve the request that asked.
  }
  return traits;
}

}  // namespace qm
