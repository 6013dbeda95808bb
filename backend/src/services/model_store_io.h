// File operations the model store's downloads and folder moves share.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "model_catalog.h"

namespace qm::model_io {

// Folders of work under way (a download, a deletion, a move's copy) carry this prefix; one left by a killed run is
// never a usable model.
inline constexpr const char* kStagingPrefix = ".staging-";

std::string random_suffix();
// Renames without ever replacing what is at `to` (a plain rename would replace an empty folder there).
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
[[noreturn]] void destination_taken(const std::filesystem::path& to);
std::uintmax_t tree_size(const std::filesystem::path& root);
// Copies one file in chunks, reporting each chunk; false when cancelled. Throws std::system_error with the errno
// of a failure.
bool copy_with_progress(const std::filesystem::path& from, const std::filesystem::path& to,
                        const std::atomic<bool>& cancel, const std::function<void(size_t)>& on_chunk);
// Flushes every file and folder below root (and root) to the disk. Throws std::system_error (with the errno) when
// one cannot be.
void sync_tree(const std::filesystem::path& root);
// Removes the staging folders directly in root.
void remove_stagings(const std::filesystem::path& root);

}  // namespace qm::model_io
