// How long the shell takes to turn a 10 MB `audioData` argument, as the bridge delivers it (the message's JSON
// text), into bytes: parsing the message, then decoding the list of byte values. Two ways: the full parse into
// one JSON value per element (what the bridge did before large messages kept byte lists compact) and the
// bridge's parse for large messages. Then a large message whose bulk is many small objects (a transcript's
// words) beside one byte list, where the compact parse must stay as fast as the full one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/byte_arrays.h"
#include "app/commands.h"

using Clock = std::chrono::steady_clock;
using quillmar::app::Json;

namespace {

constexpr size_t kBytes = 10 * 1000 * 1000;
constexpr int kRuns = 5;

struct Figures {
  double parse_ms;
  double decode_ms;
};

// Medians of kRuns; negative figures when the bytes do not come out.
Figures measure(const std::string& text, const std::function<Json(const std::string&)>& parse,
                std::vector<std::uint8_t>& bytes_out) {
  std::vector<double> parse_ms, decode_ms;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = Clock::now();
    auto message = parse(text);
    auto t1 = Clock::now();
    quillmar::app::CommandContext ctx(nullptr, "play_audio_to_devices", std::move(message["args"]), false);
    auto bytes = ctx.arg<std::vector<std::uint8_t>>("audioData");
    auto t2 = Clock::now();
    if (!bytes || bytes->size() != kBytes) return {-1, -1};
    parse_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    decode_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    bytes_out = std::move(bytes).value();
  }
  std::sort(parse_ms.begin(), parse_ms.end());
  std::sort(decode_ms.begin(), decode_ms.end());
  return {parse_ms[kRuns / 2], decode_ms[kRuns / 2]};
}

// Median of kRuns parses of `text`, in ms.
double parse_median(const std::string& text, const std::function<Json(const std::string&)>& parse) {
  std::vector<double> ms;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = Clock::now();
    auto value = parse(text);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (value.is_discarded()) return -1;
  }
  std::sort(ms.begin(), ms.end());
  return ms[kRuns / 2];
}

}  // namespace

int main() {
  std::mt19937 rng(7);
  std::string text = R"({"cmd":"play_audio_to_devices","args":{"deviceIds":["device_x"],"audioData":[)";
  text.reserve(kBytes * 4 + 200);
  for (size_t i = 0; i < kBytes; ++i) {
    if (i) text += ',';
    text += std::to_string(rng() & 0xff);
  }
  text += "]}}";

  std::vector<std::uint8_t> full_bytes, compact_bytes;
  Figures full = measure(text, [](const std::string& t) { return Json::parse(t, nullptr, false); }, full_bytes);
  Figures compact = measure(text, [](const std::string& t) { return quillmar::app::parse_message_json(t); },
                            compact_bytes);
  if (full.parse_ms < 0 || compact.parse_ms < 0 || full_bytes != compact_bytes) {
    std::fprintf(stderr, "decode failed or the two parses disagree\n");
    return 1;
  }
  std::printf("audioData 10 MB (%.1f MB of JSON text), median of %d:\n", static_cast<double>(text.size()) / 1e6,
              kRuns);
  std::printf("  full parse (one JSON value per byte): parse %.0f ms, decode to bytes %.0f ms, total %.0f ms\n",
              full.parse_ms, full.decode_ms, full.parse_ms + full.decode_ms);
  std::printf("  compact byte lists (the bridge now):   parse %.0f ms, decode to bytes %.0f ms, total %.0f ms\n",
              compact.parse_ms, compact.decode_ms, compact.parse_ms + compact.decode_ms);

  constexpr int kWords = 100000;
  std::string words = R"({"cmd":"save_transcript","args":{"audioData":[)";
  for (int i = 0; i < 4096; ++i) words += (i ? "," : "") + std::to_string(rng() & 0xff);
  words += R"(],"words":[)";
  for (int i = 0; i < kWords; ++i) words += (i ? R"(,{"w":"a","t":)" : R"({"w":"a","t":)") + std::to_string(i) + "}";
  words += "]}}";
  double words_full = parse_median(words, [](const std::string& t) { return Json::parse(t, nullptr, false); });
  double words_compact = parse_median(words, [](const std::string& t) { return quillmar::app::parse_message_json(t); });
  if (words_full < 0 || words_compact < 0) {
    std::fprintf(stderr, "the message of many objects did not parse\n");
    return 1;
  }
  std::printf("%d small objects beside a 4096-byte list (%.1f MB of JSON text), median of %d:\n", kWords,
              static_cast<double>(words.size()) / 1e6, kRuns);
  std::printf("  full parse %.0f ms, compact byte lists %.0f ms\n", words_full, words_compact);
  return 0;
}
