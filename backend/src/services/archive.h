// .quillmar.zip archives: building them in memory and reading untrusted ones safely (entry names checked
// against path escapes, sizes bounded).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qm {

struct ArchiveEntry {
  std::string name;
  std::string data;
};

// Throws std::runtime_error when libzip fails.
std::string write_zip(const std::vector<ArchiveEntry>& entries);

// What an untrusted archive may unpack to. Entries are small documents and audio takes; anything that inflates
// far beyond its compressed size is a bomb, not speech.
struct ZipLimits {
  size_t max_entry = size_t{256} << 20;
  size_t max_total = size_t{512} << 20;
  // Uncompressed to compressed size, for entries large enough to matter (small text compresses well).
  double max_ratio = 100.0;
  size_t ratio_exempt_below = size_t{1} << 20;
};

// Reads every file of the archive, in bounded chunks: the declared sizes are checked against the limits before
// anything is inflated, and the bytes actually inflated are checked as they arrive. Throws HttpError(400) for a
// file that is not a zip archive, an entry name that is absolute, holds "..", a backslash or a drive letter, or
// contents beyond `limits`; a read the system refused (no descriptor left, an I/O error) throws std::system_error
// with its errno (disk_space.h).
std::vector<ArchiveEntry> read_zip(const std::string& bytes, const ZipLimits& limits = {});
// The same, reading the archive from a file as it goes (an upload): only what it unpacks is held in memory.
std::vector<ArchiveEntry> read_zip_file(const std::filesystem::path& file, const ZipLimits& limits = {});

bool is_safe_entry_name(const std::string& name);

const ArchiveEntry* find_entry(const std::vector<ArchiveEntry>& entries, const std::string& name);

}  // namespace qm
