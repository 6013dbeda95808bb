/*
 * Holds byte arrays that pages post outside the message path until a message claims them. Each
 * entry is keyed by a random 32-hex-digit id, belongs to one window and expires at a deadline. put
 * stores a whole body; place_part creates a tagged, zero-filled array on its first part and
 * returns where each part's bytes go. take and take_parts remove entries and hand back their
 * bytes. put, place_part, take and take_parts each run expire first, so stale entries are dropped
 * lazily.
 */
#include "app/bridge_uploads.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>

namespace quillmar::app {

// Takes sixteen bytes from getrandom, retrying on short reads and after EINTR, and writes them as
// 32 lowercase hex digits.
std::string random_hex_id() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) std::abort();  // no randomness: no safe bridge either
  }
  static const char* digits = "0123456789abcdef";
  std::string id;
  for (unsigned char b : raw) {
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  return id;
}

std::string BridgeUploads::put(const std::string& window, std::vector<std::uint8_t> bytes, Clock::time_point now) {
  expire(now);
  std::string id = random_hex_id();
  entries_[id] = Entry{window, std::move(bytes), now + keep_for_};
  return id;
}

std::optional<BridgeUploads::PartPlace> BridgeUploads::place_part(const std::string& window, const std::string& tag,
                                                                   std::size_t index, std::size_t count,
                                                                   std::size_t length, Clock::time_point now) {
  expire(now);
  // Refusing count > length keeps every part at least one byte long. For example, with length 10
  // and count 3, part = 4, so index 2 covers bytes 8 to 10.
  if (count == 0 || index >= count || count > length || length > kBridgeArrayMax) return std::nullopt;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return !e.second.tag.empty() && e.second.tag == tag && e.second.window == window; });
  if (it == entries_.end()) {
    // An empty tag never matches in the search above and cannot start an entry, so such a part is
    // always refused.
    if (tag.empty()) return std::nullopt;
    Entry entry{window, std::vector<std::uint8_t>(length), now + keep_for_, tag, std::vector<bool>(count), count};
    it = entries_.emplace(random_hex_id(), std::move(entry)).first;
  }
  Entry& e = it->second;
  // A repeated part, or one whose count or length differs from the first part with the same tag,
  // is refused without changing the entry. The returned pointer points into a buffer that was
  // sized once when the entry was created.
  if (e.bytes.size() != length || e.parts_in.size() != count || e.parts_in[index]) return std::nullopt;
  const std::size_t part = (length + count - 1) / count;
  const std::size_t begin = std::min(index * part, length), end = std::min(begin + part, length);
  e.parts_in[index] = true;
  --e.parts_missing;
  return PartPlace{it->first, e.bytes.data() + begin, end - begin};
}

std::optional<std::vector<std::uint8_t>> BridgeUploads::take(const std::string& window, const std::string& id,
                                                              Clock::time_point now) {
  expire(now);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.window != window) return std::nullopt;
  if (it->second.parts_missing > 0) {
    entries_.erase(it);  // a message names it, so no part can still be on its way: the array is lost
    return std::nullopt;
  }
  auto bytes = std::move(it->second.bytes);
  entries_.erase(it);
  return bytes;
}

std::optional<std::vector<std::uint8_t>> BridgeUploads::take_parts(const std::string& window,
                                                                    const std::vector<std::string>& ids,
                                                                    Clock::time_point now) {
  expire(now);
  // Every id must exist, belong to this window, be complete and appear only once. Otherwise every
  // listed entry of this window is erased and nothing is returned. An empty list counts as not
  // whole.
  bool whole = !ids.empty();
  std::size_t size = 0;
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    auto it = entries_.find(id);
    if (!seen.insert(id).second || it == entries_.end() || it->second.window != window ||
        it->second.parts_missing > 0) {
      whole = false;
      continue;
    }
    size += it->second.bytes.size();
  }
  if (!whole) {
    for (const auto& id : ids)
      if (auto it = entries_.find(id); it != entries_.end() && it->second.window == window) entries_.erase(it);
    return std::nullopt;
  }
  // A single id goes through take, which moves the buffer out instead of copying it into `joined`.
  if (ids.size() == 1) return take(window, ids.front(), now);
  std::vector<std::uint8_t> joined;
  joined.reserve(size);
  for (const auto& id : ids) {
    auto it = entries_.find(id);
    joined.insert(joined.end(), it->second.bytes.begin(), it->second.bytes.end());
    entries_.erase(it);
  }
  return joined;
}

void BridgeUploads::drop_window(const std::string& window) {
  std::erase_if(entries_, [&](const auto& e) { return e.second.window == window; });
}

std::size_t BridgeUploads::bytes() const {
  std::size_t n = 0;
  for (const auto& [id, e] : entries_) n += e.bytes.size();
  return n;
}

void BridgeUploads::expire(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
}

}  // namespace quillmar::app
