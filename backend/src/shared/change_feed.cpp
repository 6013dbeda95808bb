/*
 * Turns committed writes into revisions per kind of stored thing. note_tables maps tables to kinds
 * and drops bookkeeping ones. note_kinds raises the one shared revision under the mutex, stamps
 * each named kind with it, then wakes the waiters. wait_newer sleeps on the same condition
 * variable and reports every kind stamped after the caller's revision.
 */
#include "change_feed.h"

namespace qm {

std::string change_kind_of_table(const std::string& table) {
  static const std::map<std::string, std::string> kinds = {
      {"profiles", "profiles"},
      {"profile_samples", "profiles"},
      {"generations", "generations"},
      {"generation_versions", "generations"},
      {"stories", "stories"},
      {"story_items", "stories"},
      {"captures", "captures"},
      {"channels", "channels"},
      {"channel_profiles", "channels"},
      {"effect_presets", "effects"},
      {"settings_records", "settings"},
      {"mcp_bindings", "mcp"},
      // Bookkeeping and derived caches that no reader shows.
      {"schema_versions", ""},
      {"profile_voice_traits", ""},
  };
  auto it = kinds.find(table);
  // A table missing from the map is reported under its own name.
  return it == kinds.end() ? table : it->second;
}

void ChangeFeed::note_tables(const std::set<std::string>& tables) {
  std::set<std::string> kinds;
  for (const auto& t : tables)
    if (auto k = change_kind_of_table(t); !k.empty()) kinds.insert(std::move(k));
  note_kinds(kinds);
}

void ChangeFeed::note_kinds(const std::set<std::string>& kinds) {
  // A write that touched only bookkeeping tables changes no revision and wakes nobody.
  if (kinds.empty()) return;
  {
    std::lock_guard lock(mu_);
    ++revision_;
    for (const auto& k : kinds) changed_at_[k] = revision_;
  }
  cv_.notify_all();
}

std::uint64_t ChangeFeed::revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

std::optional<ChangeFeed::Changes> ChangeFeed::wait_newer(std::uint64_t seen, std::chrono::milliseconds timeout,
                                                          std::stop_token stop) const {
  std::unique_lock lock(mu_);
  // Gives nothing on timeout or on a stop request. Kinds come out sorted because the map iterates
  // in key order: with seen = 4, profiles at 5 and stories at 7, the answer is revision 7 with
  // both kinds.
  if (!cv_.wait_for(lock, stop, timeout, [&] { return revision_ > seen; })) return std::nullopt;
  Changes out;
  out.revision = revision_;
  for (const auto& [kind, at] : changed_at_)
    if (at > seen) out.kinds.push_back(kind);
  return out;
}

}  // namespace qm
