#include <gtest/gtest.h>

#include "dictation/speak_monitor.h"

namespace quillmar::dictation {
namespace {

using namespace std::chrono_literals;

TEST(SseBlock, Parsing) {
  struct Case {
    const char* block;
    std::optional<SseEvent> event;
  } cases[] = {
      {"event: speak-start\ndata: {\"generation_id\":\"g1\"}\n\n", SseEvent{"speak-start", "{\"generation_id\":\"g1\"}"}},
      {"event:speak-start\n\n", SseEvent{"speak-start", ""}},
      {"event:  speak-end \t\r\ndata:a\r\n\r\n", SseEvent{"speak-end", "a"}},
      {"data: one\ndata:  two  \nevent: x\n\n", SseEvent{"x", "one\ntwo  "}},
      {"event: a\nevent: b\n\n", SseEvent{"b", ""}},
      {"data: only data\n\n", std::nullopt},
      {": comment\n\n", std::nullopt},
      {"Event: speak-start\n\n", std::nullopt},  // field names are case-sensitive
      {"event\ndata: x\n\n", std::nullopt},
      {"id: 4\nretry: 10\nevent: e\n\n", SseEvent{"e", ""}},
      {"event: e\ndata: a\rb\n\n", SseEvent{"e", "a\rb"}},  // a lone CR stays in the line
      {"event:\xC2\xA0speak-start\xE2\x80\x83\n\n", SseEvent{"speak-start", ""}},  // Unicode white space
      {"event: e\ndata:\xE3\x80\x80x\n\n", SseEvent{"e", "x"}},
  };
  for (const auto& c : cases) {
    auto e = parse_sse_block(c.block);
    EXPECT_EQ(e, c.event) << c.block;
  }
}

TEST(SseDecoder, BlocksAcrossChunks) {
  SseDecoder d;
  auto r = d.feed("event: a\ndata: 1\n\nevent: b\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<SseEvent>{{"a", "1"}}));
  r = d.feed("data: 2\n");
  EXPECT_TRUE(r->empty());
  r = d.feed("\nevent: c\r\n\r\nleft");
  EXPECT_EQ(*r, (std::vector<SseEvent>{{"b", "2"}, {"c", ""}}));
  EXPECT_EQ(d.pending(), "left");

  // "\n\n" ahead of "\r\n\r\n" ends the block first.
  SseDecoder e;
  r = e.feed("event: x\n\nevent: y\r\n\r\n");
  EXPECT_EQ(*r, (std::vector<SseEvent>{{"x", ""}, {"y", ""}}));
}

TEST(SseDecoder, CharacterSplitAcrossChunksIsCarriedOver) {
  SseDecoder d;
  std::string text = "event: speak-start\ndata: {\"t\":\"h\xC3\xA9llo \xF0\x9F\x8E\x99\"}\n\n";
  for (std::size_t cut = 1; cut < text.size(); ++cut) {
    SseDecoder dd;
    auto a = dd.feed(text.substr(0, cut));
    ASSERT_TRUE(a.ok()) << cut << ": " << a.message();
    auto b = dd.feed(text.substr(cut));
    ASSERT_TRUE(b.ok()) << cut << ": " << b.message();
    ASSERT_EQ(a->size() + b->size(), 1u);
    EXPECT_EQ((a->empty() ? *b : *a)[0].data, "{\"t\":\"h\xC3\xA9llo \xF0\x9F\x8E\x99\"}");
  }
}

TEST(SseDecoder, BytesThatCanNeverBeUtf8FailTheStream) {
  struct Case {
    std::string chunk;
    const char* error;
  } cases[] = {
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC3\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xE2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x8E\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SseDecoder d;
    auto r = d.feed(c.chunk);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.message(), c.error);
  }
}

TEST(SseDecoder, BlockThatNeverEndsFailsTheStreamInsteadOfGrowing) {
  SseDecoder d(64);
  auto r = d.feed("event: speak-start\ndata: 1\n\n: " + std::string(100, 'x'));
  ASSERT_TRUE(r.ok()) << r.message();  // the complete event still goes out
  EXPECT_EQ(*r, (std::vector<SseEvent>{{"speak-start", "1"}}));
  r = d.feed("more");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "no event block ended within 64 bytes");

  SseDecoder ok(64);
  std::string block = "data: " + std::string(50, 'y') + "\n";
  ASSERT_TRUE(ok.feed(block).ok());
  auto done = ok.feed("event: speak-end\n\n");  // ends within the limit once its separator arrives
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(done->size(), 1u);

  SseDecoder big;
  EXPECT_FALSE(big.feed(std::string(SseDecoder::kMaxPending + 1, 'z')).ok());
}

TEST(SpeakMonitorTexts, RetryDelaysAndDurations) {
  std::vector<std::string> printed;
  auto d = std::chrono::milliseconds(500);
  for (int attempt = 1; attempt <= 9; ++attempt) {
    printed.push_back(format_retry_duration(d));
    d = next_retry_delay(d, 30s);
  }
  EXPECT_EQ(printed, (std::vector<std::string>{"500ms", "1s", "2s", "4s", "8s", "16s", "30s", "30s", "30s"}));
  EXPECT_EQ(format_retry_duration(45s), "45s");
  EXPECT_EQ(format_retry_duration(999ms), "999ms");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(speak_stream_url(), "http://127.0.0.1:17493/events/speak");
}

}  // namespace
}  // namespace quillmar::dictation
