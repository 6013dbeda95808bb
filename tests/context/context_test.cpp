// The generated application context: every file of the web build is in the table and decompresses to its
// original bytes, with its content type and (for scripts) its hash.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/assets.h"
#include "app/context.h"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exactly as stored on disk, so they can be compared with the
// decompressed asset byte for byte.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Formats a digest as a quoted CSP script source: 'sha256-' followed by padded standard Base64 and
// a closing quote. The 32-byte digest encodes to 44 characters, plus 9 for the prefix and quotes,
// which is the 53 checked below. std::string stops at the encoder's terminating NUL.
std::string sha256_source(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

TEST(ContextTest, EveryFileOfTheWebBuildIsEmbeddedExactly) {
  auto ctx = generate_context();
  fs::path dist = QUILLMAR_WEB_DIST;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), dist).generic_string());
  std::set<std::string> keys;
  std::set<std::string> hashes;
  for (const auto& a : ctx.assets) {
    keys.insert(a.key);
    auto bytes = decompress_asset(a);
    ASSERT_TRUE(bytes) << a.key;
    // The leading "/" is dropped because appending an absolute path would replace dist instead of
    // extending it.
    std::string original = read_bytes(dist / a.key.substr(1));
    EXPECT_EQ(bytes->size(), original.size()) << a.key;
    EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == original) << a.key;
    auto ext = fs::path(a.key).extension().string();
    if (ext == ".js") {
      EXPECT_EQ(a.content_type, "text/javascript");
      hashes.insert(sha256_source(original));
    }
    const std::map<std::string, std::string> types = {
        {".html", "text/html"}, {".css", "text/css"}, {".png", "image/png"}, {".svg", "image/svg+xml"}};
    if (auto t = types.find(ext); t != types.end()) {
      EXPECT_EQ(a.content_type, t->second) << a.key;
    }
  }
  // Set equality fails both when a built file has no asset and when an asset has no file.
  EXPECT_EQ(keys, on_disk);
  EXPECT_EQ(std::set<std::string>(ctx.script_hashes.begin(), ctx.script_hashes.end()), hashes);
  for (const auto& h : ctx.script_hashes) EXPECT_EQ(h.size(), 53u) << h;
}

TEST(ContextTest, PagesAndRoutesAreAnsweredWithThePage) {
  auto ctx = generate_context();
  std::string page = read_bytes(fs::path(QUILLMAR_WEB_DIST) / "index.html");
  // The empty path, the root, trailing slashes and routes without a file of their own must all be
  // served from index.html.
  for (const char* path : {"/", "", "/index", "/settings/", "/models", "/settings/gpu"}) {
    auto served = serve_asset(ctx.assets, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->content_type, "text/html") << path;
    EXPECT_EQ(std::string(served->bytes.begin(), served->bytes.end()), page) << path;
  }
}

TEST(ContextTest, IdentityWindowAndPlugins) {
  auto ctx = generate_context();
  EXPECT_EQ(ctx.product_name, "Quillmar");
  EXPECT_EQ(ctx.version, "0.5.0");
  EXPECT_EQ(ctx.identifier, "sh.quillmar.app");
  ASSERT_EQ(ctx.windows.size(), 1u);
  EXPECT_EQ(ctx.windows[0].label, "main");
  EXPECT_EQ(ctx.plugins.size(), 2u);
  EXPECT_EQ(ctx.plugins["shell"]["open"], ".*");
  EXPECT_TRUE(ctx.plugins["updater"].contains("pubkey"));
}

}  // namespace
}  // namespace quillmar::app
