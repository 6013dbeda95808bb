// How long the shell takes to turn a 10 MB `audioData` argument, as the bridge delivers it (the message's JSON
// text), into bytes: parsing the message, then decoding the list of byte values.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "app/commands.h"

using Clock = std::chrono::steady_clock;

int main() {
  constexpr size_t kBytes = 10 * 1000 * 1000;
  std::mt19937 rng(7);
  std::string text = R"({"cmd":"play_audio_to_devices","args":{"deviceIds":["device_x"],"audioData":[)";
  text.reserve(kBytes * 4 + 200);
  for (size_t i = 0; i < kBytes; ++i) {
    if (i) text += ',';
    text += std::to_string(rng() & 0xff);
  }
  text += "]}}";

  std::vector<double> parse_ms, decode_ms;
  for (int run = 0; run < 5; ++run) {
    auto t0 = Clock::now();
    auto message = nlohmann::json::parse(text);
    auto t1 = Clock::now();
    quillmar::app::CommandContext ctx(nullptr, "play_audio_to_devices", std::move(message["args"]), false);
    auto bytes = ctx.arg<std::vector<std::uint8_t>>("audioData");
    auto t2 = Clock::now();
    if (!bytes || bytes->size() != kBytes) {
      std::fprintf(stderr, "decode failed\n");
      return 1;
    }
    parse_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    decode_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::sort(parse_ms.begin(), parse_ms.end());
  std::sort(decode_ms.begin(), decode_ms.end());
  std::printf("audioData 10 MB (%.1f MB of JSON text): parse %.0f ms, decode to bytes %.0f ms, total %.0f ms (median of 5)\n",
              static_cast<double>(text.size()) / 1e6, parse_ms[2], decode_ms[2], parse_ms[2] + decode_ms[2]);
  return 0;
}
