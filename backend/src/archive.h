// .quillmar.zip archives: building them in memory and reading untrusted ones safely (entry names checked
// against path escapes, sizes bounded).
#pragma once

#include <string>
#include <vector>

namespace qm {

struct ArchiveEntry {
  std::string name;
  std::string data;
};

// Throws std::runtime_error when libzip fails.
std::string write_zip(const std::vector<ArchiveEntry>& entries);

// Reads every file of the archive. Throws HttpError(400) for a file that is not a zip archive, an entry name that
// is absolute, holds "..", a backslash or a drive letter, or an archive whose contents exceed `max_total` bytes.
std::vector<ArchiveEntry> read_zip(const std::string& bytes, size_t max_total = size_t{1} << 30);

bool is_safe_entry_name(const std::string& name);

const ArchiveEntry* find_entry(const std::vector<ArchiveEntry>& entries, const std::string& name);

}  // namespace qm
