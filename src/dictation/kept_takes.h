#pragma once
// Room for dictation takes the pages hold until the backend stores them, kept where a full disk cannot refuse them.
// The pages write a held take to their own storage first; that storage lives in the data folder, so on a full disk
// the write fails and the take would last only as long as the page. The shell therefore reserves room in the data
// folder when the app starts (one file whose blocks are allocated ahead, `fallocate`), and a take the page cannot
// write goes into that room: writing into blocks already allocated needs none from the disk. The reserve outlives
// the app, so a disk that filled since the last run still has it.
//
// The file holds one record after another, each ended by a zero word that no record starts with:
//   "QKT1", a state byte (0 being written, 1 held, 2 dropped), 3 zero bytes, the id's length (u32), the meta's
//   length (u32), the audio's length (u64), then the id, the meta (the page's JSON text) and the audio.
// A record is written whole in the state "being written", flushed, and only then marked held, so that a crash
// midway leaves no take that is half there. A dropped take keeps its room until every take is dropped; the next
// take then starts at the beginning again.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/commands.h"
#include "app/result.h"

namespace quillmar::kept_takes {

// About 17 minutes of dictation (16 kHz, 16-bit, mono), over 5 minutes of a 48 kHz take.
inline constexpr std::uint64_t kReserveBytes = std::uint64_t{32} << 20;
inline constexpr const char* kReserveFileName = "kept-takes.reserve";

struct KeptTake {
  std::string id;
  std::string meta;
  std::vector<std::uint8_t> audio;
};

class TakeReserve {
 public:
  static constexpr const char* kDisplayName = "TakeReserve";
  explicit TakeReserve(std::filesystem::path file, std::uint64_t size = kReserveBytes)
      : file_(std::move(file)), size_(size) {}

  // Makes the file as large as the reserve (its takes stay). Fails on a disk that has not that much room; the
  // takes already in the file can be read and dropped all the same.
  Result<void> prepare();
  // Writes a take into the reserved room; a take held already under that id is left as it is. Fails, saying why,
  // when the room left is too small and the disk gives no more.
  Result<void> put(const std::string& id, const std::string& meta, std::span<const std::uint8_t> audio);
  Result<std::vector<KeptTake>> list();
  // Drops the take held under that id (none held: nothing to do).
  Result<void> remove(const std::string& id);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
  std::uint64_t size_;
};

// Registers the reserve of the app's data folder (none without one) and makes its room on a blocking task.
void reserve_room(const app::AppHandle& app);
void register_kept_take_commands(app::CommandTable& table);

}  // namespace quillmar::kept_takes
