// Whole-file reads and crash-safe writes under the data directory.
#pragma once

#include <filesystem>
#include <string>

namespace qm {

void write_file_atomic(const std::filesystem::path& file, const std::string& bytes);
// Throws std::runtime_error when unreadable.
std::string read_file(const std::filesystem::path& file);

}  // namespace qm
