/*
 * Builds a 16-bit PCM WAV image in memory and encodes bytes as Base64. samples_to_wav writes a
 * header with both sizes at zero, appends each sample little-endian after float_to_pcm16, then
 * patches the two size fields at the offsets write_header returned.
 */
#include "audio/wav.h"

#include <cmath>

namespace quillmar::audio_capture {
namespace {

// Little-endian, low byte first, as RIFF fields are.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

// Overwrites four bytes already written at `at`, so the caller must have written them first.
void set_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// KSDATAFORMAT_SUBTYPE_PCM, 00000001-0000-0010-8000-00AA00389B71 in GUID byte order.
constexpr std::uint8_t kSubtypePcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The header with both sizes 0; answers the offsets of the RIFF size and the data size.
std::pair<std::size_t, std::size_t> write_header(std::vector<std::uint8_t>& out, std::uint32_t rate,
                                                 std::uint16_t channels) {
  // More than two channels take the 40-byte extensible fmt chunk, which brings the header from 44
  // to 68 bytes.
  const bool extensible = channels > 2;
  put_tag(out, "RIFF");
  put_u32(out, 0);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, extensible ? 40 : 16);
  put_u16(out, extensible ? 0xFFFE : 1);
  put_u16(out, channels);
  put_u32(out, rate);
  // Byte rate and block align for 16-bit samples: at 16000 Hz mono, 32000 bytes per second and 2
  // bytes per frame.
  put_u32(out, rate * channels * 2u);
  put_u16(out, static_cast<std::uint16_t>(channels * 2u));
  put_u16(out, 16);
  if (extensible) {
    // 22 bytes of extension follow, starting with 16 valid bits per sample.
    put_u16(out, 22);
    put_u16(out, 16);
    // The channel mask sets one bit per channel, capped at 18 bits: 6 channels give 0x3F.
    const unsigned mask_bits = channels < 18 ? channels : 18;
    put_u32(out, (1u << mask_bits) - 1u);
    out.insert(out.end(), std::begin(kSubtypePcm), std::end(kSubtypePcm));
  }
  put_tag(out, "data");
  const std::size_t data_size_at = out.size();
  put_u32(out, 0);
  // The RIFF size always sits right after the "RIFF" tag, at offset 4.
  return {4, data_size_at};
}

}  // namespace

std::int16_t float_to_pcm16(float sample) {
  // NaN is checked first because every comparison with NaN is false, so the clamps below would let
  // it through.
  if (std::isnan(sample)) return 0;
  if (sample < -1.0f) sample = -1.0f;
  if (sample > 1.0f) sample = 1.0f;
  // Example: 0.5f gives 16383 and -1.0f gives -32767, so -32768 is never produced.
  return static_cast<std::int16_t>(sample * 32767.0f);  // conversion truncates toward zero
}

Result<std::vector<std::uint8_t>> samples_to_wav(const std::vector<float>& samples, std::uint32_t sample_rate,
                                                 std::uint16_t channels) {
  if (channels == 0) return Error{"Failed to create WAV writer: the channel count is 0"};
  // The RIFF size fields are 32 bits: a longer recording cannot be described, and wrapped sizes would make a
  // file that every reader misreads.
  if (68 + 2ull * samples.size() > 0xFFFFFFFFull)
    return Error{"Failed to finalize WAV: the recording is too long for a WAV file"};
  std::vector<std::uint8_t> out;
  // 68 is the larger header, so the reserve covers both header forms.
  out.reserve(68 + samples.size() * 2);
  auto [riff_size_at, data_size_at] = write_header(out, sample_rate, channels);
  const std::size_t header_len = out.size();
  for (float s : samples) put_u16(out, static_cast<std::uint16_t>(float_to_pcm16(s)));

  const std::uint64_t data_size = 2ull * samples.size();
  // The RIFF size counts everything after its own tag and field: a 44-byte header with 1000
  // samples gives 36 + 2000 = 2036.
  set_u32(out, riff_size_at, static_cast<std::uint32_t>(header_len - 8 + data_size));
  set_u32(out, data_size_at, static_cast<std::uint32_t>(data_size));
  if (samples.size() % channels != 0)
    return Error{"Failed to finalize WAV: The number of samples written is not a multiple of the number of channels."};
  return out;
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes give 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three characters and
  // "=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace quillmar::audio_capture
