#pragma once
// Files for the model tests: stand-in model data of a known size and fill, and what a folder holds afterwards.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace qmtest {

// Writes n bytes of `fill`, making the folders on the way.
inline void write_bytes(const std::filesystem::path& p, size_t n, char fill) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::string s(n, fill);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// Every file and folder below root, relative to it and sorted; empty when root does not exist.
inline std::vector<std::string> listing(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    out.push_back(std::filesystem::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qmtest
