// Helpers for the core API tests: profiles, generations and audio checks.
#pragma once

#include "audio_io.h"
#include "test_server.h"

namespace qmtest {

// A short WAV of a sine tone, as an uploaded sample would be.
inline std::string tone_wav(double seconds = 1.0, int rate = 16000, double freq = 440) {
  qm::AudioBuffer a;
  a.sample_rate = rate;
  a.channels = 1;
  size_t n = static_cast<size_t>(seconds * rate);
  for (size_t i = 0; i < n; ++i) a.samples.push_back(static_cast<float>(0.4 * std::sin(2 * M_PI * freq * i / rate)));
  return qm::encode_wav16(a);
}

inline std::string png_bytes() {
  // The 8-byte signature and an IHDR chunk are all the server looks at.
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0\x90wS\xde", 33);
}

class CoreApiTest : public ServerTest {
 protected:
  json create_profile(const std::string& name = "Anna", json extra = json::object()) {
    json body = {{"name", name}, {"language", "en"}};
    if (extra.is_object()) body.update(extra);
    auto r = post("/profiles", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body();
  }

  // Starts a generation and waits for the end of its status stream; returns the stream's events.
  std::vector<json> generate_and_wait(const std::string& profile_id, const std::string& text,
                                      json extra = json::object(), std::string* id_out = nullptr) {
    json body = {{"profile_id", profile_id}, {"text", text}};
    if (extra.is_object()) body.update(extra);
    auto r = post("/generate", body);
    EXPECT_EQ(r.status, 200) << r.body;
    std::string id = r.json_body().value("id", "");
    if (id_out) *id_out = id;
    return wait_status(id);
  }

  std::vector<json> wait_status(const std::string& id, std::chrono::milliseconds timeout = 60s) {
    auto text = read_sse(server(), "/generate/" + id + "/status", [](const std::string& t) {
      return t.find("\"completed\"") != std::string::npos || t.find("\"failed\"") != std::string::npos ||
             t.find("\"not_found\"") != std::string::npos;
    }, timeout);
    std::vector<json> out;
    for (auto& [name, data] : sse_events(text)) out.push_back(data);
    return out;
  }

  qm::AudioBuffer fetch_audio(const std::string& path) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << r.body;
    return qm::decode_audio(r.body);
  }
};

}  // namespace qmtest
