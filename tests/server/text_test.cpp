#include <gtest/gtest.h>

#include "server/text.h"

namespace quillmar::server {
namespace {

TEST(DecodeUtf8Lossy, ReplacesEachInvalidSubpartOnce) {
  struct Case {
    std::string bytes, expected;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"H\xFFi", "H\xEF\xBF\xBDi"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated sequence at the end: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                     // truncated before an ASCII byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three invalid bytes
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong form
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},           // four-byte character
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected) << c.bytes;
  }
}

TEST(TrimEnd, RemovesTrailingWhiteSpaceOnly) {
  EXPECT_EQ(trim_end("  line \r\n"), "  line");
  EXPECT_EQ(trim_end(" \t\r"), "");
  EXPECT_EQ(trim("\n 1.2.3 \n"), "1.2.3");
}

}  // namespace
}  // namespace quillmar::server
