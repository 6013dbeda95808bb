#pragma once
// Update packages: a gzip-compressed tar archive of the install folder's files (`quillmar`, `quillmar-server`,
// `quillmar-mcp`, ...), unpacked only after its signature has been checked, and only as plain files and folders.
#include <cstdint>
#include <filesystem>
#include <string>

#include "app/result.h"

namespace quillmar::updater {

inline constexpr std::uint64_t kMaxUnpackedBytes = 2ull << 30;  // 2 GiB
inline constexpr std::size_t kMaxEntries = 10000;

// Every regular file and folder below `dir`, names relative to it, in a stable order.
Result<std::string> pack_folder(const std::filesystem::path& dir);

// Unpacks into `dest` (an existing, empty folder). Refuses absolute names, "..", links, devices and oversize
// content; on failure `dest` may hold part of the package and is the caller's to remove.
Result<void> unpack_package(const std::string& bytes, const std::filesystem::path& dest);

}  // namespace quillmar::updater
