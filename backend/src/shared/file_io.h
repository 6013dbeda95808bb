// Whole-file reads and crash-safe writes under the data directory.
#pragma once

#include <filesystem>
#include <string>

namespace qm {

// Writes through a temporary file beside it, synced, and a rename: readers never see half a file. Both throw
// std::system_error with the errno of the failure (a full disk is told by disk_full()).
void write_file_atomic(const std::filesystem::path& file, const std::string& bytes);
std::string read_file(const std::filesystem::path& file);

}  // namespace qm
