#pragma once
// Answering page requests from the asset table: path normalisation, the page fallbacks of a single-page app,
// and Brotli decompression of the stored bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/result.h"

namespace quillmar::app {

struct ServedAsset {
  std::vector<std::uint8_t> bytes;
  std::string content_type;
  std::string key;  // the entry that answered
};

// Decodes percent escapes ("%20" -> " "); malformed escapes are kept as written.
std::string percent_decode(const std::string& text);

// Finds the entry for a request path: the path itself, then path + ".html", then path + "/index.html", then
// "/index.html". `fallback_log` receives the path of each miss that falls back. nullptr when nothing matches.
const Asset* find_asset(const std::vector<Asset>& assets, const std::string& request_path,
                        std::vector<std::string>* fallback_log = nullptr);

// The decompressed bytes of one entry.
Result<std::vector<std::uint8_t>> decompress_asset(const Asset& asset);

// find_asset + decompress_asset; the error is the text of a 500 answer.
Result<ServedAsset> serve_asset(const std::vector<Asset>& assets, const std::string& request_path);

}  // namespace quillmar::app
