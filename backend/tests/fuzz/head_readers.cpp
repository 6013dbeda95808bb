// libFuzzer target: the reception's reading of a request head against the HTTP library's, on the same bytes
// (head_readings.h). Whatever the reception reads and does not refuse, the library must read alike, to the head's
// last byte: same method and target, same body framing (length or chunked), same headers, and an expectation
// answered once. The input is taken up to the end of its head, as the reception would find it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "head_readings.h"
#include "request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const size_t end = qm::find_head_end(bytes);
  if (end == std::string::npos) return 0;
  const std::string head = bytes.substr(0, end);
  if (std::string why = qmtest::disagreement(head); !why.empty()) {
    std::fprintf(stderr, "The readers disagree on this head:\n%s\n%s\n", head.c_str(), why.c_str());
    std::abort();
  }
  return 0;
}
