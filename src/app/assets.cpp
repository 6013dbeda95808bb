/*
 * Resolves a request path to one entry of an in-memory asset table and returns that entry's
 * Brotli-decompressed bytes. serve_asset first runs find_asset, which trims one trailing slash,
 * percent-decodes, strips one leading slash and tries three spellings before falling back to the
 * index page. It then runs decompress_asset, which checks the output against the entry's recorded
 * original size.
 */
#include "app/assets.h"

#include <brotli/decode.h>

namespace quillmar::app {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const Asset* lookup(const std::vector<Asset>& assets, const std::string& key) {
  for (const auto& a : assets)
    if (a.key == key) return &a;
  return nullptr;
}

}  // namespace

std::string percent_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The `i + 2 < text.size()` test copies a '%' in the last two characters as written. For
    // example, "a%4" stays "a%4", while "%41x" becomes "Ax".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

const Asset* find_asset(const std::vector<Asset>& assets, const std::string& request_path,
                        std::vector<std::string>* fallback_log) {
  std::string path = request_path;
  // The slash is trimmed before decoding and lookup, so "/docs/" tries "/docs", then "/docs.html",
  // then "/docs/index.html".
  if (!path.empty() && path.back() == '/') path.pop_back();
  path = percent_decode(path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  if (auto* a = lookup(assets, "/" + path)) return a;
  if (auto* a = lookup(assets, "/" + path + ".html")) return a;
  if (auto* a = lookup(assets, "/" + path + "/index.html")) return a;
  if (fallback_log) fallback_log->push_back(path);
  return lookup(assets, "/index.html");
}

Result<std::vector<std::uint8_t>> decompress_asset(const Asset& asset) {
  std::vector<std::uint8_t> out(asset.original_size);
  std::size_t out_size = out.size();
  // The output buffer holds exactly original_size bytes, so a stream that would expand further
  // fails here instead of growing. The size comparison also rejects a stream that ends short.
  auto rc = BrotliDecoderDecompress(asset.size, asset.data, &out_size, out.data());
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.original_size)
    return Error{"failed to decompress asset " + asset.key};
  return out;
}

Result<ServedAsset> serve_asset(const std::vector<Asset>& assets, const std::string& request_path) {
  const Asset* asset = find_asset(assets, request_path);
  if (!asset) return Error{"asset not found: " + request_path};
  auto bytes = decompress_asset(*asset);
  if (!bytes) return bytes.error();
  return ServedAsset{std::move(bytes).value(), asset->content_type, asset->key};
}

}  // namespace quillmar::app
