#pragma once
// Large byte arrays a page sends with a command. Carried inside the script message they cost seconds for a
// recording of a few MB (one long string through the message path); instead the bridge script posts each one as
// the bodies of requests on the app's own scheme, holding the view's key, and its message names the bodies by the
// ids the shell answered. A large array goes as several parts posted side by side (one large body is far slower
// through the web engine than several smaller ones at once): each part names its array (a tag the page chose),
// its index, the number of parts and the array's length, and is read straight into its place in the array, so
// the array is never copied together; every part answers the array's id. A message may take an array only once
// all its parts are in. A body is handed out once, only to a message of the window that sent it; one that no
// message takes within the time limit, or whose page is gone, is dropped.
//
// Used on the main thread only (scheme requests and script messages both arrive there).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::app {

// The path on the app's scheme that takes the bodies, and the request header that carries the view's key.
inline constexpr const char* kBridgeUploadPath = "/__quillmar/bytes";
inline constexpr const char* kBridgeKeyHeader = "X-Quillmar-Key";
// On a part of an array: "<tag> <index> <count> <length>".
inline constexpr const char* kBridgePartHeader = "X-Quillmar-Part";
// The largest array a page may announce: the shell makes room for it when the first part arrives.
inline constexpr std::size_t kBridgeArrayMax = std::size_t{1} << 30;

class BridgeUploads {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BridgeUploads(Clock::duration keep_for = std::chrono::seconds(60)) : keep_for_(keep_for) {}

  // Keeps the bytes for `window` and answers the id that names them.
  std::string put(const std::string& window, std::vector<std::uint8_t> bytes, Clock::time_point now = Clock::now());
  // Where a part's bytes go: the array's id and the part's place in it.
  struct PartPlace {
    std::string id;
    std::uint8_t* data;
    std::size_t size;
  };
  // Makes room for part `index` of `count` of the window's array `tag` of `length` bytes (parts of equal size,
  // the last one smaller when the length does not divide). nullopt for a part that does not fit: an index out of
  // range, a part already in, a count or length other than the array's first part said, a length beyond
  // kBridgeArrayMax, more parts than bytes.
  std::optional<PartPlace> place_part(const std::string& window, const std::string& tag, std::size_t index,
                                      std::size_t count, std::size_t length, Clock::time_point now = Clock::now());
  // Drops what `id` holds (a part that could not be read spoils its array).
  void drop(const std::string& id) { entries_.erase(id); }

  // The bytes under `id`, once; nullopt when there are none for this window (unknown, taken, dropped, expired,
  // an array not all of whose parts are in).
  std::optional<std::vector<std::uint8_t>> take(const std::string& window, const std::string& id,
                                                Clock::time_point now = Clock::now());
  // The parts of one array, joined in the order of `ids`, once. Every part must be held for this window and be
  // named once: nullopt for no parts, a missing one (never posted, another window's, taken, expired) or one
  // named twice. The array is then lost as a whole, so the window's parts it names are dropped with it.
  std::optional<std::vector<std::uint8_t>> take_parts(const std::string& window, const std::vector<std::string>& ids,
                                                      Clock::time_point now = Clock::now());
  // The window's page is gone (a new document, the window closed): its bodies can no longer be referred to.
  void drop_window(const std::string& window);

  std::size_t count() const { return entries_.size(); }
  std::size_t bytes() const;

 private:
  struct Entry {
    std::string window;
    std::vector<std::uint8_t> bytes;
    Clock::time_point expires;
    // An array posted in parts: its tag, and which parts are in (empty for a single body).
    std::string tag;
    std::vector<bool> parts_in;
    std::size_t parts_missing = 0;
  };
  void expire(Clock::time_point now);

  Clock::duration keep_for_;
  std::map<std::string, Entry> entries_;
};

// 128 random bits as 32 hexadecimal digits (view keys, upload ids): nothing a frame can guess.
std::string random_hex_id();

}  // namespace quillmar::app
