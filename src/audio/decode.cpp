#include "audio/decode.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>

namespace quillmar::audio_output {
namespace {

// One read of this many frames is one "packet" of the decoding loop and one log line.
constexpr sf_count_t kFramesPerPacket = 8192;

struct MemorySource {
  std::vector<std::uint8_t> data;
  sf_count_t pos = 0;
};

sf_count_t mem_length(void* user) { return static_cast<sf_count_t>(static_cast<MemorySource*>(user)->data.size()); }

sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* src = static_cast<MemorySource*>(user);
  const auto size = static_cast<sf_count_t>(src->data.size());
  sf_count_t base = 0;
  if (whence == SEEK_CUR) base = src->pos;
  else if (whence == SEEK_END) base = size;
  const sf_count_t target = base + offset;
  if (target < 0) return -1;
  src->pos = target;
  return src->pos;
}

sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
  auto* src = static_cast<MemorySource*>(user);
  const auto size = static_cast<sf_count_t>(src->data.size());
  if (count <= 0 || src->pos >= size) return 0;
  const sf_count_t n = std::min(count, size - src->pos);
  std::memcpy(ptr, src->data.data() + src->pos, static_cast<std::size_t>(n));
  src->pos += n;
  return n;
}

sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }  // read only
sf_count_t mem_tell(void* user) { return static_cast<MemorySource*>(user)->pos; }

void log(const std::string& line) { std::fprintf(stderr, "decode_wav: %s\n", line.c_str()); }

struct SndFileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

}  // namespace

Result<DecodedAudio> decode_wav(const std::vector<std::uint8_t>& bytes) {
  log("Creating in-memory media stream from " + std::to_string(bytes.size()) + " bytes");
  MemorySource source{bytes, 0};
  SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};

  log("Probing audio format...");
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open_virtual(&io, SFM_READ, &info, &source));
  if (!file) {
    const std::string why = sf_strerror(nullptr);
    log("Failed to probe audio: " + why);
    return Error{"Failed to probe audio: " + why};
  }
  log("Audio format probed successfully");

  log("Finding audio track...");
  // libsndfile exposes exactly one audio stream per file; a file it opened always has it.
  if (info.samplerate <= 0) {
    log("No sample rate found in track");
    return Error{"No sample rate found"};
  }
  if (info.channels <= 0 || info.channels > 0xFFFF) {
    log("No channels found in track");
    return Error{"No channels found"};
  }
  const auto rate = static_cast<std::uint32_t>(info.samplerate);
  const auto channels = static_cast<std::uint16_t>(info.channels);
  log("Track info - sample_rate: " + std::to_string(rate) + ", channels: " + std::to_string(channels));

  log("Creating decoder...");
  log("Decoder created successfully");
  DecodedAudio out;
  out.sample_rate = rate;
  out.channels = channels;
  std::uint32_t packets = 0;
  std::vector<float> chunk(static_cast<std::size_t>(kFramesPerPacket) * channels);

  log("Starting packet decoding loop...");
  for (;;) {
    const sf_count_t frames = sf_readf_float(file.get(), chunk.data(), kFramesPerPacket);
    if (frames <= 0) {
      log(std::string("End of stream or error: ") + sf_strerror(file.get()));
      break;
    }
    ++packets;
    log("Packet " + std::to_string(packets) + " - " + std::to_string(frames) + " frames, " +
        std::to_string(channels) + " channels");
    out.samples.insert(out.samples.end(), chunk.begin(), chunk.begin() + frames * channels);
  }
  // A malformed stream that the reader gave up on part way is still a failure of the data, not an end: report it
  // rather than play a clip with a hole in it. A truncated file reads as a clean end (no error is set).
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
    const std::string why = sf_strerror(file.get());
    log("Decode error on packet " + std::to_string(packets + 1) + ": " + why);
    return Error{"Decode error: " + why};
  }
  log("Decoded " + std::to_string(packets) + " packets, total " + std::to_string(out.samples.size()) + " samples");
  log("Returning sample_rate=" + std::to_string(rate) + ", channels=" + std::to_string(channels));
  return out;
}

}  // namespace quillmar::audio_output
