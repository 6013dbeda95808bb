// Answering page requests from the asset table: the lookup rules of a single-page app and decompression.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "app/assets.h"

namespace quillmar::app {
namespace {

struct Fixture {
  std::vector<std::string> blobs;  // keeps the compressed bytes alive
  std::vector<Asset> assets;
  std::map<std::string, std::string> originals;

  void add(const std::string& key, const std::string& data, const std::string& type) {
    size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
    std::string out(size, '\0');
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                          reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    blobs.push_back(out);
    originals[key] = data;
  }
  void finish() {
    size_t i = 0;
    assets.clear();
    for (auto& [key, data] : ordered) {
      const auto& blob = blobs[i++];
      assets.push_back(Asset{key, reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size(), data.size(),
                             types[key]});
    }
  }
  std::vector<std::pair<std::string, std::string>> ordered;
  std::map<std::string, std::string> types;
};

Fixture make_fixture() {
  Fixture f;
  auto put = [&](const std::string& key, const std::string& data, const std::string& type) {
    f.add(key, data, type);
    f.ordered.emplace_back(key, data);
    f.types[key] = type;
  };
  put("/index.html", "<!doctype html><div id=root></div>", "text/html");
  put("/assets/index-abc.js", std::string(100000, 'x') + "console.log(1)", "text/javascript");
  put("/docs/index.html", "<p>docs</p>", "text/html");
  put("/about.html", "<p>about</p>", "text/html");
  put("/files/a b.txt", "spaced", "text/plain");
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 7919) & 0xff));
  put("/assets/logo.png", binary, "image/png");
  f.finish();
  return f;
}

TEST(AssetsTest, LookupRules) {
  auto f = make_fixture();
  struct Case {
    const char* request;
    const char* key;
    bool fallback;  // answered by the page fallback
  } cases[] = {
      {"/", "/index.html", false},
      {"", "/index.html", false},
      {"/index.html", "/index.html", false},
      {"/index", "/index.html", false},            // ".html" added
      {"/about", "/about.html", false},
      {"/docs", "/docs/index.html", false},        // "/index.html" added
      {"/docs/", "/docs/index.html", false},       // trailing slash removed first
      {"/assets/index-abc.js", "/assets/index-abc.js", false},
      {"/files/a%20b.txt", "/files/a b.txt", false},  // percent escapes decoded
      {"/settings/", "/index.html", true},         // client-side routes get the page
      {"/settings/gpu", "/index.html", true},
      {"/assets/missing.js", "/index.html", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    const Asset* a = find_asset(f.assets, c.request, &log);
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->key, c.key) << c.request;
    EXPECT_EQ(!log.empty(), c.fallback) << c.request;
  }
}

TEST(AssetsTest, ServedBytesAreTheOriginalsWithTheirContentType) {
  auto f = make_fixture();
  for (const auto& [key, data] : f.ordered) {
    auto served = serve_asset(f.assets, key);
    ASSERT_TRUE(served) << key;
    EXPECT_EQ(std::string(served->bytes.begin(), served->bytes.end()), data) << key;
    EXPECT_EQ(served->content_type, f.types[key]) << key;
  }
  auto page = serve_asset(f.assets, "/settings/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html");
}

TEST(AssetsTest, ATableWithoutThePageAnswersAnError) {
  auto f = make_fixture();
  std::vector<Asset> no_page;
  for (auto& a : f.assets)
    if (a.key != "/index.html") no_page.push_back(a);
  EXPECT_FALSE(serve_asset(no_page, "/nowhere"));
  EXPECT_TRUE(serve_asset(no_page, "/about"));
}

TEST(AssetsTest, CorruptStoredBytesAreAnErrorNotGarbage) {
  auto f = make_fixture();
  Asset broken = f.assets[1];
  std::string junk(broken.size, '\x5a');
  broken.data = reinterpret_cast<const std::uint8_t*>(junk.data());
  EXPECT_FALSE(decompress_asset(broken));
}

TEST(AssetsTest, PercentDecoding) {
  EXPECT_EQ(percent_decode("/a%20b%2Fc"), "/a b/c");
  EXPECT_EQ(percent_decode("/100%"), "/100%");
  EXPECT_EQ(percent_decode("/%zz%4"), "/%zz%4");
}

}  // namespace
}  // namespace quillmar::app
