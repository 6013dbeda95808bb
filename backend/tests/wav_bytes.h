// Hand-made WAV bytes for the tests and benchmarks that feed the server files whose headers say what they want.
#pragma once

#include <cstdint>
#include <string>

namespace qmtest {

// Appends the low `bytes` bytes of `value`, little-endian.
inline void put_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A 16-bit mono PCM WAV header at `rate` whose data chunk declares `data_bytes` and whose RIFF chunk declares
// `riff_bytes` (36 + data_bytes for a whole file).
inline std::string wav_header(uint32_t rate, uint32_t data_bytes, uint32_t riff_bytes) {
  std::string out = "RIFF";
  put_le(out, riff_bytes, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);  // PCM
  put_le(out, 1, 2);  // mono
  put_le(out, rate, 4);
  put_le(out, uint64_t{rate} * 2, 4);
  put_le(out, 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, data_bytes, 4);
  return out;
}

}  // namespace qmtest
